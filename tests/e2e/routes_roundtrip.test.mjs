// Learned routes moved from one `zelphgw serve` to another through the tools
// people pass JSON through: an export read by JavaScript's JSON.parse and
// written back, and one filtered by jq (Debian's rounds numbers past 2^53,
// as JSON.parse does). Imported into a second gateway, the route is served
// there without a call to the upstream. Run by run.sh with ZELPHGW_BIN
// naming the gateway executable; needs jq on the PATH.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

import { startFakeUpstream } from "./fake_upstream.mjs";
import { KEY, startGateway } from "./gateway.mjs";

const MODEL = "gpt-4o-mini";
const LEARNING = ["  learned_routes: {enabled: true, min_observations: 1}"];
const WEATHER_TOOL = {
  type: "function",
  function: { name: "get_weather", parameters: { type: "object", properties: { city: { type: "string" } } } },
};

let upstream;
let source;

// The client key opens every endpoint; the admin ones answer this loopback
// client without an admin key.
const AUTH = { authorization: `Bearer ${KEY}` };

async function postJson(url, body) {
  const r = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json", ...AUTH },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return JSON.parse(text);
}

before(async () => {
  upstream = await startFakeUpstream();
  source = await startGateway({ upstreamPort: upstream.port, models: [MODEL], routing: LEARNING });
  const taught = await postJson(`${source.origin}/v1/learn`, {
    turns: [{
      question: 'What is the weather in "Paris"?',
      tool: "get_weather",
      arguments: '{"city":"Paris"}',
      tool_names: ["get_weather"],
    }],
  });
  assert.equal(taught.learned, 1);
});

after(async () => {
  if (source) await source.stop();
  if (upstream) await upstream.close();
});

async function exported() {
  const r = await fetch(`${source.origin}/v1/routes/export`, { headers: AUTH });
  assert.equal(r.status, 200);
  return r.text();
}

// Imports `body` into a fresh gateway and asks it a question of the route's
// shape: the route answers, and the upstream hears nothing.
async function servedByAnotherGateway(body) {
  const target = await startGateway({ upstreamPort: upstream.port, models: [MODEL], routing: LEARNING });
  try {
    const imported = await postJson(`${target.origin}/v1/routes/import`, body);
    assert.equal(imported.imported, 1);
    const heard = upstream.requests.length;
    const answer = await postJson(
      `${target.baseURL}/chat/completions`,
      {
        model: "auto",
        messages: [{ role: "user", content: 'What is the weather in "Oslo"?' }],
        tools: [WEATHER_TOOL],
      },
    );
    assert.equal(answer.zelphgw.model, "learned-route");
    const call = answer.choices[0].message.tool_calls[0].function;
    assert.equal(call.name, "get_weather");
    assert.deepEqual(JSON.parse(call.arguments), { city: "Oslo" });
    assert.equal(upstream.requests.length, heard);
  } finally {
    await target.stop();
  }
}

test("the export writes each scope as a string of digits, past what a double holds", async () => {
  const routes = JSON.parse(await exported()).routes;
  assert.equal(routes.length, 1);
  assert.equal(typeof routes[0].scope, "string");
  assert.match(routes[0].scope, /^[0-9]+$/);
  assert.ok(BigInt(routes[0].scope) > 2n ** 53n, routes[0].scope);
});

test("an export read and written back by JavaScript is served by another gateway", async () => {
  await servedByAnotherGateway(JSON.stringify(JSON.parse(await exported())));
});

test("an export filtered by jq is served by another gateway", async () => {
  const filtered = execFileSync("jq", ["-c", "{routes:[.routes[]|select(.quarantined|not)]}"], {
    input: await exported(),
  }).toString();
  await servedByAnotherGateway(filtered);
});
