// The gateway driven by the official OpenAI Node client, in two pinned major
// versions ("openai" 6.x and "openai7", 7.x): `zelphgw serve` on loopback in
// front of the fake upstream of fake_upstream.mjs. Chat plain and streamed
// with a tool call and the tool-result turn, a streamed tool call whose
// arguments run to megabytes on both APIs, Responses plain and streamed
// with a function call, the model list, refusals that the client raises as
// its own error classes with the gateway's message, and failures the client
// must read as the upstream's own: a stream cut mid-answer, an upstream 400
// and an upstream 401 (neither retried), an upstream 429 (waited for; no
// invented wait when it named none), a model in error cooldown.
// Run by run.sh (which checks node and the installed clients) with
// ZELPHGW_BIN naming the gateway executable.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import OpenAI6 from "openai";
import OpenAI7 from "openai7";
import { DETAILS, startFakeUpstream } from "./fake_upstream.mjs";
import { KEY, startGateway } from "./gateway.mjs";

// The client versions under test, each with its own set of failing models
// (a cooldown or a spent 429 must not leak from one run into the other).
const CLIENTS = [
  { tag: "v6", OpenAI: OpenAI6 },
  { tag: "v7", OpenAI: OpenAI7 },
];
const FAILING = ["bad-request", "rate-limited", "flaky", "cut", "bad-key", "no-quota"];

const MODEL = "gpt-4o-mini";
const WEATHER_TOOL = {
  type: "function",
  function: {
    name: "get_weather",
    description: "Current weather for a city",
    parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
  },
};

let upstream;
let gateway;
let baseURL;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway({
    upstreamPort: upstream.port,
    models: [MODEL, ...CLIENTS.flatMap(({ tag }) => FAILING.map((kind) => `${kind}-${tag}`))],
  });
  baseURL = gateway.baseURL;
});

after(async () => {
  if (gateway) await gateway.stop();
  if (upstream) await upstream.close();
});

// The suite for one client version.
function suite({ tag, OpenAI }) {
  let shared;
  const client = () => (shared ??= new OpenAI({ baseURL, apiKey: KEY, maxRetries: 0, timeout: 20000 }));

  describe("chat completions", () => {
    test("a plain answer with the gateway's extension", async () => {
      const r = await client().chat.completions.create({
        model: MODEL,
        messages: [{ role: "user", content: "Which river flows through Paris?" }],
      });
      assert.equal(r.object, "chat.completion");
      assert.equal(r.choices[0].message.role, "assistant");
      assert.equal(r.choices[0].message.content, "Echo: Which river flows through Paris?");
      assert.equal(r.choices[0].finish_reason, "stop");
      // Keys typed clients read as required, null when the upstream sent none.
      assert.equal(r.choices[0].logprobs, null);
      assert.equal(r.choices[0].message.refusal, null);
      assert.equal(r.zelphgw.model, MODEL);
    });

    test("a streamed answer arrives in pieces that add up", async () => {
      const stream = await client().chat.completions.create({
        model: MODEL,
        messages: [{ role: "user", content: "Name three rivers in France." }],
        stream: true,
      });
      let text = "";
      let pieces = 0;
      let finish = null;
      for await (const c of stream) {
        const choice = c.choices[0];
        if (!choice) continue;
        if (choice.delta?.content) {
          text += choice.delta.content;
          pieces += 1;
        }
        if (choice.finish_reason) finish = choice.finish_reason;
      }
      assert.equal(text, "Echo: Name three rivers in France.");
      assert.ok(pieces > 1, `expected several content pieces, got ${pieces}`);
      assert.equal(finish, "stop");
    });

    test("a tool call, then the tool-result turn, plain and streamed", async () => {
      const question = { role: "user", content: "What is the weather like in Paris?" };
      const first = await client().chat.completions.create({ model: MODEL, messages: [question], tools: [WEATHER_TOOL] });
      const call = first.choices[0].message.tool_calls?.[0];
      assert.ok(call, JSON.stringify(first));
      assert.equal(first.choices[0].finish_reason, "tool_calls");
      assert.equal(call.type, "function");
      assert.equal(call.function.name, "get_weather");
      assert.deepEqual(JSON.parse(call.function.arguments), { city: "Paris" });

      const stream = await client().chat.completions.create({
        model: MODEL, messages: [question], tools: [WEATHER_TOOL], stream: true,
      });
      const streamedCalls = new Map();
      for await (const c of stream) {
        for (const t of c.choices[0]?.delta?.tool_calls ?? []) {
          const e = streamedCalls.get(t.index) ?? { id: "", name: "", arguments: "" };
          if (t.id) e.id = t.id;
          if (t.function?.name) e.name += t.function.name;
          if (t.function?.arguments) e.arguments += t.function.arguments;
          streamedCalls.set(t.index, e);
        }
      }
      assert.equal(streamedCalls.size, 1);
      assert.equal(streamedCalls.get(0).name, "get_weather");
      assert.deepEqual(JSON.parse(streamedCalls.get(0).arguments), { city: "Paris" });

      const seen = upstream.requests.length;
      const second = await client().chat.completions.create({
        model: MODEL,
        tools: [WEATHER_TOOL],
        messages: [
          question,
          first.choices[0].message,
          { role: "tool", tool_call_id: call.id, content: "sunny, 21 degrees" },
        ],
      });
      assert.equal(second.choices[0].message.content, "The tool says: sunny, 21 degrees");
      const forwarded = upstream.requests.slice(seen).at(-1).messages;
      const toolTurn = forwarded.at(-1);
      assert.equal(toolTurn.role, "tool");
      assert.equal(toolTurn.tool_call_id, call.id);
      assert.equal(forwarded.at(-2).tool_calls[0].function.name, "get_weather");
    });
  });

  test("a tool call whose arguments run to megabytes streams in pieces that join, on both APIs", async () => {
    const question = "What is the weather like in Paris, in detail?";
    const expected = { city: "Paris", details: DETAILS };
    const stream = await client().chat.completions.create({
      model: MODEL, messages: [{ role: "user", content: question }], tools: [WEATHER_TOOL], stream: true,
    });
    const calls = new Map();
    let pieces = 0;
    for await (const c of stream) {
      for (const t of c.choices[0]?.delta?.tool_calls ?? []) {
        const e = calls.get(t.index) ?? { ids: 0, names: 0, arguments: "" };
        if (t.id) e.ids += 1;
        if (t.function?.name) e.names += 1;
        if (t.function?.arguments) {
          e.arguments += t.function.arguments;
          pieces += 1;
        }
        calls.set(t.index, e);
      }
    }
    assert.equal(calls.size, 1);
    assert.equal(calls.get(0).ids, 1);
    assert.equal(calls.get(0).names, 1);
    assert.deepEqual(JSON.parse(calls.get(0).arguments), expected);
    assert.ok(pieces > 20, `expected the arguments in many pieces, got ${pieces}`);

    const events = await client().responses.create({
      model: MODEL,
      input: question,
      tools: [{ type: "function", name: "get_weather", parameters: WEATHER_TOOL.function.parameters }],
      stream: true,
    });
    let deltas = "";
    let count = 0;
    let done = null;
    let completed = null;
    for await (const e of events) {
      if (e.type === "response.function_call_arguments.delta") {
        deltas += e.delta;
        count += 1;
      }
      if (e.type === "response.function_call_arguments.done") done = e;
      if (e.type === "response.completed") completed = e.response;
    }
    assert.ok(count > 20, `expected the arguments in many deltas, got ${count}`);
    assert.ok(done && completed);
    assert.equal(deltas, done.arguments);
    assert.deepEqual(JSON.parse(done.arguments), expected);
    assert.equal(completed.output.find((o) => o.type === "function_call").arguments, done.arguments);
  });

  describe("responses", () => {
    test("a plain answer", async () => {
      const r = await client().responses.create({ model: MODEL, input: "Which river flows through Paris?" });
      assert.equal(r.object, "response");
      assert.equal(r.status, "completed");
      assert.equal(r.output_text, "Echo: Which river flows through Paris?");
      assert.deepEqual(r.tools, []);
      assert.equal(r.tool_choice, "auto");
      assert.equal(r.error, null);
      assert.equal(r.usage.input_tokens_details.cached_tokens, 0);
      assert.equal(r.usage.input_tokens_details.cache_write_tokens, 0);
    });

    test("a plain function call", async () => {
      const r = await client().responses.create({
        model: MODEL,
        input: "What is the weather like in Paris?",
        tools: [{ type: "function", name: "get_weather", parameters: WEATHER_TOOL.function.parameters }],
      });
      const call = r.output.find((o) => o.type === "function_call");
      assert.ok(call, JSON.stringify(r.output));
      assert.equal(call.name, "get_weather");
      assert.ok(call.call_id, JSON.stringify(call));
      // "strict" is echoed as the client's value, null when it gave none.
      assert.deepEqual(r.tools, [
        { type: "function", name: "get_weather", parameters: WEATHER_TOOL.function.parameters, strict: null },
      ]);
      assert.deepEqual(JSON.parse(call.arguments), { city: "Paris" });
    });

    test("a streamed function call", async () => {
      const stream = await client().responses.create({
        model: MODEL,
        input: "What is the weather like in Paris?",
        tools: [{ type: "function", name: "get_weather", parameters: WEATHER_TOOL.function.parameters }],
        stream: true,
      });
      const types = [];
      let deltas = "";
      let done = null;
      let completed = null;
      for await (const e of stream) {
        types.push(e.type);
        if (e.type === "response.function_call_arguments.delta") deltas += e.delta;
        if (e.type === "response.function_call_arguments.done") done = e;
        if (e.type === "response.completed") completed = e.response;
      }
      assert.equal(types[0], "response.created", types.join(","));
      assert.equal(types.at(-1), "response.completed", types.join(","));
      assert.ok(done, types.join(","));
      assert.deepEqual(JSON.parse(done.arguments), { city: "Paris" });
      assert.equal(done.name, "get_weather");
      assert.equal(deltas, done.arguments);
      const call = completed.output.find((o) => o.type === "function_call");
      assert.ok(call, JSON.stringify(completed.output));
      assert.equal(call.name, "get_weather");
      assert.deepEqual(JSON.parse(call.arguments), { city: "Paris" });
    });
  });

  test("models.list names the configured model, each entry with a numeric created", async () => {
    const ids = [];
    for await (const m of client().models.list()) {
      ids.push(m.id);
      assert.equal(typeof m.created, "number", JSON.stringify(m));
      assert.ok(m.created > 1_600_000_000, JSON.stringify(m));
    }
    assert.ok(ids.includes(MODEL), ids.join(","));
  });

  describe("refusals are the client's own errors", () => {
    test("an empty message list is a BadRequestError with the gateway's message", async () => {
      await assert.rejects(client().chat.completions.create({ model: MODEL, messages: [] }), (err) => {
        assert.ok(err instanceof OpenAI.BadRequestError, `${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 400);
        assert.equal(err.error?.message, "messages must not be empty");
        assert.equal(err.error?.param, "messages");
        assert.match(err.message, /messages must not be empty/);
        return true;
      });
    });

    test("an unknown path is a NotFoundError with a JSON error body", async () => {
      await assert.rejects(client().get("/nowhere"), (err) => {
        assert.ok(err instanceof OpenAI.NotFoundError, `${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 404);
        assert.equal(err.error?.type, "not_found_error");
        assert.equal(err.error?.param, null);
        return true;
      });
    });

    test("a wrong key is an AuthenticationError with the gateway's message", async () => {
      const stranger = new OpenAI({ baseURL, apiKey: "not-the-key", maxRetries: 0, timeout: 20000 });
      await assert.rejects(stranger.models.list(), (err) => {
        assert.ok(err instanceof OpenAI.AuthenticationError, `${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 401);
        assert.equal(err.error?.message, "missing or invalid API key");
        return true;
      });
    });
  });

  describe("failures read as the upstream's own", () => {
    test("finalChatCompletion carries the usage, which rides on the chunk whose choices are empty", async () => {
      const chunks = [];
      const stream = client().chat.completions.stream({
        model: MODEL,
        messages: [{ role: "user", content: "Count the rivers of Paris." }],
        stream_options: { include_usage: true },
      });
      stream.on("chunk", (c) => chunks.push(c));
      const final = await stream.finalChatCompletion();
      assert.deepEqual(final.usage, { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 });
      assert.equal(final.choices[0].message.content, "Echo: Count the rivers of Paris.");
      const last = chunks.at(-1);
      assert.deepEqual(last.choices, []);
      assert.equal(last.usage.total_tokens, 19);
      const ids = new Set(chunks.map((c) => `${c.id}|${c.created}|${c.model}`));
      assert.equal(ids.size, 1, [...ids].join(" "));
    });

    test("a stream cut by the upstream raises in the client", async () => {
      const stream = await client().chat.completions.create({
        model: `cut-${tag}`, messages: [{ role: "user", content: "Tell me a long story." }], stream: true,
      });
      let text = "";
      await assert.rejects(async () => {
        for await (const c of stream) text += c.choices[0]?.delta?.content ?? "";
      }, (err) => {
        assert.ok(err instanceof OpenAI.APIError, `${err?.constructor?.name}: ${err}`);
        assert.match(err.message, /ended before the answer was complete/);
        return true;
      });
      assert.equal(text, "The answer is");

      const events = [];
      const responses = await client().responses.create({ model: `cut-${tag}`, input: "Another story.", stream: true });
      for await (const e of responses) events.push(e);
      const failed = events.at(-1);
      assert.equal(failed.type, "response.failed", events.map((e) => e.type).join(","));
      assert.equal(failed.response.status, "failed");
      assert.match(failed.response.error.message, /ended before the answer was complete/);
    });

    test("an upstream 400 is the client's BadRequestError and is not retried", async () => {
      const model = `bad-request-${tag}`;
      const retrying = new OpenAI({ baseURL, apiKey: KEY, maxRetries: 2, timeout: 20000 });
      await assert.rejects(retrying.chat.completions.create({ model, messages: [{ role: "user", content: "Hi" }] }),
        (err) => {
          assert.ok(err instanceof OpenAI.BadRequestError, `${err?.constructor?.name}: ${err}`);
          assert.match(err.error?.message ?? "", /the fake upstream refuses every request/);
          return true;
        });
      assert.equal(upstream.calls.get(model), 1);
    });

    test("an upstream 401 for the gateway's key is one request, not retried", async () => {
      const model = `bad-key-${tag}`;
      let sent = 0;
      const retrying = new OpenAI({
        baseURL, apiKey: KEY, maxRetries: 2, timeout: 20000,
        fetch: (url, init) => { sent += 1; return fetch(url, init); },
      });
      await assert.rejects(retrying.chat.completions.create({ model, messages: [{ role: "user", content: "Hi" }] }),
        (err) => {
          assert.ok(err instanceof OpenAI.APIError, `${err?.constructor?.name}: ${err}`);
          assert.equal(err.status, 502);
          assert.equal(err.error?.type, "upstream_error");
          assert.equal(err.headers.get("x-should-retry"), "false");
          return true;
        });
      assert.equal(sent, 1);
      assert.equal(upstream.calls.get(model), 1);
    });

    test("an upstream 429 without retry-after gets none from the gateway", async () => {
      const model = `no-quota-${tag}`;
      await assert.rejects(client().chat.completions.create({ model, messages: [{ role: "user", content: "Hi" }] }),
        (err) => {
          assert.ok(err instanceof OpenAI.RateLimitError, `${err?.constructor?.name}: ${err}`);
          assert.equal(err.status, 429);
          assert.equal(err.headers.get("retry-after"), null);
          assert.equal(err.headers.get("retry-after-ms"), null);
          return true;
        });
      assert.equal(upstream.calls.get(model), 1);
    });

    test("an upstream 429 is waited for as it asks, then the retry succeeds", async () => {
      const model = `rate-limited-${tag}`;
      const retrying = new OpenAI({ baseURL, apiKey: KEY, maxRetries: 2, timeout: 20000 });
      const started = Date.now();
      const r = await retrying.chat.completions.create({ model, messages: [{ role: "user", content: "Hello" }] });
      assert.equal(r.choices[0].message.content, "Echo: Hello");
      assert.equal(upstream.calls.get(model), 2);
      assert.ok(Date.now() - started >= 900, `retried after ${Date.now() - started} ms`);
    });

    test("a forced model in error cooldown answers 503 with retry-after", async () => {
      const model = `flaky-${tag}`;
      const ask = () => client().chat.completions.create({ model, messages: [{ role: "user", content: "Hi" }] });
      await assert.rejects(ask(), (err) => err.status === 502);
      await assert.rejects(ask(), (err) => {
        assert.ok(err instanceof OpenAI.InternalServerError, `${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 503);
        assert.equal(err.headers.get("retry-after"), "1");
        return true;
      });
      assert.equal(upstream.calls.get(model), 1);
    });

    test("stop, the sampling settings (as written) and a strict tool reach the upstream; n other than 1 is refused", async () => {
      const seen = upstream.requests.length;
      await client().chat.completions.create({
        model: MODEL,
        messages: [{ role: "user", content: "List three rivers." }],
        stop: ["\n\n"], seed: 7, top_p: 0.5, presence_penalty: 0.25, frequency_penalty: 0.5, temperature: 0.2,
        tools: [{ ...WEATHER_TOOL, function: { ...WEATHER_TOOL.function, strict: true } }],
        parallel_tool_calls: false,
      });
      const sent = upstream.requests.slice(seen).at(-1);
      assert.deepEqual(sent.stop, ["\n\n"]);
      assert.equal(sent.seed, 7);
      assert.equal(sent.top_p, 0.5);
      assert.equal(sent.presence_penalty, 0.25);
      assert.equal(sent.frequency_penalty, 0.5);
      // The number as the client wrote it, not the 32-bit value in full.
      assert.equal(sent.temperature, 0.2);
      assert.equal(sent.parallel_tool_calls, false);
      assert.equal(sent.tools[0].function.strict, true);

      await assert.rejects(
        client().chat.completions.create({ model: MODEL, n: 2, messages: [{ role: "user", content: "Hi" }] }),
        (err) => err instanceof OpenAI.BadRequestError && err.error?.message === "n must be 1");
    });
  });
}

for (const c of CLIENTS) describe(`openai ${c.tag}`, () => suite(c));
