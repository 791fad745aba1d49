// The Responses handler and its output object over a scripted provider:
// refusals and budget before routing, the complete and streamed roads with
// and without tool calls, the streamed clarifying road on the complete
// road's failures, and the shapes of the "response" object.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "router/router.hpp"
#include "server/responses_handler.hpp"
#include "server/responses_output.hpp"
#include "server/server_fixture.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::kClarifyRouting;
using test::kCompleteExt;
using test::keys_of;
using test::kVague;
using test::post_json;
using test::run;
using test::ScriptedReply;
using test::ScriptedStream;

using Keys = std::vector<std::string>;
// Sends Responses API requests through the handler to a router whose upstream models are scripted,
// and checks the status, headers and JSON that come back. Complete replies are scripted with
// set_default and streams with push_stream, before the call that uses them. A streamed answer is
// played into a capturing sink and read back as a list of events. The last two tests skip the
// router and build the response object from hand-made RouteResult values, as a JSON tree and as
// text written directly.
const std::string kResponseTools = R"(,"tools":[{"type":"function","name":"lookup","parameters":{"type":"object"}}])";

// The input is pasted in unescaped, so it must hold no quotes, backslashes or control characters.
// Fields in rest have to begin with a comma, as they follow straight after the input string.
std::string response_body_of(const std::string& input, const std::string& rest = "") {
  return R"({"input":")" + input + "\"" + rest + "}";
}

class ResponsesHandlerTest : public test::ServerFixture {
 protected:
  // Calls the handler directly, so target and path are set by hand to the Responses endpoint. A
  // streamed answer still has to be played afterwards to produce its events.
  HttpResponse call(const std::shared_ptr<Router>& router, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req = post_json(std::move(body), std::move(headers));
    req.target = req.path = "/v1/responses";
    return run(ioc, create_response(router, req));
  }
  // The data objects of a streamed answer, in order.
  std::vector<json::value> events_of(HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    test::CapturingSink sink(ioc.get_executor());
    play(r, sink);
    std::vector<json::value> out;
    for (const std::string& p : sink.pieces) {
      // Each piece must hold one event, with a line ahead of its data line. The marker is seven
      // characters long with its line feed, so the JSON starts at data + 7.
      const size_t data = p.find("\ndata: ");
      EXPECT_NE(data, std::string::npos) << p;
      out.push_back(json::parse(p.substr(data + 7)));
      // Compared after the push, so the first event must carry 1 and the second 2, with no gap or
      // repeat.
      EXPECT_EQ(out.back().at("sequence_number").to_number<uint64_t>(), out.size());
    }
    return out;
  }
  static Keys types_of(const std::vector<json::value>& events) {
    Keys out;
    for (const json::value& e : events) out.emplace_back(e.at("type").as_string());
    return out;
  }
  static std::string error_type(const HttpResponse& r) {
    json::value v = json::parse(r.body);
    // The code in the body must repeat the HTTP status, so each test that asks for the error type
    // checks this as well.
    EXPECT_EQ(v.at("error").at("code").as_int64(), r.status);
    return std::string(v.at("error").at("type").as_string());
  }
  static std::string error_message(const HttpResponse& r) {
    return std::string(json::parse(r.body).at("error").at("message").as_string());
  }
};

TEST_F(ResponsesHandlerTest, CompleteAnswer) {
  auto router = make();
  provider->set_default("m-fast", ScriptedReply::text("The Seine.", {}, 1000, 500));
  HttpResponse r = call(router, response_body_of(test::kQuestion, R"(,"instructions":"Be brief.")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  json::value v = json::parse(r.body);
  // The lists are compared in order, so the keys must come in this sequence too.
  EXPECT_EQ(keys_of(v), (Keys{"id", "object", "created_at", "status", "error", "incomplete_details", "instructions", "model",
                  "output", "parallel_tool_calls", "temperature", "tool_choice", "tools", "top_p", "metadata", "usage",
                  "zelphgw"}));
  const std::string id(v.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("resp_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(v.at("object"), "response");
  EXPECT_EQ(v.at("created_at").to_number<int64_t>(), 1700000000);
  EXPECT_EQ(v.at("status"), "completed");
  // The top-level model is the upstream's name, m-fast; the extension gives the name of the entry
  // that served, fast-1.
  EXPECT_EQ(v.at("model"), "m-fast");
  EXPECT_EQ(write_json(v.at("output")),
            R"([{"type":"message","id":"msg_)" + id +
                R"(","status":"completed","role":"assistant","content":[{"type":"output_text","text":"The Seine.","annotations":[],"logprobs":[]}]}])");
  EXPECT_EQ(write_json(v.at("usage")), R"({"input_tokens":1000,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":500,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":1500})");
  EXPECT_EQ(keys_of(v.at("zelphgw")), kCompleteExt);
  EXPECT_EQ(v.at("zelphgw").at("model"), "fast-1");

  HttpResponse again = call(router, response_body_of(test::kQuestion));
  EXPECT_NE(json::parse(again.body).at("id"), v.at("id"));
}

TEST_F(ResponsesHandlerTest, CompleteAnswerWithToolCalls) {
  auto router = make();
  // All three models script the same call, so the test does not hang on which one the router
  // picks.
  for (const char* m : {"m-fast", "m-bal", "m-big"}) {
    provider->set_default(m, ScriptedReply::tool_call("lookup", R"({"q":"Paris"})"));
  }
  HttpResponse r = call(router, response_body_of(test::kQuestion, kResponseTools));
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = json::parse(r.body);
  const std::string id(v.at("id").as_string());
  // The item id comes from the response id and the call's index, while call_id keeps the
  // upstream's own id, which a client sends back with the result.
  EXPECT_EQ(write_json(v.at("output")), R"([{"type":"function_call","id":"fc_)" + id +
                                            R"(_0","call_id":"call_scripted","name":"lookup",)"
                                            R"("arguments":"{\"q\":\"Paris\"}","status":"completed"}])");
}

TEST_F(ResponsesHandlerTest, RefusalsAndBudgetComeBeforeRouting) {
  auto router = make("server:\n  per_user: {}\n");
  provider->set_default("m-fast", ScriptedReply::text("ok"));
  const std::vector<std::pair<std::string, std::string>> alice = {{"x-zelph-user", "alice"}};
  HttpResponse stateful = call(router, response_body_of(test::kQuestion, R"(,"previous_response_id":"resp_1")"), alice);
  EXPECT_EQ(stateful.status, 400);
  EXPECT_EQ(error_type(stateful), "invalid_request_error");
  EXPECT_EQ(error_message(stateful),
            "previous_response_id is not supported: the router is stateless, send the full input");
  // With per_user left at its defaults, twenty calls in a row pass for alice and the next is
  // answered 429. The loop asserts, since after an early refusal the checks below would prove
  // nothing.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call(router, response_body_of(test::kQuestion), alice).status, 200) << i;
  const size_t routed = provider->calls();
  HttpResponse limited = call(router, response_body_of(test::kQuestion), alice);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("retry-after"), "1");
  // Alice's budget is spent, yet an invalid body gets 400 and not 429: the body is judged before
  // the budget. Neither reply reaches the provider, as the unchanged call count shows.
  EXPECT_EQ(call(router, R"({"input":[]})", alice).status, 400);
  EXPECT_EQ(provider->calls(), routed);

  // A body that cannot be read keeps its status, in the JSON error body.
  HttpResponse unreadable = call(router, "{}");
  EXPECT_EQ(unreadable.status, 422);
  EXPECT_EQ(error_type(unreadable), "invalid_request_error");
  EXPECT_EQ(json::parse(unreadable.body).at("error").at("param"), "input");
}

TEST_F(ResponsesHandlerTest, RouteFailures) {
  auto router = make();
  HttpResponse none = call(router, response_body_of(test::kQuestion, R"(,"model":"nope")"));
  // No model is called nope, so there is nothing to try: the complete road answers 422 and the
  // streamed one below 502, both with routing_error and a header that tells the client not to
  // retry.
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(error_type(none), "routing_error");
  EXPECT_EQ(none.header("x-should-retry"), "false");
  // Streamed, the same failure has the same type.
  HttpResponse none_streamed = call(router, response_body_of(test::kQuestion, R"(,"model":"nope","stream":true)"));
  EXPECT_EQ(none_streamed.status, 502);
  EXPECT_EQ(error_type(none_streamed), "routing_error");
  EXPECT_EQ(none_streamed.header("x-should-retry"), "false");
  // No upstream answered the stream: an upstream's failure, as when whole.
  HttpResponse not_started = call(router, response_body_of(test::kQuestion, R"(,"stream":true)"));
  EXPECT_EQ(not_started.status, 502);
  EXPECT_EQ(error_type(not_started), "upstream_error");
  EXPECT_TRUE(error_message(not_started).starts_with("all candidates failed: ")) << not_started.body;
  // Unlike the unknown model, failed candidates leave the header out, so a retry is not ruled out.
  EXPECT_EQ(not_started.header("x-should-retry"), std::nullopt);
  // Complete replies now exist but are errors, so the whole answer fails with the same type as the
  // stream that did not start.
  for (const char* m : {"m-fast", "m-bal", "m-big"}) {
    provider->set_default(m, ScriptedReply::error(ProviderError::Kind::Rejected, "no"));
  }
  HttpResponse failed = call(router, response_body_of(test::kQuestion));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(error_type(failed), "upstream_error");
  EXPECT_TRUE(error_message(failed).starts_with("all candidates failed: ")) << failed.body;
}

TEST_F(ResponsesHandlerTest, StreamRoad) {
  auto router = make();
  // Two text pieces make two delta events, nine events in all, so the closing one is events[8].
  provider->push_stream("m-fast", ScriptedStream::text({"The Seine ", "flows."}, 1000, 500));
  HttpResponse r = call(router, response_body_of(test::kQuestion, R"(,"stream":true)"));
  auto events = events_of(r);
  EXPECT_EQ(types_of(events), (Keys{"response.created", "response.in_progress", "response.output_item.added",
                                    "response.content_part.added", "response.output_text.delta",
                                    "response.output_text.delta", "response.output_text.done",
                                    "response.output_item.done", "response.completed"}));
  const json::value& created = events[0].at("response");
  EXPECT_TRUE(std::regex_match(std::string(created.at("id").as_string()), std::regex("resp_[0-9a-f]{32}")));
  EXPECT_EQ(created.at("model"), "m-fast");
  // This event is written while the answer is still to come, so cost_usd, which the extension of a
  // complete answer has, is not among the keys.
  EXPECT_EQ(keys_of(created.at("zelphgw")), (Keys{"model", "decision", "attempts", "cache"}));
  EXPECT_EQ(events[8].at("response").at("output").at(0).at("content").at(0).at("text"), "The Seine flows.");
  // Once played to its end, the answer must have let go of its upstream stream.
  EXPECT_EQ(provider->live_streams(), 0u);
}

TEST_F(ResponsesHandlerTest, StreamedToolCallsNeverClarify) {
  // The vague question would be clarified without tools; with tools it streams.
  auto router = make("", kClarifyRouting);
  // Start, arguments and end come in the order a call is built up, and the shared index 0 ties the
  // arguments to the call that was started.
  ScriptedStream stream;
  stream.items.emplace_back(0ms, StreamEvent(ToolCallStart{0, "call_1", "lookup"}));
  stream.items.emplace_back(0ms, StreamEvent(ToolCallArgs{0, R"({"q":1})"}));
  stream.items.emplace_back(0ms, StreamEvent(StreamDone{10, 5, StopReason::ToolUse}));
  provider->push_stream("m-fast", std::move(stream));
  HttpResponse r = call(router, response_body_of(kVague, kResponseTools + R"(,"stream":true)"));
  auto events = events_of(r);
  EXPECT_EQ(types_of(events),
            (Keys{"response.created", "response.in_progress", "response.output_item.added",
                  "response.function_call_arguments.delta", "response.function_call_arguments.done",
                  "response.output_item.done", "response.completed"}));
  const json::value& item = events[6].at("response").at("output").at(0);
  EXPECT_EQ(item.at("call_id"), "call_1");
  EXPECT_EQ(item.at("arguments"), R"({"q":1})");
}

TEST_F(ResponsesHandlerTest, StreamedClarifyingQuestionTakesTheCompleteRoad) {
  auto router = make("", kClarifyRouting);
  // Complete replies are scripted, not streams: the clarifying question is fetched whole and then
  // sent as events.
  for (const char* m : {"m-fast", "m-bal", "m-big"}) {
    provider->set_default(m, ScriptedReply::text("Which one do you mean?", {}, 20, 6));
  }
  HttpResponse r = call(router, response_body_of(kVague, R"(,"stream":true)"));
  auto events = events_of(r);
  EXPECT_EQ(types_of(events), (Keys{"response.created", "response.in_progress", "response.output_item.added",
                                    "response.content_part.added", "response.output_text.delta",
                                    "response.output_text.done", "response.output_item.done",
                                    "response.completed"}));
  const json::value& ext = events[0].at("response").at("zelphgw");
  EXPECT_EQ(keys_of(ext), (Keys{"model", "decision", "attempts", "clarification"}));
  EXPECT_EQ(ext.at("clarification"), true);
  // The whole question arrives as one delta, since there were no upstream pieces to pass on.
  EXPECT_EQ(events[4].at("delta"), "Which one do you mean?");
  EXPECT_EQ(write_json(events[7].at("response").at("usage")),
            R"({"input_tokens":20,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":6,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":26})");
  EXPECT_EQ(provider->live_streams(), 0u);

  // Its failures are those of the complete road, 422 included.
  HttpResponse none = call(router, response_body_of(kVague, R"(,"stream":true,"model":"nope")"));
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(error_type(none), "routing_error");
}

TEST_F(ResponsesHandlerTest, ResponseObjectShapes) {
  RouteResult learned;  // no upstream model answered
  learned.served_by = "learned:lookup";
  // The token sum is kept in 32 bits: 4294967295 + 2 wraps to 1. JSON has no NaN, so the cost is
  // written as null.
  learned.usage = Usage{std::numeric_limits<uint32_t>::max(), 2, std::nan("")};
  json::value v = responses_body("resp_x", 5, learned, ResponsesEcho{});
  // With no upstream model set, the top-level model falls back to the gateway's name, while the
  // extension keeps what served the answer.
  EXPECT_EQ(v.at("model"), "zelphgw");
  EXPECT_EQ(v.at("created_at"), 5);
  EXPECT_EQ(write_json(v.at("output")), "[]");
  EXPECT_EQ(v.at("zelphgw").at("model"), "learned:lookup");
  EXPECT_EQ(v.at("zelphgw").at("cost_usd"), nullptr);
  EXPECT_EQ(v.at("zelphgw").at("cache"), nullptr);
  EXPECT_EQ(v.at("usage").at("total_tokens").to_number<uint64_t>(), 1u);  // 32-bit sum

  const json::array items = responses_output_items("resp_x", "text", {{"c1", "f", "{}"}, {"c2", "g", "not json"}});
  ASSERT_EQ(items.size(), 3u);
  // The index in a call's id counts calls, not items: the first call is items[1] but its id ends
  // in _0. Arguments pass as text, even when they are not JSON.
  EXPECT_EQ(items[0].at("id"), "msg_resp_x");
  EXPECT_EQ(items[1].at("id"), "fc_resp_x_0");
  EXPECT_EQ(items[2].at("id"), "fc_resp_x_1");
  EXPECT_EQ(items[2].at("arguments"), "not json");
}

// The answer written straight from the result is byte for byte the text of
// the values built from it, over every field the writers branch on.
TEST(ResponsesBodyText, SameBytesAsTheBuiltValues) {
  const double nan = std::nan("");
  std::vector<RouteResult> results;

  results.emplace_back();  // all defaults: no answer, no calls, no model

  RouteResult text;
  // Holds what a JSON string writer must treat apart: control characters, quotes, two-byte UTF-8
  // and a byte that is not valid UTF-8.
  text.answer = "Tab\t, quote \", line\n, bell \x07, \xc3\xa9t\xc3\xa9, bad \xff byte";
  text.model = "gpt-x";
  text.served_by = "fast-1";
  // 4000000000 + 400000000 passes 4294967295, so the 32-bit sum wraps to 105032704, and both
  // writers must wrap alike.
  text.usage = Usage{4000000000u, 400000000u, 0.000012345};
  text.confidence = ConfidenceReport{0.95, 1.0, true, true, true, json::parse(R"({"pass":true,"why":["a",1.5]})")};
  text.cache = CacheInfo{true, "semantic", 0.93125, 42};
  RouteExplanation& d = text.decision;
  d.target_tier = Tier::Reasoning;
  // A NaN cost in one candidate tests the null case inside a list; the very small costs need the
  // same number format from both writers.
  d.candidates = {{"a", Tier::Fast, 0.0001, "cheapest"}, {"b", Tier::Balanced, nan, "r\u00e9"}};
  d.rejected = {{"c", Tier::Reasoning, 1e-7, "too small"}};
  d.signals.matched_rule = "weather";
  d.signals.top_score = 0.5;
  d.signals.required_tags = {"eu", ""};
  d.reasons = {"one", "two \"quoted\""};
  text.attempts = {Attempt{"m1", AttemptOutcome::Ok, "fine", 12, Usage{1, 2, 0.25}}};
  text.cached_tokens = 4000000000u;
  text.reasoning_tokens = 7;
  results.push_back(text);

  // Copied from text, so the decision, attempts and confidence stay filled while the answer is
  // empty and the cache absent. The calls bring a line separator in a name, an escaped control
  // character in arguments, and an empty id and name.
  RouteResult calls = text;
  calls.answer = "";
  calls.tool_calls = {{"c1", "f", "{}"}, {"c2", "g\u2028", R"({"x":"\u0001"})"}, {"", "", "not json"}};
  calls.cache.reset();
  calls.usage.cost_usd = nan;
  results.push_back(calls);

  // Covers text and calls in one output, an empty model name, and the two flags that the earlier
  // results leave alone.
  RouteResult both = calls;
  both.answer = "also text";
  both.model.clear();
  both.served_by = "learned:lookup";
  both.abstained = true;
  both.clarification = true;
  results.push_back(both);

  // The defaults, and settings as a client sends them.
  ResponsesEcho sent;
  sent.instructions = "Be \"brief\".";
  sent.tools = json::parse(R"([{"type":"function","name":"f","parameters":{"type":"object"}}])");
  sent.tool_choice = json::parse(R"({"type":"function","name":"f"})");
  sent.parallel_tool_calls = false;
  sent.metadata = json::parse(R"({"k":"v"})");
  sent.temperature = json_f32_value(0.2f);
  sent.top_p = 1.0;
  // Two echoes, two ids and four results make sixteen comparisons. The second id holds a quote and
  // a backslash, so the item ids built from it must be escaped as well.
  for (const ResponsesEcho& echo : {ResponsesEcho{}, sent})
  for (const std::string_view id : {std::string_view("resp_x"), std::string_view("resp_\"q\\")}) {
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(responses_body_text(id, 1765000000, results[i], echo),
                write_json(responses_body(id, 1765000000, results[i], echo)))
          << "result " << i << " id " << id;
    }
  }
}

}  // namespace
}  // namespace zelph
