// The JSON reader and writer on the bodies every request and answer carries,
// side by side with Boost.JSON's own parse and serialize of the same bytes:
// a typical chat body of about 6 KB (system prompt, several turns, a tool
// call and its result, three tools with schemas), one streamed chunk and a
// large answer. Plus the request's own road: body bytes to the route record,
// and the route record to the upstream body text.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "api/chat_request.hpp"
#include "api/json_body.hpp"
#include "providers/model_request.hpp"
#include "providers/openai_body.hpp"
#include "server/chat_conversion.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace {

namespace json = boost::json;

// Compares the gateway's JSON code with Boost.JSON on three texts and then times the conversions
// built on it. chat_body, stream_chunk and large_answer each produce a text; the macro passes them
// as function pointers to the five read and write benchmarks, which makes fifteen runs. The
// remaining benchmarks turn the chat body into a RouteRequest, turn such a record into upstream
// text, and format single numbers. Inputs are prepared before each loop, and set_bytes turns the
// iteration count into a throughput, so runs on the same text can be compared directly.
json::object tool_def(const char* name, const char* description, json::object properties,
                      json::array required) {
  json::object params{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return json::object{{"type", "function"},
                      {"function", json::object{{"name", name}, {"description", description}, {"parameters", params}}}};
}

json::object prop(const char* type, const char* description) {
  return json::object{{"type", type}, {"description", description}};
}

// A chat body of about 6 KB as a client application sends it.
std::string chat_body() {
  json::array messages;
  messages.push_back(json::object{
      {"role", "system"},
      {"content",
       "You are the support assistant of an online shop. Answer questions about orders, shipping, returns and "
       "refunds. Be brief and precise; quote order numbers exactly. When a question needs data, call a tool. "
       "Never invent tracking numbers. Prices are in EUR unless the customer says otherwise."}});
  // A hex escape takes in every hex digit that follows it, so the literal in the last turn is
  // split after \x9F: unsplit, the "e" of "Hauptstraße" would become part of the escape. The "n"
  // after \xBC is no hex digit and needs no split.
  const char* turns[] = {
      "Hi, I ordered a coffee grinder last week (order 48213) and it still hasn't arrived. Can you check?",
      "Of course. Let me look up order 48213 for you.",
      "Thanks. Also, the confirmation mail said \"2-3 days\" but it's been 6 days now.",
      "I understand, that is longer than promised. The carrier shows a delay at the regional hub in M\xC3\xBCnchen; "
      "the parcel is expected tomorrow before 18:00.",
      "OK. If it doesn't arrive tomorrow, can I cancel and get a refund? I paid 89.90 EUR with a credit card.",
      "Yes: if the parcel is not delivered by tomorrow evening you can cancel the order and the refund of "
      "89.90 EUR goes back to your card within 3-5 business days.",
      "Great. One more thing: can I change the delivery address to my office? It's Hauptstra\xC3\x9F" "e 12, 80331.",
  };
  // Even positions are the user's, so the seven turns begin and end with the user and the
  // assistant's tool call can follow.
  for (size_t i = 0; i < std::size(turns); ++i)
    messages.push_back(json::object{{"role", i % 2 ? "assistant" : "user"}, {"content", turns[i]}});
  // An assistant message that only calls a tool has null content, not an empty string, so the
  // readers meet that case too.
  messages.push_back(json::object{
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls",
       json::array{json::object{
           {"id", "call_7Qx2mZ"},
           {"type", "function"},
           {"function", json::object{{"name", "change_delivery_address"},
                                     {"arguments", R"({"order_id":"48213","street":"Hauptstraße 12","zip":"80331"})"}}}}}}});
  // The id must equal that of the call above, since it is what ties the result to the call.
  messages.push_back(json::object{{"role", "tool"},
                                  {"tool_call_id", "call_7Qx2mZ"},
                                  {"content", R"({"ok":true,"carrier_accepts":true,"fee_eur":0.0})"}});
  // Here the content is an array of typed parts, while the earlier messages use a plain string or
  // null; the conversion has to handle each form.
  messages.push_back(json::object{
      {"role", "user"},
      {"content", json::array{json::object{{"type", "text"}, {"text", "Perfect, thank you! And what was the tracking number again?"}}}}});
  json::array tools{
      tool_def("order_status", "Look up the state, carrier and expected delivery of one order.",
               json::object{{"order_id", prop("string", "The order number, digits only.")},
                            {"include_history", prop("boolean", "Whether to list every carrier scan.")}},
               json::array{"order_id"}),
      tool_def("change_delivery_address", "Change where a parcel goes while it is still on its way.",
               json::object{{"order_id", prop("string", "The order number.")},
                            {"street", prop("string", "Street and house number.")},
                            {"zip", prop("string", "Postal code.")},
                            {"city", prop("string", "City; defaults to the old one.")}},
               json::array{"order_id", "street", "zip"}),
      tool_def("refund", "Start a refund for a cancelled or returned order.",
               json::object{{"order_id", prop("string", "The order number.")},
                            {"amount_eur", prop("number", "The amount, at most the order total.")},
                            {"reason", json::object{{"type", "string"},
                                                    {"enum", json::array{"late", "damaged", "wrong_item", "other"}}}}},
               json::array{"order_id", "amount_eur"}),
  };
  // messages and tools are moved in and must not be used afterwards; the padding below therefore
  // reaches the system prompt through `body`.
  json::object body{{"model", "auto"},
                    {"messages", std::move(messages)},
                    {"temperature", 0.2},
                    {"max_tokens", 1024},
                    {"stream", false},
                    {"tools", std::move(tools)},
                    {"tool_choice", "auto"},
                    {"user", "customer-77812"},
                    {"zelphgw", json::object{{"tags", json::array{"support", "orders"}}, {"max_cost_usd", 0.01}}}};
  std::string text = zelph::write_json(body);
  // Pad the system prompt to the typical size with more guidance lines.
  while (text.size() < 6000) {
    // The system message was pushed first, so it is at index 0. Each pass adds 76 bytes, none of
    // which needs escaping, so a padded text ends between 6000 and 6075 bytes.
    json::string& sys = body["messages"].as_array()[0].as_object()["content"].as_string();
    sys.append(" Keep answers under five sentences, and offer the next step when one exists.");
    // The whole body is written again because the loop tests the size of the finished text, not of
    // the prompt.
    text = zelph::write_json(body);
  }
  return text;
}

// One streamed Chat Completions chunk.
std::string stream_chunk() {
  return R"({"id":"chatcmpl-9XkQ2","object":"chat.completion.chunk","created":1733150000,"model":"gpt-4o-mini-2024-07-18",)"
         R"("system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,"delta":{"content":" tomorrow"},"logprobs":null,)"
         R"("finish_reason":null}]})";
}

// A non-streamed answer of about 64 KB of text.
std::string large_answer() {
  std::string content;
  // The limit of 65,536 bytes applies to the raw content. Each step holds quotes, a newline and a
  // tab, which JSON must escape, so the finished text is longer. The two-byte UTF-8 letters make
  // the string code handle more than ASCII.
  for (int i = 0; content.size() < 64 * 1024; ++i) {
    content += "Step " + std::to_string(i) +
               ": check the \"carrier\" status, then compare it with the promised window (2-3 days).\n"
               "Note: caf\xC3\xA9 orders ship from M\xC3\xBCnchen; totals like 89.90 EUR include VAT.\t";
  }
  json::object answer{
      {"id", "chatcmpl-9XkQ2"},
      {"object", "chat.completion"},
      {"created", 1733150000},
      {"model", "gpt-4o-mini-2024-07-18"},
      {"choices", json::array{json::object{{"index", 0},
                                           {"message", json::object{{"role", "assistant"}, {"content", content}}},
                                           {"logprobs", nullptr},
                                           {"finish_reason", "stop"}}}},
      {"usage", json::object{{"prompt_tokens", 1520}, {"completion_tokens", 15310}, {"total_tokens", 16830}}}};
  return zelph::write_json(answer);
}

using BodyFn = std::string (*)();

// Must be called after the loop, when the iteration count is final. With 1000 iterations over 6000
// bytes it reports 6,000,000 bytes processed, while the extra counter shows the 6000 of one text.
void set_bytes(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_Read(benchmark::State& state, BodyFn body) {
  const std::string text = body();
  for (auto _ : state) {
    // A reader moves forward through its text, so each pass needs a new one to start at the first
    // byte again.
    zelph::JsonReader r(text);
    auto v = r.read_value();
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state, text.size());
}

void BM_BoostParse(benchmark::State& state, BodyFn body) {
  const std::string text = body();
  for (auto _ : state) {
    // The value is destroyed inside the pass, just as in BM_Read, so both figures include freeing
    // what was built.
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state, text.size());
}

// Runs over the same bytes as BM_Read but keeps no value, so the gap between the two shows what
// building the values costs.
void BM_Skip(benchmark::State& state, BodyFn body) {
  const std::string text = body();
  for (auto _ : state) {
    zelph::JsonReader r(text);
    benchmark::DoNotOptimize(r.skip_value());
  }
  set_bytes(state, text.size());
}

void BM_Write(benchmark::State& state, BodyFn body) {
  const std::string text = body();
  // Parsed once before the loop, so the time covers writing alone.
  auto v = zelph::parse_json(text);
  for (auto _ : state) benchmark::DoNotOptimize(zelph::write_json(*v));
  // The throughput counts the bytes of the source text, not those written. BM_BoostSerialize does
  // the same, which keeps the two comparable even if their output differs in length.
  set_bytes(state, text.size());
}

void BM_BoostSerialize(benchmark::State& state, BodyFn body) {
  const std::string text = body();
  auto v = json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(json::serialize(v));
  set_bytes(state, text.size());
}

// In each line the first chat_body, stream_chunk or large_answer is the label shown in the report,
// as in BM_Read/chat_body, and the second is the function passed as `body`. The last line has no
// semicolon because the place of use supplies it.
#define ZELPH_JSON_BENCH(fn)                          \
  BENCHMARK_CAPTURE(fn, chat_body, chat_body);        \
  BENCHMARK_CAPTURE(fn, stream_chunk, stream_chunk);  \
  BENCHMARK_CAPTURE(fn, large_answer, large_answer)

ZELPH_JSON_BENCH(BM_Read);
ZELPH_JSON_BENCH(BM_BoostParse);
ZELPH_JSON_BENCH(BM_Skip);
ZELPH_JSON_BENCH(BM_Write);
ZELPH_JSON_BENCH(BM_BoostSerialize);

// The chat handler's road from body bytes to the route record: straight
// into fields, and (for comparison) through JSON values.
void BM_ChatBodyToRouteRequest(benchmark::State& state) {
  const std::string text = chat_body();
  const std::optional<std::string> content_type = "application/json";
  const zelph::HeaderFields headers;
  // Built once and const, so every pass starts from the same bytes and the cost of collecting them
  // stays out of the time.
  const zelph::CollectedBody collected(text);
  for (auto _ : state) {
    auto extracted = zelph::extract_chat_body(content_type, collected);
    // std::get throws if the body was refused, so a broken sample cannot be timed as a success.
    // Moving out is fine here because `extracted` is made anew in each pass.
    auto route = zelph::chat_to_route_request(std::move(std::get<zelph::ChatBody>(extracted)), headers);
    benchmark::DoNotOptimize(route);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ChatBodyToRouteRequest);

// Follows the same steps as BM_ChatBodyToRouteRequest with extract_chat_request in place of
// extract_chat_body, so the difference between the two figures is the price of going through JSON
// values. Keep both loops alike when changing one.
void BM_ChatBodyToRouteRequestViaValues(benchmark::State& state) {
  const std::string text = chat_body();
  const std::optional<std::string> content_type = "application/json";
  const zelph::HeaderFields headers;
  const zelph::CollectedBody collected(text);
  for (auto _ : state) {
    auto extracted = zelph::extract_chat_request(content_type, collected);
    auto route = zelph::chat_to_route_request(std::move(std::get<zelph::ChatRequest>(extracted)), headers);
    benchmark::DoNotOptimize(route);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ChatBodyToRouteRequestViaValues);

// The upstream Chat Completions body of the same conversation, as text.
void BM_UpstreamChatBody(benchmark::State& state) {
  const std::string text = chat_body();
  auto extracted = zelph::extract_chat_request(std::string("application/json"), zelph::CollectedBody(text));
  auto route = zelph::chat_to_route_request(std::move(std::get<zelph::ChatRequest>(extracted)), {});
  // A reference into `route`, which therefore has to stay alive and unmoved while the request is
  // filled.
  const auto& rr = std::get<zelph::RouteRequest>(route);
  zelph::ModelRequest request;
  // A ModelRequest keeps the system text apart from the conversation, so the messages are sorted
  // here and the others keep their order. A further system message would replace the earlier text;
  // chat_body has just one.
  for (const auto& m : rr.messages) {
    if (m.role == "system")
      request.stable_system = m.content;
    else
      request.messages.push_back(m);
  }
  request.tools = rr.tools;
  request.tool_choice = rr.tool_choice;
  request.temperature = rr.temperature;
  request.max_tokens = 1024;
  zelph::ModelConfig model;
  model.name = "fast-1";
  model.provider = "p";
  model.model = "gpt-x";
  // The work here is writing, so the throughput is based on the length of the produced text, which
  // is known only once a pass has run.
  size_t size = 0;
  for (auto _ : state) {
    std::string out = zelph::chat_completions_body_text(true, model, request, false);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, size);
}
BENCHMARK(BM_UpstreamChatBody);

void BM_JsonWriteFloats(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelph::format_json_f64(x));
    // Changes the number on every pass, so the formatter keeps meeting new digits instead of one
    // repeated value. The growth is slow: after ten million passes x has risen from 0.1 to about
    // 0.27.
    x *= 1.0000001;
  }
}
BENCHMARK(BM_JsonWriteFloats);

}  // namespace
