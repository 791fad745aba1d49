// The chat completions handler over a scripted provider: body rejections,
// conversion and budget before routing, the three roads with their answers
// and extension objects, route failures, and a client that goes away.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "router/router.hpp"
#include "server/answer_text.hpp"
#include "server/chat_completions.hpp"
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
using test::payload_of;
using test::post_json;
using test::run;
using test::ScriptedReply;
using test::ScriptedStream;

using Keys = std::vector<std::string>;
// Keys of a stream's opening chunk, in the order they are written; comparing vectors checks the
// order as well as the set. Later chunks carry no "zelphgw", and the finish and usage chunks are
// checked against their own shorter lists.
const Keys kChunkKeys = {"id", "object", "created", "model", "choices", "zelphgw"};


// Both arguments are spliced in as raw text. The question must need no JSON escaping, and rest
// must open with a comma, because it follows the closed messages array: body_of("hi",
// R"(,"stream":true)") gives {"messages":[{"role":"user","content":"hi"}],"stream":true}.
std::string body_of(const std::string& question, const std::string& rest = "") {
  return R"({"messages":[{"role":"user","content":")" + question + R"("}])" + rest + "}";
}
// Starts with a comma so that it can be passed as body_of's rest, with further members appended
// after it.
const std::string kTools = R"(,"tools":[{"type":"function","function":{"name":"lookup"}}])";

// Drives the handler as a coroutine on the fixture's ioc, without a socket. A test scripts the
// provider first, then sends a body through call, and for a streamed answer hands the response to
// events_of. The order matters: the upstream is asked during call, so a reply scripted later comes
// too late for it.
class ChatCompletionsTest : public test::ServerFixture {
 protected:
  // Runs the handler to its end and returns its response. For a streamed answer that is only the
  // start: status and headers are set, but the events are produced when events_of plays the
  // response.
  HttpResponse call(const std::shared_ptr<Router>& router, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req = post_json(std::move(body), std::move(headers));
    return run(ioc, chat_completions(router, req));
  }
  // Plays a streamed response into a sink that records each write as one piece, so tests can count
  // and compare single events. close_after makes the sink act as a client that leaves after that
  // many pieces; the default lets the stream run out. The checks here are EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  std::vector<std::string> events_of(HttpResponse& r, size_t close_after = SIZE_MAX) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    test::CapturingSink sink(ioc.get_executor(), close_after);
    play(r, sink);
    return sink.pieces;
  }
  // The error body's type, with its status checked against "code".
  static std::string error_type(const HttpResponse& r) {
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("error").at("code").as_int64(), r.status);
    return std::string(v.at("error").at("type").as_string());
  }
  static std::string error_message(const HttpResponse& r) {
    return std::string(json::parse(r.body).at("error").at("message").as_string());
  }
};

TEST_F(ChatCompletionsTest, BodyRejectionsAreJsonErrors) {
  auto router = make();
  struct Case {
    std::string content_type;
    std::string body;
    uint16_t status;
    std::string text_start;
    json::value param;
  };
  // The rows follow the order in which a body can fail: wrong content type (415), broken JSON
  // (400), JSON of the wrong shape (422). Only the last kind can name a member, so param is
  // "messages" both when it is absent and when it has the wrong type, and null otherwise.
  const Case cases[] = {
      {"text/plain", body_of("hi"), 415, "Expected request with `Content-Type: application/json`", nullptr},
      {"application/json", "{\"messages\":", 400, "Failed to parse the request body as JSON: ", nullptr},
      {"application/json", "{}", 422, "Failed to deserialize the JSON body into the target type: ", "messages"},
      {"application/json", R"({"messages":"hi"})", 422,
       "Failed to deserialize the JSON body into the target type: messages: ", "messages"},
  };
  for (const Case& c : cases) {
    HttpRequest req = post_json(c.body);
    // Overwrites the first header in place, so this relies on post_json putting the content type
    // first. Appending a second one would leave the JSON type standing in front of it.
    req.headers[0].second = c.content_type;
    HttpResponse r = run(ioc, chat_completions(router, req));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(error_type(r), "invalid_request_error");
    EXPECT_TRUE(error_message(r).starts_with(c.text_start)) << r.body;
    EXPECT_EQ(json::parse(r.body).at("error").at("param"), c.param) << r.body;
  }
  // A rejected body must cost nothing upstream, so the provider's call count stays at zero after
  // all the rows.
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(ChatCompletionsTest, CompleteAnswer) {
  auto router = make();
  // The two numbers are prompt and completion tokens. They come back below as the usage, with
  // their sum of 1500 as the total.
  provider->set_default("m-fast", ScriptedReply::text("The Seine.", {}, 1000, 500));
  HttpResponse r = call(router, body_of(test::kQuestion, R"(,"model":"auto")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  json::value v = json::parse(r.body);
  EXPECT_EQ(keys_of(v), (Keys{"id", "object", "created", "model", "choices", "usage", "zelphgw"}));
  EXPECT_TRUE(std::regex_match(std::string(v.at("id").as_string()), std::regex("chatcmpl-[0-9a-f]{32}")));
  EXPECT_EQ(v.at("object"), "chat.completion");
  EXPECT_EQ(v.at("created").to_number<int64_t>(), 1700000000);
  // Two names for one answer: the top-level model is the name the provider was called with,
  // "m-fast", while the extension's model is the configured entry that served it, "fast-1".
  EXPECT_EQ(v.at("model"), "m-fast");
  // Comparing the serialized text pins more than the values: the order of members, and that
  // refusal and logprobs are present as null rather than left out.
  EXPECT_EQ(write_json(v.at("choices")),
            R"([{"index":0,"message":{"role":"assistant","content":"The Seine.","refusal":null},"logprobs":null,"finish_reason":"stop"}])");
  EXPECT_EQ(write_json(v.at("usage")), R"({"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500})");
  const json::value& ext = v.at("zelphgw");
  EXPECT_EQ(keys_of(ext), kCompleteExt);
  EXPECT_EQ(ext.at("model"), "fast-1");
  EXPECT_EQ(ext.at("abstained"), false);
  EXPECT_EQ(ext.at("cache"), nullptr);
  EXPECT_GT(ext.at("cost_usd").as_double(), 0.0);
  EXPECT_EQ(ext.at("attempts").as_array().size(), 1u);
  EXPECT_EQ(ext.at("decision").at("target_tier"), "fast");

  // Every request has its own id.
  HttpResponse again = call(router, body_of(test::kQuestion));
  EXPECT_NE(json::parse(again.body).at("id"), v.at("id"));
}

// What the answering upstream gave beside its text reaches both complete
// answers: its logprobs the chat choice, its cached and reasoning token counts
// the Response's usage; the chat usage keeps its three keys.
TEST_F(ChatCompletionsTest, UpstreamFiguresReachTheCompleteAnswers) {
  auto router = make();
  ScriptedReply reply = ScriptedReply::text("The Seine.", {}, 1000, 500);
  // c refers into reply, so the figures set through it are part of the reply when it is handed to
  // set_default. They have to be set before that call.
  Completion& c = std::get<Completion>(reply.result);
  c.logprobs = json::parse(R"({"content":[{"token":"The","logprob":-0.25,"bytes":[84,104,101],"top_logprobs":[]}]})");
  c.cached_tokens = 768;
  c.reasoning_tokens = 64;
  provider->set_default("m-fast", reply);

  HttpResponse r = call(router, body_of(test::kQuestion));
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = json::parse(r.body);
  EXPECT_EQ(write_json(v.at("choices")),
            R"([{"index":0,"message":{"role":"assistant","content":"The Seine.","refusal":null},)"
            R"("logprobs":{"content":[{"token":"The","logprob":-0.25,"bytes":[84,104,101],"top_logprobs":[]}]},"finish_reason":"stop"}])");
  EXPECT_EQ(write_json(v.at("usage")), R"({"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500})");

  // The same question now goes through the other handler. The default reply is still in force
  // after the first request, so both answers are built from identical upstream figures and differ
  // only in how each format shows them.
  HttpRequest req = post_json(R"({"input":")" + std::string(test::kQuestion) + R"("})");
  req.target = req.path = "/v1/responses";
  HttpResponse resp = run(ioc, create_response(router, req));
  ASSERT_EQ(resp.status, 200) << resp.body;
  // The cached and reasoning counts are shares of the input and output, not additions to them: 768
  // is part of the 1000 and 64 part of the 500, and the total stays 1500.
  EXPECT_EQ(write_json(json::parse(resp.body).at("usage")),
            R"({"input_tokens":1000,"input_tokens_details":{"cached_tokens":768,"cache_write_tokens":0},"output_tokens":500,)"
            R"("output_tokens_details":{"reasoning_tokens":64},"total_tokens":1500})");
}

// Builds the object straight from hand-made results, without a router, to reach shapes that a
// scripted provider does not easily give.
TEST_F(ChatCompletionsTest, CompletionObjectShapes) {
  RouteResult learned;  // no upstream model answered
  learned.served_by = "learned:lookup";
  // The extremes are chosen for their conversions. The token sum is 4294967295 + 2, which wraps at
  // 32 bits to 1, and a cost that is not a number must become null, since JSON has no NaN.
  learned.usage = Usage{std::numeric_limits<uint32_t>::max(), 2, std::nan("")};
  json::value v = chat_completion_object("chatcmpl-x", 5, learned);
  // With no upstream model in the result, the top-level model falls back to the gateway's own
  // name, while served_by still reaches the extension.
  EXPECT_EQ(v.at("model"), "zelphgw");
  EXPECT_EQ(v.at("zelphgw").at("model"), "learned:lookup");
  EXPECT_EQ(v.at("zelphgw").at("cost_usd"), nullptr);
  EXPECT_EQ(v.at("zelphgw").at("cache"), nullptr);
  EXPECT_EQ(v.at("usage").at("total_tokens").to_number<uint64_t>(), 1u);  // 32-bit sum
  EXPECT_EQ(write_json(v.at("choices").at(0)),
            R"({"index":0,"message":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":"stop"})");

  // An upstream's refusal text and logprobs travel as they came.
  RouteResult said;
  said.refusal = "I can't help with that.";
  said.logprobs = json::parse(R"({"content":null,"refusal":[]})");
  EXPECT_EQ(write_json(chat_completion_object("chatcmpl-x", 5, said).at("choices").at(0)),
            R"({"index":0,"message":{"role":"assistant","content":"","refusal":"I can't help with that."},)"
            R"("logprobs":{"content":null,"refusal":[]},"finish_reason":"stop"})");

  RouteResult calls;
  // Tool calls alone turn an empty answer into null content and set finish_reason to "tool_calls".
  // Without calls, as in the results above, an empty answer stays an empty string. Each call's
  // index is its position in the list.
  calls.tool_calls = {{"c1", "f", "{}"}, {"c2", "g", R"({"x":1})"}};
  EXPECT_EQ(write_json(chat_completion_object("chatcmpl-x", 5, calls).at("choices").at(0)),
            R"({"index":0,"message":{"role":"assistant","content":null,"refusal":null,"tool_calls":[)"
            R"({"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
            R"({"index":1,"id":"c2","type":"function","function":{"name":"g","arguments":"{\"x\":1}"}}]},)"
            R"("logprobs":null,"finish_reason":"tool_calls"})");
  // Text beside tool calls is kept: null stands in only for an answer that is empty.
  calls.answer = "also text";
  EXPECT_EQ(chat_completion_object("chatcmpl-x", 5, calls).at("choices").at(0).at("message").at("content"),
            "also text");
}

// The answer written straight from the result is byte for byte the text of
// the values built from it, over every field the writers branch on.
TEST(ChatCompletionText, SameBytesAsTheBuiltValues) {
  // NaN and infinity go into several number fields below, because both writers must settle on the
  // same replacement for values that JSON cannot express.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<RouteResult> results;

  results.emplace_back();  // all defaults: empty answer, no model, no cache

  RouteResult full;
  // Mixes the cases a string writer has to tell apart: short escapes, a control character without
  // one, valid two-byte UTF-8, and a byte that is not UTF-8 at all. The direct writer has to treat
  // the last one just as the built values do.
  full.answer = "Tab\t, quote \", line\n, bell \x07, \xc3\xa9t\xc3\xa9, bad \xff byte";
  full.model = "gpt-x";
  full.served_by = "fast-1";
  // The token sum, 4400000000, passes 32 bits and wraps to 105032704, so the direct writer must
  // add in the same width as the object builder.
  full.usage = Usage{4000000000u, 400000000u, 0.000012345};
  full.abstained = true;
  full.clarification = true;
  full.confidence = ConfidenceReport{0.95, 1.0, true, true, true, json::parse(R"({"pass":true,"why":["a",1.5]})")};
  full.cache = CacheInfo{true, "semantic", 0.93125, 42};
  RouteExplanation& d = full.decision;
  d.target_tier = Tier::Reasoning;
  d.candidates = {{"a", Tier::Fast, 0.0001, "cheapest"}, {"b", Tier::Balanced, nan, "r\u00e9"}};
  d.rejected = {{"c", Tier::Reasoning, 1e-7, "too small"}};
  d.signals.matched_rule = "weather";
  d.signals.query_tokens = 12;
  d.signals.context_tokens = 3400;
  d.signals.history_tokens = 7;
  d.signals.total_input_tokens = 3419;
  // The largest 64-bit value, 18446744073709551615, has more digits than a double can hold and
  // does not fit a signed integer, so a writer that passed it through either would give different
  // bytes.
  d.signals.n_chunks = std::numeric_limits<uint64_t>::max();
  d.signals.top_score = 0.5;
  d.signals.weak_retrieval = true;
  d.signals.has_code = true;
  d.signals.required_tags = {"eu", ""};
  d.signals.ambiguous = true;
  d.reasons = {"one", "two \"quoted\""};
  d.abstain = true;
  d.clarify = true;
  full.attempts = {Attempt{"m1", AttemptOutcome::Ok, "fine", 12, Usage{1, 2, 0.25}},
                   Attempt{"m2", AttemptOutcome::Ok, "", 0, Usage{0, 0, inf}}};
  full.refusal = "no \"way\"\n";
  full.logprobs = json::parse(R"({"content":[{"token":"\u00e9","logprob":-1e-7,"bytes":[195,169]}]})");
  results.push_back(full);

  // Starts from the full result and flips its branches: no text but tool calls, an empty optional
  // in the cache entry, no verifier, no matched rule, and numbers that are not finite. What is
  // left untouched keeps its value from full.
  RouteResult calls = full;
  calls.answer = "";
  calls.tool_calls = {{"c1", "f", "{}"}, {"c2", "g\u2028", R"({"x":"\u0001"})"}};
  calls.cache = CacheInfo{true, "exact", std::nullopt, 0};
  calls.confidence.verifier.reset();
  calls.confidence.score = nan;
  calls.usage.cost_usd = nan;
  calls.decision.signals.matched_rule.reset();
  calls.decision.signals.top_score = inf;
  results.push_back(calls);

  // Covers the remaining combinations: text together with tool calls, no cache entry, and a top
  // score that is absent rather than infinite.
  RouteResult both = calls;
  both.answer = "also text";
  both.cache.reset();
  both.decision.signals.top_score.reset();
  results.push_back(both);

  for (size_t i = 0; i < results.size(); ++i) {
    // The id holds a quote, so it has to be escaped like any other string. The object builder
    // serves as the reference: a field added to one writer and not the other shows up here,
    // provided a result above sets it.
    EXPECT_EQ(chat_completion_text("chatcmpl-x\"y", 1765000000, results[i]),
              write_json(chat_completion_object("chatcmpl-x\"y", 1765000000, results[i])))
        << "result " << i;
  }
}

// A large answer's text is written on the blocking pool, a small one in
// place; the bytes are those of the writer called directly, for both
// answer objects, with text that escapes and with tool calls.
TEST(CompleteAnswerText, LargeAnswersAreWrittenOffTheCallersThreadWithTheSameBytes) {
  RouteResult small;
  small.answer = "quote \", tab \t, line\n";
  small.model = "gpt-x";
  small.served_by = "fast-1";
  RouteResult large = small;
  // The size is counted on the text before escaping. The loop stops at the first row that reaches
  // kLargeAnswerBytes, so the answer is at the limit or just past it, and the rows hold characters
  // that make the written text longer still.
  std::string large_text;
  while (large_text.size() < kLargeAnswerBytes) large_text += "row \"A\"\t\\ \u00e9\x01\n";
  large.answer = std::move(large_text);
  RouteResult large_calls = small;
  // The answer text stays short here and the bulk sits in a tool call's arguments. This result
  // must still go to the pool, so the arguments have to count towards the size.
  large_calls.tool_calls = {{"c1", "f", "{\"x\":\"" + std::string(kLargeAnswerBytes, 'y') + "\"}"}};

  using Writer = std::string (*)(std::string_view, uint64_t, const RouteResult&);
  // Both writers are brought to one signature so the same cases run over each. The lambda captures
  // nothing, which lets it convert to the plain function pointer, and it fills in the extra echo
  // argument with an empty one.
  const struct {
    const char* name;
    Writer writer;
  } writers[] = {{"chat", &chat_completion_text},
                 {"responses", [](std::string_view id, uint64_t created, const RouteResult& r) {
                    return responses_body_text(id, created, r, ResponsesEcho{});
                  }}};
  const struct {
    const char* name;
    const RouteResult* result;
    bool off_thread;
  } cases[] = {{"small", &small, false}, {"large answer", &large, true}, {"large arguments", &large_calls, true}};

  boost::asio::io_context ioc;
  for (const auto& w : writers) {
    for (const auto& c : cases) {
      const std::string inline_text = w.writer("id-\"1", 1765000000, *c.result);
      std::thread::id written_on;
      // Records the thread that does the writing. written_on is captured by reference and read
      // only after run has returned, by which time the coroutine has finished and the write is
      // done.
      auto write = [&written_on, writer = w.writer](const RouteResult& r) {
        written_on = std::this_thread::get_id();
        return writer("id-\"1", 1765000000, r);
      };
      const std::string text = run(ioc, complete_answer_text(*c.result, write));
      // A plain truth check keeps a mismatch from printing two texts of this size. It also proves
      // that the writer ran at all, which the thread check needs: an id that was never set would
      // differ from this thread's too.
      EXPECT_TRUE(text == inline_text) << w.name << ", " << c.name;
      EXPECT_EQ(written_on != std::this_thread::get_id(), c.off_thread) << w.name << ", " << c.name;
    }
  }
}

TEST_F(ChatCompletionsTest, RouteFailureTable) {
  struct Case {
    RouteFailureRoad road;
    const char* message;
    uint16_t status;
    const char* type;
    bool retryable;  // no "x-should-retry: false"
  };
  // With no class attached, the message's opening words decide the type, and case counts: "No
  // model satisfies" is not recognised and becomes an upstream error. The road decides only the
  // status of a routing error, 422 on the complete road and 502 on the two others. The last row is
  // a routing error that may still be retried.
  const Case cases[] = {
      {RouteFailureRoad::Complete, "no model satisfies the constraints: x", 422, "routing_error", false},
      {RouteFailureRoad::Complete, "unknown prompt 'p'; known: []", 422, "routing_error", false},
      {RouteFailureRoad::Complete, "No model satisfies", 502, "upstream_error", true},
      {RouteFailureRoad::Complete, "all candidates failed: [...]", 502, "upstream_error", true},
      // The same failure has the same type on every road.
      {RouteFailureRoad::FinishedEvents, "no model satisfies the constraints: x", 502, "routing_error", false},
      {RouteFailureRoad::FinishedEvents, "all candidates failed: [...]", 502, "upstream_error", true},
      {RouteFailureRoad::Stream, "no model satisfies the constraints: x", 502, "routing_error", false},
      {RouteFailureRoad::Stream, "unknown prompt 'p'; known: []", 502, "routing_error", false},
      {RouteFailureRoad::Stream, "all candidates failed: [...]", 502, "upstream_error", true},
      {RouteFailureRoad::Stream, "policy abstained: weak retrieval", 502, "routing_error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HttpResponse r = route_failure_response(c.road, c.message);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_type(r), c.type);
    EXPECT_EQ(error_message(r), c.message);
    // A retryable failure carries no x-should-retry header at all; the header is sent only to say
    // "false".
    EXPECT_EQ(r.header("x-should-retry"), c.retryable ? std::nullopt : std::optional<std::string>("false"));
    EXPECT_EQ(r.header("retry-after"), std::nullopt);
  }
}

TEST_F(ChatCompletionsTest, AClassedFailureReadsTheSameOnEveryRoad) {
  using Kind = FailureClass::Kind;
  struct Case {
    FailureClass failure;
    uint16_t status;
    const char* type;
    const char* message;
    std::optional<std::string> retry_after;
    std::optional<std::string> should_retry;
  };
  // The class settles the status and type, and its own message replaces the error's text unless it
  // is empty, in which case "all candidates failed: [...]" is shown. The third field is the wait
  // in seconds, sent as retry-after: 7 becomes "7", and with none the header is left out.
  const Case cases[] = {
      {{Kind::InvalidRequest, "bad temperature", std::nullopt}, 400, "invalid_request_error", "bad temperature",
       std::nullopt, "false"},
      {{Kind::CredentialsRefused, "", std::nullopt}, 502, "upstream_error", "all candidates failed: [...]",
       std::nullopt, "false"},
      {{Kind::RateLimited, "", 7}, 429, "rate_limit_error", "all candidates failed: [...]", "7", std::nullopt},
      // No wait named upstream, none invented.
      {{Kind::RateLimited, "", std::nullopt}, 429, "rate_limit_error", "all candidates failed: [...]", std::nullopt,
       std::nullopt},
      {{Kind::Unavailable, "", 12}, 503, "routing_error", "all candidates failed: [...]", "12", std::nullopt},
      // The gateway's own shortage: said plainly, worth a retry soon.
      {{Kind::Overloaded, "server short of resources for upstream connections; retry shortly", 1}, 503, "overloaded",
       "server short of resources for upstream connections; retry shortly", "1", std::nullopt},
  };
  // Every class is tried on every road with the same expectations. Unlike a failure judged by its
  // message, a classed one keeps its status when streamed, so a bad request is 400 there too.
  for (RouteFailureRoad road : {RouteFailureRoad::Complete, RouteFailureRoad::FinishedEvents, RouteFailureRoad::Stream}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      HttpResponse r = route_failure_response(road, Error("all candidates failed: [...]").with_class(c.failure));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(error_type(r), c.type);
      EXPECT_EQ(error_message(r), c.message);
      EXPECT_EQ(r.header("retry-after"), c.retry_after);
      EXPECT_EQ(r.header("x-should-retry"), c.should_retry);
    }
  }
  // Without a class the message decides, as before.
  EXPECT_EQ(route_failure_response(RouteFailureRoad::Complete, Error("no model satisfies the constraints: x")).status,
            422);
}

TEST_F(ChatCompletionsTest, CompleteRoadFailures) {
  auto router = make();
  // A forced model that is not configured leaves no candidate.
  HttpResponse none = call(router, body_of(test::kQuestion, R"(,"model":"nope")"));
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(error_type(none), "routing_error");
  EXPECT_TRUE(error_message(none).starts_with("no model satisfies the constraints: ")) << none.body;

  // All three models must refuse, or the router could fall back to one that still answers and the
  // request would succeed.
  for (const char* m : {"m-fast", "m-bal", "m-big"}) {
    provider->set_default(m, ScriptedReply::error(ProviderError::Kind::Rejected, "no"));
  }
  HttpResponse failed = call(router, body_of(test::kQuestion));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(error_type(failed), "upstream_error");
  EXPECT_TRUE(error_message(failed).starts_with("all candidates failed: ")) << failed.body;
}

// A client's value that decides the route is quoted briefly in the answer
// that refuses it, on the complete and the streamed road: a 1 MiB model, a
// 60 KB tag list (one tag, and thousands of short ones) and a 60 KB prompt
// name are answered in a few KiB.
TEST_F(ChatCompletionsTest, AHugeModelTagOrPromptIsQuotedBriefly) {
  auto router = make();
  const std::string huge_model(1 << 20, 'm');
  std::string many_tags;
  // Makes "t0,t1,t2,..." until the list reaches 60000 bytes: many short tags, so cutting each tag
  // alone would not shorten the message. The list itself has to be cut.
  for (int i = 0; many_tags.size() < 60000; ++i) many_tags += "t" + std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string quoted;  // the head the message quotes
  } cases[] = {
      {"model", R"(,"model":")" + huge_model + "\"", {}, std::string(100, 'm') + "\xE2\x80\xA6\\\\\\\" (1048576 bytes)"},
      {"one tag", "", {{"x-zelph-tags", std::string(60000, 'g')}}, "(60000 bytes)"},
      {"many tags", "", {{"x-zelph-tags", many_tags}}, "items)"},
      {"prompt", "", {{"x-zelph-prompt", std::string(60000, 'p')}}, "unknown prompt \\\"" + std::string(100, 'p')},
  };
  for (const Case& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ""));
      HttpResponse r = call(router, body_of(test::kQuestion, c.extra + (stream ? R"(,"stream":true)" : "")), c.headers);
      // The cause is the same on both roads and only the status differs: 422 for a complete
      // answer, 502 for a streamed one.
      EXPECT_EQ(r.status, stream ? 502 : 422) << r.body.substr(0, 500);
      EXPECT_LT(r.body.size(), 4096u) << r.body.substr(0, 500);
      EXPECT_NE(r.body.find(c.quoted), std::string::npos) << r.body.substr(0, 1000);
    }
  }
}

TEST_F(ChatCompletionsTest, ConversionAndBudgetComeBeforeRouting) {
  // An empty mapping is enough to switch the budgets on, with the default rate and burst that the
  // refusal below spells out.
  auto router = make("server:\n  per_user: {}\n");
  provider->set_default("m-fast", ScriptedReply::text("ok"));
  const std::vector<std::pair<std::string, std::string>> alice = {{"x-zelph-user", "alice"}};
  // Refused by the conversion: no token is taken.
  HttpResponse refused = call(router, R"({"messages":[]})", alice);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_message(refused), "messages must not be empty");
  // The same body is refused again: the client must not retry it.
  EXPECT_EQ(refused.header("x-should-retry"), "false");
  // Twenty accepted requests use up the burst exactly. Had the refused body above taken a token,
  // the last of these would already get 429.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call(router, body_of(test::kQuestion), alice).status, 200) << i;
  // Taken after the accepted requests, so the comparison at the end shows that neither the limited
  // request nor the second bad body reached a model.
  const size_t routed = provider->calls();

  HttpResponse limited = call(router, body_of(test::kQuestion), alice);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_type(limited), "rate_limit_error");
  EXPECT_EQ(error_message(limited), "rate limit: 60 requests/minute per user (burst 20)");
  // Sixty a minute is one token each second, so the wait named is one second. Since waiting helps,
  // no x-should-retry header is sent, unlike for the empty messages above.
  EXPECT_EQ(limited.header("retry-after"), "1");
  EXPECT_EQ(limited.header("x-should-retry"), std::nullopt);
  // Over budget, a bad body still gets its 400 first.
  EXPECT_EQ(call(router, R"({"messages":[]})", alice).status, 400);
  EXPECT_EQ(provider->calls(), routed);
}

// Budgets that refuse anonymous requests: sent again, the same request is
// refused again, so the answer says not to retry and names no wait.
TEST_F(ChatCompletionsTest, AnAnonymousRequestIsRefusedForGood) {
  auto router = make("server:\n  per_user: {anonymous: reject}\n");
  provider->set_default("m-fast", ScriptedReply::text("ok"));
  HttpResponse refused = call(router, body_of(test::kQuestion));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_type(refused), "rate_limit_error");
  EXPECT_EQ(error_message(refused), "per-user budgets are on: send X-Zelph-User");
  EXPECT_EQ(refused.header("x-should-retry"), "false");
  EXPECT_EQ(refused.header("retry-after"), std::nullopt);
  EXPECT_EQ(provider->calls(), 0u);
  // The same body with a user named is accepted, so the refusal came from the missing header and
  // not from the request itself.
  EXPECT_EQ(call(router, body_of(test::kQuestion), {{"x-zelph-user", "alice"}}).status, 200);
}

TEST_F(ChatCompletionsTest, StreamRoadSendsTheLiveEventsExactly) {
  auto router = make();
  // The stop reason is chosen to differ from the usual one: MaxTokens has to arrive as "length" in
  // the finish chunk. The two texts must stay two chunks, which with the role, the finish and the
  // end marker makes five pieces.
  provider->push_stream("m-fast", ScriptedStream::text({"The Seine ", "flows."}, 1000, 500, StopReason::MaxTokens));
  HttpResponse r = call(router, body_of(test::kQuestion, R"(,"stream":true)"));
  auto pieces = events_of(r);
  ASSERT_EQ(pieces.size(), 5u);

  json::value role = json::parse(payload_of(pieces[0]));
  EXPECT_EQ(keys_of(role), kChunkKeys);
  EXPECT_EQ(write_json(role.at("choices")),
            R"([{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}])");
  EXPECT_EQ(keys_of(role.at("zelphgw")), (Keys{"model", "decision", "attempts", "cache"}));
  EXPECT_EQ(role.at("zelphgw").at("model"), "fast-1");
  EXPECT_EQ(role.at("zelphgw").at("cache"), nullptr);

  // The head is built with the id of the role chunk, so the exact comparisons below also prove
  // that the later chunks repeat that id, the time and the model, and carry no extension object.
  // Usage was not asked for separately here, so it rides in the finish chunk.
  const std::string head = R"(data: {"id":)" + write_json(role.at("id")) +
                           R"(,"object":"chat.completion.chunk","created":1700000000,"model":"m-fast","choices":[{"index":0,"delta":)";
  EXPECT_EQ(pieces[1], head + R"({"content":"The Seine "},"finish_reason":null}]})" + "\n\n");
  EXPECT_EQ(pieces[2], head + R"({"content":"flows."},"finish_reason":null}]})" + "\n\n");
  EXPECT_EQ(pieces[3], head + R"({},"finish_reason":"length"}],)"
                                R"("usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})"
                                "\n\n");
  EXPECT_EQ(pieces[4], "data: [DONE]\n\n");

  // Asked for, the usage comes in a chunk of its own after the finish chunk.
  provider->push_stream("m-fast", ScriptedStream::text({"Paris."}, 10, 4));
  HttpResponse asked = call(router, body_of(test::kQuestion, R"(,"stream":true,"stream_options":{"include_usage":true})"));
  auto own = events_of(asked);
  // Still five pieces, though only one text was sent: role, text, finish, usage, end marker. The
  // finish chunk gives up its usage member, and the usage chunk has empty choices.
  ASSERT_EQ(own.size(), 5u);
  const json::value finish = json::parse(payload_of(own[2]));
  EXPECT_EQ(keys_of(finish), (Keys{"id", "object", "created", "model", "choices"}));
  EXPECT_EQ(finish.at("choices").at(0).at("finish_reason"), "stop");
  const json::value usage = json::parse(payload_of(own[3]));
  EXPECT_EQ(keys_of(usage), (Keys{"id", "object", "created", "model", "choices", "usage"}));
  EXPECT_EQ(usage.at("id"), finish.at("id"));
  EXPECT_EQ(write_json(usage.at("choices")), "[]");
  EXPECT_EQ(usage.at("usage").at("total_tokens"), 14);
  EXPECT_EQ(own[4], "data: [DONE]\n\n");
}

TEST_F(ChatCompletionsTest, StreamedWithToolsNeverClarifies) {
  // The vague question would be clarified without tools; with tools it streams.
  auto router = make("", kClarifyRouting);
  // No stream is scripted yet, so this request must fail, and the message tells which road it
  // took: a failed clarification would begin with "could not produce a clarifying question".
  HttpResponse failed = call(router, body_of(kVague, kTools + R"(,"stream":true)"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(error_type(failed), "upstream_error");
  EXPECT_TRUE(error_message(failed).starts_with("all candidates failed: ")) << failed.body;

  provider->push_stream("m-fast", ScriptedStream::text({"ok"}));
  HttpResponse r = call(router, body_of(kVague, kTools + R"(,"stream":true)"));
  auto pieces = events_of(r);
  // Role, one text, finish and the end marker. The extension's keys are those of the live road,
  // with "cache" where finished events have "cost_usd".
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(keys_of(json::parse(payload_of(pieces[0])).at("zelphgw")), (Keys{"model", "decision", "attempts", "cache"}));
}

TEST_F(ChatCompletionsTest, StreamedClarifyingQuestionIsSentAsFinishedEvents) {
  auto router = make("", kClarifyRouting);
  // Every model gets the same complete reply, so the test does not depend on which one is asked to
  // write the question. No stream is scripted, since the question is fetched whole and only then
  // sent as events.
  for (const char* m : {"m-fast", "m-bal", "m-big"}) {
    provider->set_default(m, ScriptedReply::text("Which one do you mean?", {}, 20, 6));
  }
  HttpResponse r = call(router, body_of(kVague, R"(,"stream":true)"));
  auto pieces = events_of(r);
  ASSERT_EQ(pieces.size(), 5u);
  json::value role = json::parse(payload_of(pieces[0]));
  EXPECT_EQ(keys_of(role), kChunkKeys);
  const json::value& ext = role.at("zelphgw");
  // The question is already finished when its first event goes out, so its cost is known and
  // stands in the opening chunk. The usage also gets a chunk of its own here, although the request
  // did not ask for it.
  EXPECT_EQ(keys_of(ext), (Keys{"model", "decision", "attempts", "cost_usd"}));
  EXPECT_EQ(ext.at("decision").at("clarify"), true);
  EXPECT_EQ(json::parse(payload_of(pieces[1])).at("choices").at(0).at("delta").at("content"),
            "Which one do you mean?");
  EXPECT_EQ(json::parse(payload_of(pieces[2])).at("choices").at(0).at("finish_reason"), "stop");
  const json::value usage = json::parse(payload_of(pieces[3]));
  EXPECT_EQ(usage.at("id"), role.at("id"));
  EXPECT_EQ(usage.at("created"), role.at("created"));
  EXPECT_EQ(usage.at("model"), role.at("model"));
  EXPECT_EQ(write_json(usage.at("choices")), "[]");
  EXPECT_EQ(write_json(usage.at("usage")), R"({"prompt_tokens":20,"completion_tokens":6,"total_tokens":26})");
  EXPECT_EQ(pieces[4], "data: [DONE]\n\n");
  EXPECT_EQ(provider->live_streams(), 0u);
}

TEST_F(ChatCompletionsTest, ClarifyingRoadFailuresAreTypedAsOnTheOtherRoads) {
  auto router = make("", kClarifyRouting);
  struct Case {
    std::string body;
    std::string message_start;
    const char* type;
    std::optional<std::string> should_retry;
  };
  // Nothing is scripted for the first row, so the attempt to write the question fails upstream and
  // may be retried. In the second, the forced model leaves no candidate, which sending the same
  // request again cannot change, hence "false".
  const Case cases[] = {
      // Nothing answers the clarifying question.
      {body_of(kVague, R"(,"stream":true)"), "could not produce a clarifying question: ", "upstream_error",
       std::nullopt},
      // No candidate at all: 422 on the complete road, 502 here, the same type.
      {body_of(kVague, R"(,"stream":true,"model":"nope")"), "no model satisfies the constraints: ", "routing_error",
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse r = call(router, c.body);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_type(r), c.type);
    EXPECT_TRUE(error_message(r).starts_with(c.message_start)) << r.body;
    EXPECT_EQ(r.header("x-should-retry"), c.should_retry);
  }
}

TEST_F(ChatCompletionsTest, AClientGoneDropsTheRouteStream) {
  auto router = make();
  ScriptedStream stream;
  // One piece of text comes at once, and then the stream stays open without ending. Nothing more
  // arrives from upstream, so the producer can end only by noticing that its client has gone.
  stream.items.emplace_back(0ms, StreamEvent(TextDelta{"The"}));
  stream.hang = true;
  provider->push_stream("m-fast", std::move(stream));
  HttpResponse r = call(router, body_of(test::kQuestion, R"(,"stream":true)"));
  // The upstream stream is open as soon as the handler returns, before any event is played. This
  // count is the baseline for the zero at the end.
  EXPECT_EQ(provider->live_streams(), 1u);
  // The client leaves once the first text chunk is written, while the
  // upstream stream is still open and silent.
  auto pieces = events_of(r, 2);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(json::parse(payload_of(pieces[1])).at("choices").at(0).at("delta").at("content"), "The");
  // Dropped by the producer itself, while the answer still exists.
  EXPECT_EQ(provider->live_streams(), 0u);
}

}  // namespace
}  // namespace zelph
