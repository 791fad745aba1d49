// The gateway driven by the Vercel AI SDK ("ai" with "@ai-sdk/openai", whose
// default model path is the Responses API): streamText with a streamed tool
// call that the SDK runs and answers in a second step, a tool call whose
// input runs to megabytes, and streamObject
// against a JSON schema. The SDK checks every event's response object, so a
// partial one ends the answer with an error; the raw events are also kept and
// checked here. Run by run.sh with ZELPHGW_BIN naming the gateway executable.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { stepCountIs, streamObject, streamText, tool } from "ai";
import { createOpenAI } from "@ai-sdk/openai";
import { z } from "zod";

import { DETAILS, WEATHER_JSON, startFakeUpstream } from "./fake_upstream.mjs";
import { KEY, startGateway } from "./gateway.mjs";

const MODEL = "gpt-4o-mini";

let upstream;
let gateway;
// The raw server-sent events of every streamed answer, in order.
let rawEvents = [];

// A fetch that hands the SDK the gateway's answer unchanged and keeps a copy
// of each event-stream body.
async function recordingFetch(url, init) {
  const res = await fetch(url, init);
  if (!res.body || !(res.headers.get("content-type") ?? "").startsWith("text/event-stream")) return res;
  const [mine, theirs] = res.body.tee();
  const done = new Response(mine).text().then((text) => {
    for (const block of text.split("\n\n")) {
      const data = block.split("\n").find((l) => l.startsWith("data: "));
      if (data) rawEvents.push(JSON.parse(data.slice(6)));
    }
  });
  recordingFetch.pending.push(done);
  return new Response(theirs, { status: res.status, statusText: res.statusText, headers: res.headers });
}
recordingFetch.pending = [];

async function recorded() {
  await Promise.all(recordingFetch.pending.splice(0));
  return rawEvents.splice(0);
}

// Every response object of a stream is whole: the one of "response.created"
// again, only its status (and at the end its output and usage) changed.
function assertWholeResponses(events) {
  const created = events.find((e) => e.type === "response.created")?.response;
  assert.ok(created, events.map((e) => e.type).join(","));
  for (const e of events.filter((x) => x.response)) {
    const r = e.response;
    assert.equal(typeof r.id, "string", e.type);
    assert.equal(r.id, created.id, e.type);
    assert.equal(r.object, "response", e.type);
    assert.equal(typeof r.created_at, "number", e.type);
    assert.equal(r.created_at, created.created_at, e.type);
    assert.equal(r.model, created.model, e.type);
    assert.ok(Array.isArray(r.output), e.type);
  }
  const inProgress = events.find((e) => e.type === "response.in_progress")?.response;
  assert.deepEqual(inProgress, created);
}

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway({ upstreamPort: upstream.port, models: [MODEL] });
});

after(async () => {
  if (gateway) await gateway.stop();
  if (upstream) await upstream.close();
});

describe("Vercel AI SDK over the Responses API", () => {
  const model = () => createOpenAI({ baseURL: gateway.baseURL, apiKey: KEY, fetch: recordingFetch })(MODEL);

  test("streamText runs a streamed tool call and answers with its result", async () => {
    const executed = [];
    const result = streamText({
      model: model(),
      prompt: "What is the weather like in Paris?",
      tools: {
        get_weather: tool({
          description: "Current weather for a city",
          inputSchema: z.object({ city: z.string() }),
          execute: async ({ city }) => {
            executed.push(city);
            return `sunny, 21 degrees in ${city}`;
          },
        }),
      },
      stopWhen: stepCountIs(3),
      maxRetries: 0,
    });
    const parts = [];
    for await (const p of result.fullStream) parts.push(p);
    const errors = parts.filter((p) => p.type === "error").map((p) => String(p.error?.stack ?? p.error));
    assert.deepEqual(errors, []);
    const types = parts.map((p) => p.type);
    assert.ok(types.includes("tool-input-delta"), types.join(","));
    const call = parts.find((p) => p.type === "tool-call");
    assert.ok(call, types.join(","));
    assert.equal(call.toolName, "get_weather");
    assert.deepEqual(call.input, { city: "Paris" });
    assert.ok(parts.some((p) => p.type === "tool-result"), types.join(","));
    assert.deepEqual(executed, ["Paris"]);
    assert.match(await result.text, /^The tool says: .*sunny, 21 degrees in Paris/);
    assert.equal(await result.finishReason, "stop");
    assert.equal((await result.steps).length, 2);

    const events = await recorded();
    const streams = [];
    for (const e of events) {
      if (e.type === "response.created") streams.push([]);
      streams.at(-1).push(e);
    }
    assert.equal(streams.length, 2);
    for (const s of streams) assertWholeResponses(s);
  });

  test("a tool call whose input runs to megabytes arrives in many deltas that join", async () => {
    const result = streamText({
      model: model(),
      prompt: "What is the weather like in Paris, in detail?",
      tools: {
        get_weather: tool({
          description: "Current weather for a city",
          inputSchema: z.object({ city: z.string(), details: z.string() }),
        }),
      },
      maxRetries: 0,
    });
    const parts = [];
    for await (const p of result.fullStream) parts.push(p);
    const errors = parts.filter((p) => p.type === "error").map((p) => String(p.error?.stack ?? p.error));
    assert.deepEqual(errors, []);
    const deltas = parts.filter((p) => p.type === "tool-input-delta");
    assert.ok(deltas.length > 20, `expected many input deltas, got ${deltas.length}`);
    const call = parts.find((p) => p.type === "tool-call");
    assert.ok(call, parts.map((p) => p.type).join(","));
    assert.equal(call.input.city, "Paris");
    assert.ok(call.input.details === DETAILS, "the joined input lost or changed text");
    assertWholeResponses(await recorded());
  });

  test("streamObject fills the schema from a streamed JSON answer", async () => {
    const result = streamObject({
      model: model(),
      schema: z.object({ city: z.string(), temperature_c: z.number(), conditions: z.array(z.string()) }),
      prompt: "The weather in Paris as JSON.",
      maxRetries: 0,
    });
    const partials = [];
    for await (const p of result.partialObjectStream) partials.push(p);
    assert.deepEqual(await result.object, WEATHER_JSON);
    assert.ok(partials.length > 1, `expected several partial objects, got ${partials.length}`);
    assert.deepEqual(partials.at(-1), WEATHER_JSON);
    const sent = upstream.requests.at(-1);
    assert.equal(sent.response_format?.type, "json_schema");
    assertWholeResponses(await recorded());
  });
});
