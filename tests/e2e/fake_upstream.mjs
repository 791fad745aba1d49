// A small OpenAI-style upstream for the client suites: answers
// POST /v1/chat/completions plainly or as server-sent events. With tools and
// a user turn last it calls the first tool with {"city":"Paris"} (with
// "details" of a few megabytes when the question says "in detail"); after a
// tool result it answers with that result; asked for a JSON schema it
// answers WEATHER_JSON; otherwise it echoes the question.
// Every request body is kept in `requests` for the tests to inspect, and
// `calls` counts the requests per model. Models whose id begins with
// "bad-request" are refused with 400, "bad-key" with 401 (the key is
// refused), "rate-limited" answer 429 with "retry-after: 1" to their first
// request, "no-quota" always answer 429 without "retry-after", "flaky"
// always answer 500, and "cut" stop in the middle of a streamed answer.
import http from "node:http";

// The answer to any request that asks for a JSON schema.
export const WEATHER_JSON = { city: "Paris", temperature_c: 21, conditions: ["sunny", "light wind"] };

// A tool call asked for "in detail" carries these few megabytes of
// multi-byte text in its arguments, streamed in two deltas of over a
// megabyte each.
export const DETAILS = "Seine \u20ac ".repeat(300000);

function answerFor(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const last = messages[messages.length - 1] ?? {};
  const tools = Array.isArray(body.tools) ? body.tools : [];
  if (body.response_format?.type === "json_schema") return { text: JSON.stringify(WEATHER_JSON), json: true };
  if (tools.length > 0 && last.role === "user") {
    const args = String(last.content).includes("in detail")
      ? JSON.stringify({ city: "Paris", details: DETAILS })
      : '{"city":"Paris"}';
    return { toolCall: { id: "call_e2e_1", name: tools[0].function.name, arguments: args } };
  }
  if (last.role === "tool") return { text: `The tool says: ${last.content}` };
  const question = typeof last.content === "string" ? last.content : JSON.stringify(last.content);
  return { text: `Echo: ${question}` };
}

function chunk(model, delta, finish = null) {
  return { id: "chatcmpl-e2e", object: "chat.completion.chunk", created: 1, model,
           choices: [{ index: 0, delta, finish_reason: finish }] };
}

function plain(res, model, answer) {
  const message = answer.toolCall
    ? { role: "assistant", content: null,
        tool_calls: [{ id: answer.toolCall.id, type: "function",
                       function: { name: answer.toolCall.name, arguments: answer.toolCall.arguments } }] }
    : { role: "assistant", content: answer.text };
  const body = JSON.stringify({
    id: "chatcmpl-e2e", object: "chat.completion", created: 1, model,
    choices: [{ index: 0, message, finish_reason: answer.toolCall ? "tool_calls" : "stop" }],
    usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 },
  });
  res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

function refuse(res, status, message, headers = {}, type = "invalid_request_error", code = null) {
  const body = JSON.stringify({ error: { message, type, code } });
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(body);
}

// Sends the start of an answer, then ends the body as if the answer were
// whole: no finish chunk, no usage, no [DONE].
function cutStream(res, model) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  res.write(`data: ${JSON.stringify(chunk(model, { role: "assistant", content: "" }))}\n\n`);
  res.write(`data: ${JSON.stringify(chunk(model, { content: "The answer is" }))}\n\n`);
  setTimeout(() => res.end(), 20);
}

function streamed(res, model, answer) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const events = [];
  if (answer.toolCall) {
    const { id, name, arguments: args } = answer.toolCall;
    const half = Math.floor(args.length / 2);
    events.push(chunk(model, { role: "assistant", tool_calls: [{ index: 0, id, type: "function",
                                                                 function: { name, arguments: "" } }] }));
    events.push(chunk(model, { tool_calls: [{ index: 0, function: { arguments: args.slice(0, half) } }] }));
    events.push(chunk(model, { tool_calls: [{ index: 0, function: { arguments: args.slice(half) } }] }));
    events.push(chunk(model, {}, "tool_calls"));
  } else {
    // JSON in pieces of a few characters, cut anywhere; text by words.
    const words = answer.json ? answer.text.match(/[^]{1,7}/g) : answer.text.split(/(?<= )/);
    events.push(chunk(model, { role: "assistant", content: "" }));
    for (const w of words) events.push(chunk(model, { content: w }));
    events.push(chunk(model, {}, "stop"));
  }
  events.push({ id: "chatcmpl-e2e", object: "chat.completion.chunk", created: 1, model, choices: [],
                usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 } });
  for (const e of events) res.write(`data: ${JSON.stringify(e)}\n\n`);
  res.end("data: [DONE]\n\n");
}

// Starts the upstream on 127.0.0.1 at a free port.
export async function startFakeUpstream() {
  const requests = [];
  const calls = new Map();
  const server = http.createServer((req, res) => {
    let data = "";
    req.setEncoding("utf8");
    req.on("data", (d) => { data += d; });
    req.on("end", () => {
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end('{"error":{"message":"no such endpoint on the fake upstream"}}');
        return;
      }
      let body;
      try {
        body = JSON.parse(data);
      } catch {
        res.writeHead(400, { "content-type": "application/json" });
        res.end('{"error":{"message":"the fake upstream could not read the body"}}');
        return;
      }
      requests.push(body);
      const model = String(body.model);
      const seen = calls.get(model) ?? 0;
      calls.set(model, seen + 1);
      if (model.startsWith("bad-request")) {
        refuse(res, 400, "Invalid value for 'temperature': the fake upstream refuses every request");
        return;
      }
      if (model.startsWith("bad-key")) {
        refuse(res, 401, "Incorrect API key provided: up-9f3Kq2Zx.", {}, "invalid_request_error", "invalid_api_key");
        return;
      }
      if (model.startsWith("no-quota")) {
        refuse(res, 429, "You exceeded your current quota, please check your plan and billing details.", {},
               "insufficient_quota", "insufficient_quota");
        return;
      }
      if (model.startsWith("rate-limited") && seen === 0) {
        refuse(res, 429, "Rate limit reached; try again in 1s", { "retry-after": "1" });
        return;
      }
      if (model.startsWith("flaky")) {
        refuse(res, 500, "The fake upstream is down");
        return;
      }
      const answer = answerFor(body);
      if (model.startsWith("cut") && body.stream === true) {
        cutStream(res, body.model);
        return;
      }
      if (body.stream === true) streamed(res, body.model, answer);
      else plain(res, body.model, answer);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    requests,
    calls,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
