// Every answer the gateway writes carries the keys that typed clients
// generated from the provider's API document read as required, with the
// document's types: chat completions plain and streamed, Responses objects
// and events, and the error body of every kind of error.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/chat_request.hpp"
#include "api/responses_request.hpp"
#include "server/app.hpp"
#include "server/chat_completions.hpp"
#include "server/chat_stream.hpp"
#include "server/errors.hpp"
#include "server/responses_output.hpp"
#include "server/responses_stream.hpp"
#include "server/server_fixture.hpp"
#include "support/run_awaitable.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

using WireDocs = std::vector<json::value>;
// A required key and the types the document allows for it, "|"-separated.
using WireKeys = std::vector<std::pair<std::string_view, std::string_view>>;

// Tries each "|"-separated alternative in turn and accepts on the first match. For "object|null"
// the separator is found at 6, so "object" is tried and start becomes 7; no further separator is
// found, so end becomes 11 and "null" is tried. An alternative outside the seven spelled out below
// matches nothing, so a misspelt type in a table shows up as a failure and not as a silent pass.
bool wire_has_type(const json::value& v, std::string_view types) {
  size_t start = 0;
  while (start <= types.size()) {
    size_t end = types.find('|', start);
    if (end == std::string_view::npos) end = types.size();
    const std::string_view t = types.substr(start, end - start);
    // "integer" asks how the parser stored the value: 5 is kept as an integer and passes, while
    // 5.0 is kept as a double and fails. "number" takes both, which is why a whole-second
    // created_at still meets its "number" entry.
    if ((t == "string" && v.is_string()) || (t == "integer" && (v.is_int64() || v.is_uint64())) ||
        (t == "number" && v.is_number()) || (t == "boolean" && v.is_bool()) || (t == "object" && v.is_object()) ||
        (t == "array" && v.is_array()) || (t == "null" && v.is_null()))
      return true;
    // After the last alternative end equals types.size(), so this step moves start one past the
    // size and ends the loop.
    start = end + 1;
  }
  return false;
}

// Failures are added without stopping, so one run lists all the bad keys of an object. Keys that
// are in the object but not in the table are ignored: the check is for what must be there, not for
// what may not. `where` is the path to the object and is the reader's way back to it from a
// failure message.
void wire_expect_keys(const json::object& o, const WireKeys& keys, const std::string& where) {
  for (const auto& [key, types] : keys) {
    const json::value* found = o.if_contains(key);
    if (found == nullptr) {
      // An absent key and a null one are different faults here. A key holding null is found, and
      // then passes only if its entry names "null" among its types.
      ADD_FAILURE() << where << ": required key \"" << key << "\" missing in " << boost::json::serialize(o);
    } else if (!wire_has_type(*found, types)) {
      ADD_FAILURE() << where << "." << key << ": " << boost::json::serialize(*found) << " is not " << types;
    }
  }
}

// The shapes of the document, picked by each object's "object" or "type".
const WireKeys kWireChatCompletion = {{"id", "string"},     {"object", "string"},  {"created", "integer"},
                                  {"model", "string"},  {"choices", "array"}, {"usage", "object"}};
// A finished choice must name its finish_reason as a string, while the chunk form below also
// allows null, since a chunk can arrive before the reason is known. logprobs has to be written
// even when it is null.
const WireKeys kWireChatChoice = {{"index", "integer"}, {"message", "object"}, {"logprobs", "object|null"},
                              {"finish_reason", "string"}};
const WireKeys kWireChatMessage = {{"role", "string"}, {"content", "string|null"}, {"refusal", "string|null"}};
const WireKeys kWireChatToolCall = {{"id", "string"}, {"type", "string"}, {"function", "object"}};
const WireKeys kWireChatChunk = {{"id", "string"}, {"object", "string"}, {"created", "integer"}, {"model", "string"},
                             {"choices", "array"}};
const WireKeys kWireChunkChoice = {{"index", "integer"}, {"delta", "object"}, {"finish_reason", "string|null"}};
// "usage" is not in this table, so a Response without it passes; wire_check looks inside usage
// when it is present. "error" and "incomplete_details" must be written even when there is nothing
// to tell, as null.
const WireKeys kWireResponse = {
    {"id", "string"},           {"object", "string"},          {"created_at", "number"},
    {"status", "string"},       {"error", "object|null"},      {"incomplete_details", "object|null"},
    {"instructions", "string|array|null"},                     {"model", "string"},
    {"tools", "array"},         {"output", "array"},           {"parallel_tool_calls", "boolean"},
    {"metadata", "object|null"}, {"tool_choice", "string|object"}, {"temperature", "number|null"},
    {"top_p", "number|null"}};
const WireKeys kWireResponseUsage = {{"input_tokens", "integer"},
                                 {"input_tokens_details", "object"},
                                 {"output_tokens", "integer"},
                                 {"output_tokens_details", "object"},
                                 {"total_tokens", "integer"}};
const WireKeys kWireOutputMessage = {{"id", "string"}, {"type", "string"}, {"role", "string"}, {"content", "array"},
                                 {"status", "string"}};
const WireKeys kWireOutputText = {{"type", "string"}, {"text", "string"}, {"annotations", "array"}, {"logprobs", "array"}};
const WireKeys kWireFunctionCall = {{"type", "string"}, {"call_id", "string"}, {"name", "string"}, {"arguments", "string"}};
const WireKeys kWireResponseEvent = {{"type", "string"}, {"response", "object"}, {"sequence_number", "integer"}};
const WireKeys kWireItemEvent = {{"type", "string"}, {"output_index", "integer"}, {"item", "object"},
                             {"sequence_number", "integer"}};
const WireKeys kWirePartEvent = {{"type", "string"},          {"item_id", "string"}, {"output_index", "integer"},
                             {"content_index", "integer"}, {"part", "object"},    {"sequence_number", "integer"}};
const WireKeys kWireTextDelta = {{"type", "string"},          {"item_id", "string"}, {"output_index", "integer"},
                             {"content_index", "integer"}, {"delta", "string"},   {"logprobs", "array"},
                             {"sequence_number", "integer"}};
const WireKeys kWireTextDone = {{"type", "string"},          {"item_id", "string"}, {"output_index", "integer"},
                            {"content_index", "integer"}, {"text", "string"},    {"logprobs", "array"},
                            {"sequence_number", "integer"}};
const WireKeys kWireArgsDelta = {{"type", "string"}, {"item_id", "string"}, {"output_index", "integer"},
                             {"delta", "string"}, {"sequence_number", "integer"}};
const WireKeys kWireArgsDone = {{"type", "string"},      {"item_id", "string"},    {"output_index", "integer"},
                            {"name", "string"},      {"arguments", "string"}, {"sequence_number", "integer"}};
// "code" is left out because wire_check asks for it separately, and there only for its presence.
const WireKeys kWireErrorObject = {{"message", "string"}, {"type", "string"}, {"param", "string|null"}};
const WireKeys kWireResponseError = {{"code", "string"}, {"message", "string"}};

// Checks `v` and everything inside it (but the gateway's own extension);
// returns how many objects had a shape to check.
size_t wire_check(const json::value& v, const std::string& where) {
  // Counts the objects that were recognised by their kind, plus error bodies. Parts that a branch
  // checks directly through wire_expect_keys, such as choices or usage, do not raise it. The
  // caller compares the count with the number of documents, so an answer of an unknown shape
  // cannot pass just because nothing was checked.
  size_t checked = 0;
  if (const json::array* a = v.if_array()) {
    for (size_t i = 0; i < a->size(); ++i) checked += wire_check((*a)[i], where + "[" + std::to_string(i) + "]");
    return checked;
  }
  const json::object* o = v.if_object();
  // Strings, numbers, booleans and null have no keys to check. JSON held inside a string, such as
  // a call's "arguments", is therefore not opened.
  if (o == nullptr) return 0;
  const json::value* object = o->if_contains("object");
  const json::value* type = o->if_contains("type");
  // A string "object" wins over "type", and "type" is used when "object" is absent or not a
  // string. A Response is thus known by "object", an event by "type". The view points into the
  // object's own string, which `v` keeps alive for the whole call.
  const std::string_view kind = object != nullptr && object->is_string() ? std::string_view(object->get_string())
                                : type != nullptr && type->is_string() ? std::string_view(type->get_string())
                                                                       : std::string_view();
  // The one place where an object adds to the count. A branch should call it once, for the object
  // itself, before opening any member, so that a missing key is reported by name before at()
  // throws on it.
  auto keys = [&](const WireKeys& k) {
    wire_expect_keys(*o, k, where);
    ++checked;
  };
  // Choices and messages need carry neither "object" nor "type", and a tool call's type "function"
  // has no branch of its own, so the walk over members at the end would not recognise them. They
  // are checked from here, where their role is known. at() and as_array() throw on a missing key
  // or a wrong type, which ends the whole test, not just this case.
  if (kind == "chat.completion") {
    keys(kWireChatCompletion);
    for (const json::value& choice : o->at("choices").as_array()) {
      wire_expect_keys(choice.as_object(), kWireChatChoice, where + ".choices");
      wire_expect_keys(choice.at("message").as_object(), kWireChatMessage, where + ".message");
      // "tool_calls" is optional, so a plain text message passes without it; once the key is
      // there, it must hold an array.
      if (const json::value* calls = choice.at("message").as_object().if_contains("tool_calls")) {
        for (const json::value& call : calls->as_array()) {
          wire_expect_keys(call.as_object(), kWireChatToolCall, where + ".tool_calls");
          wire_expect_keys(call.at("function").as_object(), {{"name", "string"}, {"arguments", "string"}},
                           where + ".function");
        }
      }
    }
  } else if (kind == "chat.completion.chunk") {
    keys(kWireChatChunk);
    // An empty "choices" array is accepted: the chunk's own keys are checked and the loop has
    // nothing to do.
    for (const json::value& choice : o->at("choices").as_array()) {
      wire_expect_keys(choice.as_object(), kWireChunkChoice, where + ".choices");
    }
  } else if (kind == "response") {
    keys(kWireResponse);
    // Absence is fine, but a present usage must be an object, since as_object() throws on null.
    // Both detail objects must be there too, even when their figures are zero.
    if (const json::value* usage = o->if_contains("usage")) {
      wire_expect_keys(usage->as_object(), kWireResponseUsage, where + ".usage");
      wire_expect_keys(usage->at("input_tokens_details").as_object(),
                       {{"cached_tokens", "integer"}, {"cache_write_tokens", "integer"}}, where);
      wire_expect_keys(usage->at("output_tokens_details").as_object(), {{"reasoning_tokens", "integer"}}, where);
    }
    // A null error has already passed the table above. Only an object is opened, and then it needs
    // both its code and its message.
    if (const json::value* error = o->if_contains("error"); error != nullptr && error->is_object()) {
      wire_expect_keys(error->as_object(), kWireResponseError, where + ".error");
    }
    // The tool has to carry "strict" even when it is null, so an echo that merely copies a tool
    // without it fails here. Tools of other types are not held to these keys. The nested chat
    // form, with its name inside "function", would fail this check; it is covered by a test of its
    // own that does not come through here.
    for (const json::value& tool : o->at("tools").as_array()) {
      if (tool.at("type") == "function") {
        wire_expect_keys(tool.as_object(), {{"name", "string"}, {"strict", "boolean|null"}}, where + ".tools");
      }
    }
  } else if (kind == "message") {
    keys(kWireOutputMessage);
  } else if (kind == "output_text") {
    keys(kWireOutputText);
  } else if (kind == "function_call") {
    keys(kWireFunctionCall);
  } else if (kind == "response.created" || kind == "response.in_progress" || kind == "response.completed" ||
             kind == "response.failed") {
    // Just the event's envelope. The Response inside it is reached by the walk over members below
    // and checked there by its own "object" string, adding to the count again.
    keys(kWireResponseEvent);
  } else if (kind == "response.output_item.added" || kind == "response.output_item.done") {
    keys(kWireItemEvent);
  } else if (kind == "response.content_part.added") {
    keys(kWirePartEvent);
  } else if (kind == "response.output_text.delta") {
    keys(kWireTextDelta);
  } else if (kind == "response.output_text.done") {
    keys(kWireTextDone);
  } else if (kind == "response.function_call_arguments.delta") {
    keys(kWireArgsDelta);
  } else if (kind == "response.function_call_arguments.done") {
    keys(kWireArgsDone);
  } else if (object == nullptr && type == nullptr && o->contains("error")) {
    // The error body. Its "code" stays the HTTP status as an integer.
    keys({{"error", "object"}});
    // An error that is not an object is first reported by the check above and then throws here.
    wire_expect_keys(o->at("error").as_object(), kWireErrorObject, where + ".error");
    EXPECT_TRUE(o->at("error").as_object().contains("code")) << where;
  }
  // Descends into every member, whether or not the object itself had a known shape, so output
  // items and content parts are found at any depth. The path grows with each step, as in "chat
  // plain text #0.choices[0].message". "zelphgw" is skipped because its contents are not bound by
  // the document's shapes.
  for (const auto& [key, member] : *o) {
    if (key != "zelphgw") checked += wire_check(member, where + "." + std::string(key));
  }
  return checked;
}

// The JSON payloads of an event stream's "data:" lines, "[DONE]" left out.
WireDocs wire_event_docs(const std::vector<std::string>& events) {
  WireDocs out;
  for (const std::string& e : events) {
    // Takes one data line from each event string. For "event: x\ndata: {}\n\n", at is 9 and end is
    // 17, so two characters are read from 15: "{}". Without a closing newline end is npos, the
    // length becomes huge, and substr stops at the end of the string. An event with no data line
    // is passed over, and a payload that is not JSON throws.
    const size_t at = e.find("data: ");
    if (at == std::string::npos) continue;
    const size_t end = e.find('\n', at);
    const std::string payload = e.substr(at + 6, end - at - 6);
    if (payload != "[DONE]") out.push_back(json::parse(payload));
  }
  return out;
}

// Drives an encoder through a whole stream in its order: prologue, each item, then end(), which is
// called after an error item as well. The callers build a fresh encoder for each stream, so no
// state carries over from one to the next.
WireDocs wire_encode(EventEncoder& encoder, const std::vector<ProviderResult<StreamEvent>>& items) {
  std::vector<std::string> events = encoder.prologue();
  for (const auto& item : items) {
    for (std::string& e : encoder.item(item)) events.push_back(std::move(e));
  }
  for (std::string& e : encoder.end()) events.push_back(std::move(e));
  return wire_event_docs(events);
}

RouteResult wire_result(std::string answer, std::vector<ToolCall> calls) {
  RouteResult r;
  r.answer = std::move(answer);
  r.tool_calls = std::move(calls);
  r.served_by = "m-1";
  r.model = "m-1";
  // 12 tokens in and 5 out give the total of 17 that the usage tests expect. The cache and
  // reasoning figures keep their defaults, which those tests expect to read as 0 unless they set
  // them.
  r.usage = Usage{12, 5, 0.0};
  return r;
}

// The echo of a request that sets every repeated setting; its one function
// tool leaves "strict" unsaid.
ResponsesEcho wire_sent_settings() {
  ResponsesRequest sent;
  sent.instructions = "Be brief.";
  sent.tools = {json::parse(R"({"type":"function","name":"get_weather","parameters":{"type":"object"}})")};
  sent.tool_choice = json::value("required");
  sent.parallel_tool_calls = false;
  sent.metadata = json::parse(R"({"ticket":"42"})");
  // 0.2f widened to a double is about 0.200000003, so the expected text "0.2" catches an echo that
  // lets the float's rounding error reach the client.
  sent.temperature = 0.2f;
  sent.top_p = 0.9;
  return responses_echo(sent);
}

WireDocs wire_answer(const HttpResponse& r) { return {json::parse(r.body)}; }

HttpResponse wire_route_table(const std::string& method, const std::string& path) {
  boost::asio::io_context ioc;
  // The routes are left empty, so this suits requests that the table answers by itself: an unknown
  // path, or a known path with the wrong method. The table and the request are locals that live
  // until test::run has returned the finished response.
  HttpHandler table = route_table(HttpRoutes{});
  HttpRequest request;
  request.method = method;
  request.path = path;
  return test::run(ioc, table(request));
}

HttpResponse wire_refused_body(std::string content_type, std::string body) {
  std::variant<ChatBody, BodyRejection> read = extract_chat_body(content_type, CollectedBody(std::move(body)));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not compile
  // in a function that returns one. If the body was accepted after all, std::get below throws and
  // ends the test.
  EXPECT_TRUE(std::holds_alternative<BodyRejection>(read));
  return body_rejection_response(std::get<BodyRejection>(std::move(read)));
}

TEST(WireShapes, EveryAnswerCarriesTheDocumentsRequiredKeys) {
  const std::vector<ToolCall> calls = {{"call_1", "get_weather", R"({"city":"Paris"})"}};
  using test::items;
  // An answer is produced when its case runs, not when the table is built, so a failure or
  // exception inside it falls under that case's trace. The lambdas that capture `calls` by
  // reference rely on it living until the loop is done.
  struct Case {
    std::string name;
    std::function<WireDocs()> produce;
  };
  const std::vector<Case> cases = {
      {"chat plain text", [] { return WireDocs{json::parse(chat_completion_text("chatcmpl-1", 5, wire_result("Hi.", {})))}; }},
      {"chat plain tool call",
       [&] { return WireDocs{json::parse(chat_completion_text("chatcmpl-1", 5, wire_result("", calls)))}; }},
      {"chat streamed text with usage",
       [] {
         auto e = chat_event_encoder(ChunkContext{"chatcmpl-1", "m-1", 5}, json::object(), true);
         return wire_encode(*e, items(TextDelta{"Hi"}, TextDelta{"."}, StreamDone{3, 2, StopReason::EndTurn}));
       }},
      {"chat streamed tool call",
       [] {
         auto e = chat_event_encoder(ChunkContext{"chatcmpl-1", "m-1", 5}, json::object(), false);
         return wire_encode(*e, items(ToolCallStart{0, "call_1", "get_weather"}, ToolCallArgs{0, "{}"},
                                      StreamDone{3, 2, StopReason::ToolUse}));
       }},
      {"responses plain text",
       [] { return WireDocs{json::parse(responses_body_text("resp_1", 5, wire_result("Hi.", {}), ResponsesEcho{}))}; }},
      {"responses plain function call",
       [&] {
         // Text and a call in one answer, with the settings echoed, so the tool that leaves
         // "strict" unsaid also goes through the check on "tools".
         return WireDocs{json::parse(responses_body_text("resp_1", 5, wire_result("Checking.", calls), wire_sent_settings()))};
       }},
      {"responses streamed text",
       [] {
         auto e = responses_event_encoder("resp_1", "m-1", ResponsesEcho{}, json::object(), [] { return uint64_t{5}; });
         return wire_encode(*e, items(TextDelta{"Hi"}, TextDelta{"."}, StreamDone{3, 2, StopReason::EndTurn}));
       }},
      {"responses streamed function call",
       [] {
         auto e = responses_event_encoder("resp_1", "m-1", wire_sent_settings(), json::object(),
                                          [] { return uint64_t{5}; });
         return wire_encode(*e, items(TextDelta{"Checking."}, ToolCallStart{0, "call_1", "get_weather"},
                                      ToolCallArgs{0, "{}"}, StreamDone{3, 2, StopReason::ToolUse}));
       }},
      {"responses streamed failure",
       [] {
         auto e = responses_event_encoder("resp_1", "m-1", ResponsesEcho{}, json::object(), [] { return uint64_t{5}; });
         // The error comes after text has been sent, when the failure can only be told inside the
         // stream.
         return wire_encode(*e, items(TextDelta{"Hi"}, ProviderError(ProviderError::Kind::Transport, "cut")));
       }},
      {"chat streamed failure",
       [] {
         auto e = chat_event_encoder(ChunkContext{"chatcmpl-1", "m-1", 5}, json::object(), false);
         return wire_encode(*e, items(TextDelta{"Hi"}, ProviderError(ProviderError::Kind::Transport, "cut")));
       }},
      {"invalid request", [] { return wire_answer(invalid_request("messages must not be empty", "messages")); }},
      {"route failure", [] { return wire_answer(route_failure_response(RouteFailureRoad::Complete, std::string_view("boom"))); }},
      {"rate limit", [] { return wire_answer(rate_limit_response(BudgetRejection{"slow down", 3})); }},
      {"unsupported content type", [] { return wire_answer(wire_refused_body("text/plain", "{}")); }},
      {"unparsable body", [] { return wire_answer(wire_refused_body("application/json", "{\"messages\":")); }},
      {"body of the wrong shape", [] { return wire_answer(wire_refused_body("application/json", "{}")); }},
      {"unknown path", [] { return wire_answer(wire_route_table("GET", "/v1/nowhere")); }},
      {"wrong method", [] { return wire_answer(wire_route_table("GET", "/v1/responses")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WireDocs docs = c.produce();
    // Without this, a case that produced nothing would pass, as 0 checked is not less than 0
    // documents. Being fatal, it also skips the cases that follow.
    ASSERT_FALSE(docs.empty());
    size_t checked = 0;
    for (size_t i = 0; i < docs.size(); ++i) checked += wire_check(docs[i], c.name + " #" + std::to_string(i));
    // Every document had a shape of the document to meet.
    EXPECT_GE(checked, docs.size());
  }
}

TEST(WireShapes, ResponseObjectsRepeatTheRequestsSettings) {
  // Unset settings read as the wire format's defaults.
  const json::value plain = json::parse(responses_body_text("resp_1", 5, wire_result("Hi.", {}), ResponsesEcho{}));
  // Null, arrays and objects are compared as written text, which fixes the order of keys as well
  // as their values; strings and booleans are compared directly.
  EXPECT_EQ(write_json(plain.at("instructions")), "null");
  EXPECT_EQ(write_json(plain.at("tools")), "[]");
  EXPECT_EQ(plain.at("tool_choice"), "auto");
  EXPECT_EQ(plain.at("parallel_tool_calls"), true);
  EXPECT_EQ(write_json(plain.at("metadata")), "{}");
  EXPECT_EQ(write_json(plain.at("temperature")), "null");
  EXPECT_EQ(write_json(plain.at("top_p")), "null");
  EXPECT_EQ(write_json(plain.at("error")), "null");
  EXPECT_EQ(write_json(plain.at("usage")),
            R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":5,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":17})");

  // Sent settings come back as sent, in every Response object of a stream;
  // only a failed stream's Response carries an error.
  const std::vector<std::vector<ProviderResult<StreamEvent>>> streams = {
      test::items(ToolCallStart{0, "call_1", "get_weather"}, ToolCallArgs{0, "{}"},
                  StreamDone{3, 2, StopReason::ToolUse}),
      test::items(TextDelta{"Hi"}, ProviderError(ProviderError::Kind::Transport, "cut")),
  };
  // The checks inside the loop run only for events that match, so these counters prove that the
  // events were there at all.
  size_t responses = 0;
  size_t names = 0;
  for (const auto& stream : streams) {
    auto encoder =
        responses_event_encoder("resp_1", "m-1", wire_sent_settings(), json::object(), [] { return uint64_t{5}; });
    for (const json::value& e : wire_encode(*encoder, stream)) {
      const json::object& o = e.as_object();
      // The name arrives with ToolCallStart and the arguments piece carries only an index and
      // text, so the encoder has to remember the name for this event.
      if (o.at("type") == "response.function_call_arguments.done") {
        EXPECT_EQ(o.at("name"), "get_weather");
        ++names;
      }
      const json::value* r = o.if_contains("response");
      if (r == nullptr) continue;
      ++responses;
      EXPECT_EQ(r->at("instructions"), "Be brief.");
      EXPECT_EQ(write_json(r->at("tools")),
                R"([{"type":"function","name":"get_weather","parameters":{"type":"object"},"strict":null}])");
      EXPECT_EQ(r->at("tool_choice"), "required");
      EXPECT_EQ(r->at("parallel_tool_calls"), false);
      EXPECT_EQ(write_json(r->at("metadata")), R"({"ticket":"42"})");
      EXPECT_EQ(write_json(r->at("temperature")), "0.2");
      EXPECT_EQ(write_json(r->at("top_p")), "0.9");
      // Compares two booleans, so it fails both ways: a failed Response without an error object,
      // and any other Response that has one.
      EXPECT_EQ(r->at("error").is_object(), o.at("type") == "response.failed") << boost::json::serialize(o);
    }
  }
  // Only the first stream has a tool call, hence one name. Each of the two streams gives three
  // Response objects, hence six.
  EXPECT_EQ(names, 1u);
  EXPECT_EQ(responses, 6u);  // created, in_progress, then completed or failed
}

// A function tool's "strict" comes back as the client gave it, null when it
// gave none; other tools and the nested chat form are repeated untouched.
TEST(WireShapes, EchoedFunctionToolsSayWhetherTheyAreStrict) {
  ResponsesRequest sent;
  // The fourth tool has type "function" as well, so the type alone cannot decide whether a null
  // "strict" is added; its name sits inside "function", and it must come back without one.
  for (const char* tool : {R"({"type":"function","name":"a"})", R"({"type":"function","name":"b","strict":true})",
                           R"({"type":"function","name":"c","strict":false})",
                           R"({"type":"function","function":{"name":"d"}})", R"({"type":"web_search"})"}) {
    sent.tools.push_back(json::parse(tool));
  }
  const json::value body = json::parse(responses_body_text("resp_1", 5, wire_result("Hi.", {}), responses_echo(sent)));
  EXPECT_EQ(write_json(body.at("tools")),
            R"([{"type":"function","name":"a","strict":null},{"type":"function","name":"b","strict":true},)"
            R"({"type":"function","name":"c","strict":false},{"type":"function","function":{"name":"d"}},)"
            R"({"type":"web_search"}])");
}

// The upstream's figures of its prompt cache reach the usage of a Response,
// plain and as the tree form the handler builds.
TEST(WireShapes, ResponseUsageCarriesTheUpstreamsCacheFigures) {
  RouteResult r = wire_result("Hi.", {});
  // The figures differ from each other, so swapped fields would show. They are a breakdown of the
  // 12 and 5 tokens, not additions to them: the total stays 17.
  r.cached_tokens = 7;
  r.cache_write_tokens = 4;
  r.reasoning_tokens = 2;
  const std::string expected =
      R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":7,"cache_write_tokens":4},"output_tokens":5,)"
      R"("output_tokens_details":{"reasoning_tokens":2},"total_tokens":17})";
  // The text form is parsed and written again before the comparison, so both forms pass through
  // the same writer and must give the same string.
  EXPECT_EQ(write_json(json::parse(responses_body_text("resp_1", 5, r, ResponsesEcho{})).at("usage")), expected);
  EXPECT_EQ(write_json(responses_body("resp_1", 5, r, ResponsesEcho{}).at("usage")), expected);
}

}  // namespace
}  // namespace zelph
