// `zelphgw serve` on loopback for the client suites: a configuration with
// the given models on one OpenAI-style upstream, a port the gateway asks the
// system for (read from the line that says where it listens), a wait for
// /health, and a stop that waits for the process to exit. The gateway's
// output is kept for the failure message of a start that never got healthy.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const KEY = "e2e-client-key";

// The port the gateway says it listens on, once it has said so.
function listeningPort(output) {
  const m = /zelphgw listening on http:\/\/127\.0\.0\.1:(\d+)\s/.exec(output);
  return m ? Number(m[1]) : null;
}

// Waits for the gateway's own port, then for its /health; returns the port.
async function waitForHealth(child, deadlineMs, log) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) break;
    const port = listeningPort(log());
    try {
      if (port !== null && (await fetch(`http://127.0.0.1:${port}/health`)).status === 200) return port;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the gateway did not become healthy; its output:\n${log()}`);
}

// Starts the gateway in front of the upstream at `upstreamPort`; every name
// of `models` is a fast-tier model of that upstream under the same id;
// `routing` adds lines to the routing section.
export async function startGateway({ upstreamPort, models, routing = [] }) {
  const bin = process.env.ZELPHGW_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error(`ZELPHGW_BIN must name the gateway executable (got ${bin})`);
  const tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), "zelphgw-e2e-"));
  const config = path.join(tmpDir, "zelphgw.yaml");
  fs.writeFileSync(config, [
    "providers:",
    `  up: {kind: openai, base_url: "http://127.0.0.1:${upstreamPort}/v1", api_key_env: ZELPHGW_E2E_UPSTREAM_KEY}`,
    "models:",
    ...models.map((m) => `  - {name: ${m}, provider: up, model: ${m}, tier: fast, context_window: 128000}`),
    "routing:",
    "  error_cooldown_secs: 1",
    "  confidence: {on_ambiguous: ignore}",
    "  weak_retrieval: {action: ignore}",
    ...routing,
    "server: {api_keys_env: ZELPHGW_E2E_KEYS}",
    "",
  ].join("\n"));
  let output = "";
  const child = spawn(bin, ["-c", config, "serve", "--host", "127.0.0.1", "--port", "0"], {
    cwd: tmpDir,
    env: { ...process.env, ZELPHGW_E2E_UPSTREAM_KEY: "up-9f3Kq2Zx", ZELPHGW_E2E_KEYS: KEY, NO_COLOR: "1", ZELPHGW_LOG: "info" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGINT");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(tmpDir, { recursive: true, force: true });
  };
  let port;
  try {
    port = await waitForHealth(child, 15000, () => output);
  } catch (err) {
    await stop();
    throw err;
  }
  return { baseURL: `http://127.0.0.1:${port}/v1`, origin: `http://127.0.0.1:${port}`, stop };
}
