#!/usr/bin/env python3
"""A soak of the gateway on loopback: sustained load, no error, flat memory.

Starts the fast fake upstream (tests/support, built with the tests) and
`zelphgw serve` in front of it, then runs wrk with a mix of requests: a
plain completion that bypasses the cache, a streamed one, and an exact cache
hit, in turn. Each wrk thread stops after its share of --requests; the run is
also cut at --max-seconds. The gateway's resident memory is sampled all along.

Fails (exit 1) on any error: a connection error or time-out in wrk, a status
other than 200, a streamed answer without its "[DONE]", fewer requests than
asked; or when resident memory grows more than --max-growth percent over the
last third of the run. The default count keeps the gateway busy for about
40 s on 8 cores: the first seconds fill its queues, pools and caches up to
their bounds, and a shorter run measures only that. Prints requests per
second, p50/p99 and the memory curve. Traffic stays on 127.0.0.1; everything
started here is stopped on the way out. Standard library only.

Usage: soak.py [--gateway build/zelphgw] [--upstream build/fake_upstream]
               [--requests 1500000] [--connections 32] [--max-seconds 600]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from perf import UNITS, Processes, chat_body, free_port, log, post, rss_mb, wait_for_port  # noqa: E402

LUA = r"""
local bodies = {
  [[%(plain)s]],
  [[%(stream)s]],
  [[%(cached)s]],
}
local threads = {}
local limit = %(per_thread)d

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

function init(args)
  sent = 0
  done_count = 0
  bad_status = 0
  bad_stream = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  sent = sent + 1
  local kind = sent %% 3 + 1
  return wrk.format(nil, "/v1/chat/completions", nil, bodies[kind])
end

function response(status, headers, body)
  done_count = done_count + 1
  if status ~= 200 then
    bad_status = bad_status + 1
  elseif headers["content-type"] == "text/event-stream" or headers["Content-Type"] == "text/event-stream" then
    if not string.find(body, "data: [DONE]", 1, true) or string.find(body, '"finish_reason":"error"', 1, true) then
      bad_stream = bad_stream + 1
    end
  end
  if done_count == limit then
    -- wrk itself waits out its whole duration: tell the driver this thread is through.
    local f = io.open("%(marks)s/done-" .. id, "w")
    f:close()
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local total, status, stream = 0, 0, 0
  for _, t in ipairs(threads) do
    total = total + t:get("done_count")
    status = status + t:get("bad_status")
    stream = stream + t:get("bad_stream")
  end
  io.write(string.format("soak: answers %%d bad_status %%d bad_stream %%d\n", total, status, stream))
end
"""

GATEWAY_CONF = """providers:
  fast: {{kind: openai, base_url: "http://127.0.0.1:{port}/v1", api_key_env: ZELPHGW_SOAK_UPSTREAM_KEY}}
models:
  - {{name: soak-fast, provider: fast, model: soak-fast, tier: fast, context_window: 128000}}
routing:
  confidence: {{on_ambiguous: ignore}}
  weak_retrieval: {{action: ignore}}
cache: {{enabled: true, min_confidence: 0.0}}
server: {{max_in_flight: 4096}}
store: {{path: {tmp}/soak.db}}
"""


class Sampler(threading.Thread):
    """Resident memory of one process every `every` seconds, with times."""

    def __init__(self, pid, every=0.5):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.samples = []  # (seconds since start, MiB)
        self.stop = threading.Event()

    def run(self):
        start = time.monotonic()
        while not self.stop.is_set():
            try:
                self.samples.append((time.monotonic() - start, rss_mb(self.pid)))
            except (OSError, RuntimeError):
                return
            self.stop.wait(self.every)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gateway", default="build/zelphgw")
    ap.add_argument("--upstream", default="build/fake_upstream")
    ap.add_argument("--requests", type=int, default=1500000, help="at least this many answers (wrk stops there)")
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--max-seconds", type=int, default=600, help="the run is cut here")
    ap.add_argument("--max-growth", type=float, default=5.0, help="percent over the last third")
    args = ap.parse_args()
    for tool, path in (("wrk", "wrk"), ("gateway", args.gateway), ("upstream", args.upstream)):
        if tool == "wrk":
            if subprocess.run(["which", "wrk"], capture_output=True).returncode != 0:
                sys.exit("soak: wrk not found (scripts/install-deps installs it)")
        elif not os.access(path, os.X_OK):
            sys.exit(f"soak: {path} not found; build it first (make build)")

    procs = Processes()
    signal.signal(signal.SIGTERM, lambda *_: (procs.stop_all(), sys.exit(1)))
    failures = []
    with tempfile.TemporaryDirectory(prefix="zelphgw-soak-") as tmp:
        try:
            up = procs.start("fake_upstream", [os.path.abspath(args.upstream), "--threads", "2"],
                             signal.SIGTERM, stdout=subprocess.PIPE, text=True)
            up_port = int(up.stdout.readline().strip())
            with open(f"{tmp}/zelphgw.yaml", "w") as f:
                f.write(GATEWAY_CONF.format(port=up_port, tmp=tmp))
            gw_port = free_port()
            env = dict(os.environ, ZELPHGW_SOAK_UPSTREAM_KEY="sk-soak", ZELPHGW_LOG="warn")
            gw = procs.start("zelphgw", [os.path.abspath(args.gateway), "-c", f"{tmp}/zelphgw.yaml", "serve",
                                         "--host", "127.0.0.1", "--port", str(gw_port)],
                             signal.SIGTERM, env=env, stdout=subprocess.DEVNULL,
                             stderr=open(f"{tmp}/gateway.log", "w"))
            wait_for_port(gw_port, gw)
            url = f"http://127.0.0.1:{gw_port}"
            plain = chat_body("How long is the connection in Frankfurt?", model="soak-fast", bypass=True)
            stream = chat_body("Tell me about the night train.", model="soak-fast", stream=True, bypass=True)
            cached = chat_body("Which of the two trains takes bicycles?", model="soak-fast")
            for body in (plain, stream, cached):
                status, answer = post(url + "/v1/chat/completions", body)
                if status != 200:
                    sys.exit(f"soak: warm-up request failed with {status}: {answer[:200]!r}")
            per_thread = -(-args.requests // args.threads)
            script = f"{tmp}/soak.lua"
            marks = f"{tmp}/marks"
            os.mkdir(marks)
            with open(script, "w") as f:
                f.write(LUA % {"plain": plain, "stream": stream, "cached": cached, "per_thread": per_thread,
                               "marks": marks})
            sampler = Sampler(gw.pid)
            sampler.start()
            log(f"soak: {args.requests} requests, {args.connections} connections, at most {args.max_seconds} s")
            started = time.monotonic()
            wrk = subprocess.Popen(["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.max_seconds}s",
                                    "--latency", "--timeout", "10s", "-s", script, url],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            # Every thread through its share, or wrk ended at --max-seconds: SIGINT makes
            # wrk stop at once and print its summary.
            while wrk.poll() is None:
                if len([n for n in os.listdir(marks) if n.startswith("done-")]) >= args.threads:
                    elapsed = time.monotonic() - started
                    wrk.send_signal(signal.SIGINT)
                    break
                time.sleep(0.05)
            else:
                elapsed = time.monotonic() - started
            out, _ = wrk.communicate(timeout=60)
            sampler.stop.set()
            sampler.join()
            if gw.poll() is not None:
                failures.append(f"the gateway exited with {gw.returncode}")
        finally:
            procs.stop_all()

        answers = re.search(r"soak: answers (\d+) bad_status (\d+) bad_stream (\d+)", out)
        pct = {m.group(1): float(m.group(2)) * UNITS[m.group(3)]
               for m in re.finditer(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)}
        socket_errors = re.search(r"Socket errors:.*", out)
        if not answers:
            print(out)
            sys.exit("soak: wrk printed no summary")
        total, bad_status, bad_stream = (int(answers.group(i)) for i in (1, 2, 3))
        if bad_status:
            failures.append(f"{bad_status} answers with a status other than 200")
        if bad_stream:
            failures.append(f"{bad_stream} streamed answers without a clean end")
        if socket_errors:
            failures.append(socket_errors.group(0))
        if total < args.requests:
            failures.append(f"only {total} of {args.requests} answers within {args.max_seconds} s")

        samples = sampler.samples
        growth = None
        if len(samples) >= 6:
            third = samples[len(samples) * 2 // 3:]
            base, end = third[0][1], third[-1][1]
            growth = (end - base) / base * 100.0
            if growth > args.max_growth:
                failures.append(f"resident memory grew {growth:.1f}% over the last third ({base:.1f} -> {end:.1f} MiB)")
        else:
            failures.append("too few memory samples")

        print(f"soak: {total} answers in {elapsed:.1f} s (plain, streamed and cache hits in turn), "
              f"{args.connections} connections")
        print(f"  requests/s  {total / elapsed:,.0f}")
        print(f"  latency     p50 {pct.get('50', 0) / 1000:.2f} ms   p99 {pct.get('99', 0) / 1000:.2f} ms")
        step = max(1, len(samples) // 12)
        curve = "  ".join(f"{t:.0f}s {m:.1f}" for t, m in samples[::step])
        print(f"  RSS (MiB)   {curve}  end {samples[-1][1]:.1f}" if samples else "  RSS        n/a")
        if growth is not None:
            print(f"  RSS growth over the last third: {growth:+.2f}% (limit {args.max_growth}%)")
        if failures:
            for f in failures:
                print(f"soak: FAILED: {f}", file=sys.stderr)
            sys.exit(1)
        print("soak: passed")


if __name__ == "__main__":
    main()
