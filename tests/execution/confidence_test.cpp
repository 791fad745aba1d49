/*
 * Tests how an answer's confidence is scored, in two stages. The heuristic score, the grader's
 * prompt and the reading of its verdict are called directly with worked values. assess_confidence,
 * which joins them, then runs through a real Router and OpenAI client against a fake HTTP
 * upstream. There a test builds a router with make(), queues the upstream's reply, calls assess(),
 * and checks the report along with statistics, cooldown and log records. Whenever the grader gives
 * no verdict, the heuristic report must come back unchanged.
 */
#include "execution/confidence.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "providers/clients.hpp"
#include "router/router.hpp"
#include "support/driven_clock.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_awaitable.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::FakeUpstream;

// Over 20 bytes long and without a citation, so it triggers neither the short-answer penalty nor
// the citation bonus.
constexpr const char* kLongAnswer = "Revenue in 2024 was 5 million euros, up from 4 million.";

// The defaults describe a lookup without context, which gives a grounding of 0.35 and, with a
// plain long answer, a score of 0.4 + 0.5 * 0.35 = 0.575. Most expected scores below start from
// that number.
RouteExplanation explained(Intent intent = Intent::Lookup, uint64_t n_chunks = 0,
                           std::optional<double> top_score = std::nullopt) {
  RouteExplanation e;
  e.signals.intent = intent;
  e.signals.n_chunks = n_chunks;
  e.signals.top_score = top_score;
  return e;
}

RouteRequest ask(std::string question) {
  RouteRequest r;
  r.messages.push_back(ChatMessage::user(std::move(question)));
  return r;
}

// ---- the heuristic ----

TEST(ScoreConfidence, WorkedValues) {
  const Config config;
  const ConfidenceReport cited =
      score_confidence(config, explained(Intent::Lookup, 3, 0.9), "Revenue was 5 million [1] in 2024.", false);
  // The scores are sums and products of decimal fractions that a double cannot hold exactly, hence
  // a tolerance in place of equality.
  EXPECT_NEAR(cited.score, 0.95, 1e-12);
  EXPECT_DOUBLE_EQ(cited.grounding, 0.9);
  EXPECT_TRUE(cited.cited);

  const ConfidenceReport plain = score_confidence(config, explained(), kLongAnswer, false);
  EXPECT_NEAR(plain.score, 0.575, 1e-12);
  EXPECT_DOUBLE_EQ(plain.grounding, 0.35);
  EXPECT_FALSE(plain.cited || plain.hedged || plain.ambiguous || plain.verifier);

  const ConfidenceReport hedged = score_confidence(config, explained(), kLongAnswer, true);
  EXPECT_NEAR(hedged.score, 0.20125, 1e-12);
  EXPECT_TRUE(hedged.hedged);
}

TEST(ScoreConfidence, FactorsOfTheHeuristic) {
  const Config config;  // intents: reasoning maps to tier reasoning; tool_select is fast
  struct Case {
    const char* name;
    RouteExplanation decision;
    std::string answer;
    double score;
    double grounding;
    bool cited;
  };
  RouteExplanation ambiguous = explained();
  ambiguous.signals.ambiguous = true;
  // A reasoning intent asks for a higher tier than tool selection is given, which is what the
  // penalty needs. A lookup in the same phase goes unpenalised.
  RouteExplanation select_reasoning = explained(Intent::Reasoning);
  select_reasoning.signals.phase = Phase::ToolSelect;
  RouteExplanation select_lookup = explained(Intent::Lookup);
  select_lookup.signals.phase = Phase::ToolSelect;
  RouteExplanation after_reasoning = explained(Intent::Reasoning);
  after_reasoning.signals.phase = Phase::AfterToolResult;
  // Exactly at the limit: 20 bytes pass and 19 count as short. It also pads the citation cases so
  // that their length cannot affect the score.
  const std::string twenty(20, 'x');
  // A citation needs a digit right after the bracket and at least one context chunk. Short answers
  // are penalised for summaries and code, but not for lookup or chitchat, where a word can be a
  // full answer.
  const Case cases[] = {
      {"top score above 1 counts as 1", explained(Intent::Lookup, 1, 1.5), kLongAnswer, 0.9, 1.0, false},
      {"negative top score counts as 0", explained(Intent::Lookup, 1, -0.3), kLongAnswer, 0.4, 0.0, false},
      {"chunks without scores", explained(Intent::Lookup, 2), kLongAnswer, 0.7, 0.6, false},
      {"a bracket with several digits cites", explained(Intent::Lookup, 2), "see [12]" + twenty, 0.8, 0.6, true},
      {"a blank after the bracket does not", explained(Intent::Lookup, 2), "see [ 1]" + twenty, 0.7, 0.6, false},
      {"a letter after the bracket does not", explained(Intent::Lookup, 2), "see [a1]" + twenty, 0.7, 0.6, false},
      {"no citation without context", explained(), "see [1]" + twenty, 0.575, 0.35, false},
      {"ambiguous request", ambiguous, kLongAnswer, 0.345, 0.35, false},
      {"short summary", explained(Intent::Summarization), "  \u3000yes\t\n ", 0.4025, 0.35, false},
      {"short lookup answer is fine", explained(Intent::Lookup), "  yes  ", 0.575, 0.35, false},
      {"short chitchat answer is fine", explained(Intent::Chitchat), "yes", 0.575, 0.35, false},
      {"twenty bytes are not short", explained(Intent::Code), twenty, 0.575, 0.35, false},
      {"nineteen bytes are", explained(Intent::Code), twenty.substr(1), 0.4025, 0.35, false},
      {"tool selection above its tier", select_reasoning, kLongAnswer, 0.345, 0.35, false},
      {"tool selection within its tier", select_lookup, kLongAnswer, 0.575, 0.35, false},
      {"other phases are not penalised", after_reasoning, kLongAnswer, 0.575, 0.35, false},
  };
  for (const Case& c : cases) {
    const ConfidenceReport r = score_confidence(config, c.decision, c.answer, false);
    EXPECT_NEAR(r.score, c.score, 1e-12) << c.name;
    EXPECT_DOUBLE_EQ(r.grounding, c.grounding) << c.name;
    EXPECT_EQ(r.cited, c.cited) << c.name;
    EXPECT_EQ(r.ambiguous, c.decision.signals.ambiguous) << c.name;
  }

  // Every factor at once still lands within 0..1.
  RouteExplanation worst = select_reasoning;
  // The penalties multiply, so they can push the score towards 0 but not below it; here it ends
  // near 0.0507.
  worst.signals.ambiguous = true;
  const ConfidenceReport low = score_confidence(config, worst, "no", true);
  EXPECT_NEAR(low.score, 0.575 * 0.35 * 0.6 * 0.7 * 0.6, 1e-12);
}

// ---- the grader's prompt and verdict ----

TEST(GraderPrompt, QuotesQuestionContextAndAnswer) {
  RouteRequest req;
  req.messages = {ChatMessage::user("first"), ChatMessage::user("What was revenue?"),
                  ChatMessage{"tool", "tool output", {}, "call_1"}};
  req.context = {Chunk{"Revenue: 5", 0.9, "a.md"}, Chunk{"Costs: 3", std::nullopt, std::nullopt}};
  const std::string instruction =
      "Judge the answer. Reply with only a JSON object: {\"grounded\": 0-1 (claims supported by the context), "
      "\"complete\": 0-1 (fully addresses the question), \"needs_clarification\": true|false (the question was "
      "too vague to answer well), \"issue\": \"one short sentence or empty\"}";
  EXPECT_EQ(grader_prompt(req, "5 [1]"),
            "Question:\nWhat was revenue?\n\nRetrieved context:\n[1] Revenue: 5\n[2] Costs: 3\n"
            "Answer under review:\n5 [1]\n\n" +
                instruction);
  // An empty request still gives a complete prompt, with an empty question and (none) for the
  // context.
  EXPECT_EQ(grader_prompt(RouteRequest{}, "a"),
            "Question:\n\n\nRetrieved context:\n(none)\nAnswer under review:\na\n\n" + instruction);
}

// The verdict is the text from the first opening brace to the last closing one. Prose around it is
// therefore harmless, but two objects give one slice that is not valid JSON, and so no verdict.
TEST(ApplyVerdict, ReadsTheFirstObjectOfTheReply) {
  ConfidenceReport heuristic;
  heuristic.score = 0.5;
  heuristic.grounding = 0.35;
  heuristic.hedged = true;
  heuristic.cited = true;
  struct Case {
    const char* name;
    std::string reply;
    std::optional<double> score;  // none: the heuristic report unchanged, no verdict
    bool ambiguous = false;
  };
  // The blend is 0.6 * (0.4 * complete + 0.6 * grounded) + 0.4 * heuristic. With the heuristic at
  // 0.5, perfect marks give 0.6 + 0.2 = 0.8. Marks of 7 and -3 are clamped to 1 and 0, giving 0.36
  // + 0.2 = 0.56. A mark that is missing or not a number counts as 0.5.
  const Case cases[] = {
      {"prose around the object", "Sure: {\"grounded\": 1, \"complete\": 1} hope it helps", 0.8},
      {"integer and float", R"({"grounded": 0.2, "complete": 1})", 0.6 * (0.4 * 1 + 0.6 * 0.2) + 0.2},
      {"missing keys count 0.5", "{}", 0.3 + 0.4 * 0.5},
      {"a string number counts 0.5", R"({"grounded": "0.9", "complete": 0.5})", 0.5},
      {"values are clamped", R"({"grounded": 7, "complete": -3})", 0.6 * 0.6 + 0.2},
      {"needs clarification", R"({"grounded": 1, "complete": 1, "needs_clarification": true})", 0.8, true},
      {"only the literal true", R"({"grounded": 1, "complete": 1, "needs_clarification": "true"})", 0.8},
      {"braces reversed", "} then {", std::nullopt},
      {"no braces", "grounded: 1", std::nullopt},
      {"not JSON", R"({"grounded": 1,})", std::nullopt},
      {"two objects", R"({"grounded": 1} and {"complete": 1})", std::nullopt},
  };
  for (const Case& c : cases) {
    const ConfidenceReport r = apply_verdict(heuristic, c.reply);
    // A verdict changes the score and may set ambiguous. The heuristic's grounding and flags are
    // kept, even when the grader gave its own grounded mark.
    EXPECT_DOUBLE_EQ(r.grounding, 0.35) << c.name;
    EXPECT_TRUE(r.hedged && r.cited) << c.name;
    EXPECT_EQ(r.ambiguous, c.ambiguous) << c.name;
    if (!c.score) {
      EXPECT_DOUBLE_EQ(r.score, 0.5) << c.name;
      EXPECT_FALSE(r.verifier) << c.name;
      continue;
    }
    EXPECT_NEAR(r.score, *c.score, 1e-12) << c.name;
    ASSERT_TRUE(r.verifier) << c.name;
    // Reached only for replies with a verdict, so both braces exist and are in order. The whole
    // parsed object must be kept, not just the known keys.
    const size_t first = c.reply.find('{');
    EXPECT_EQ(*r.verifier, json::parse(c.reply.substr(first, c.reply.rfind('}') - first + 1))) << c.name;
  }
}

// ---- the grader call, against the fake upstream ----

using test::run;

// Builds a chat completion body in the OpenAI format. At the judge's prices the default usage
// costs (100 * 1.0 + 20 * 2.0) / 1e6 = 0.00014 dollars.
CannedResponse chat_reply(const std::string& content, int input_tokens = 100, int output_tokens = 20) {
  json::object message{{"role", "assistant"}, {"content", content}};
  json::object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
  json::object usage{{"prompt_tokens", input_tokens},
                     {"completion_tokens", output_tokens},
                     {"total_tokens", input_tokens + output_tokens}};
  json::object body{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"model", "j1"},
                    {"choices", json::array{std::move(choice)}},
                    {"usage", std::move(usage)}};
  return CannedResponse::json(200, json::serialize(body));
}

class AssessConfidenceTest : public ::testing::Test {
 protected:
  // The argument is a YAML flow mapping placed under routing.confidence. Each call returns a fresh
  // router without statistics or cooldowns, which is why the looping tests call it once per case.
  std::shared_ptr<Router> make(const std::string& confidence_yaml = "{verifier: judge, verifier_timeout_ms: 5000}") {
    auto c = parse_config(
        "providers:\n  p:\n    kind: openai\n"
        "models:\n"
        "  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
        "  - {name: judge, provider: p, model: j1, tier: fast, context_window: 8000, cost: {input: 1.0, output: 2.0}}\n"
        "routing:\n  confidence: " +
        confidence_yaml + "\n");
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    ProviderConfig pc;
    pc.kind = ProviderKind::OpenAi;
    // The client talks real HTTP to the fake upstream, so request encoding and the mapping of
    // status codes to errors are tested too.
    pc.base_url = fake.base_url() + "/v1";
    auto p = make_openai_provider(pc, false, ioc.get_executor());
    EXPECT_TRUE(p.ok());
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{{"p", *p}}, ioc.get_executor());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // The answer, decision and hedged flag are fixed, so the heuristic part is 0.575 in every test
  // and any other score must come from the grader.
  ConfidenceReport assess(Router& router, const RouteRequest& request, std::chrono::milliseconds budget = 10s) {
    auto call = [](Router& r, const RouteRequest& req, RouteExplanation d,
                   MonoTime deadline) -> asio::awaitable<ConfidenceReport> {
      co_return co_await assess_confidence(r, req, d, kLongAnswer, false, deadline);
    };
    // The deadline is an absolute time, so it has to be taken from the router's own clock. The
    // default budget of 10 s leaves room for the grader's full 5 s time-out.
    return driven.run(ioc, call(router, request, explained(), router.health().clock().now() + budget));
  }

  // The grader's time-out (5 s, long enough for a loaded machine to
  // answer it) passes on driven time when nothing answers.
  test::DrivenClock driven;
  asio::io_context ioc;
  FakeUpstream fake;
};

TEST_F(AssessConfidenceTest, GraderVerdictIsBlendedIntoTheHeuristic) {
  auto router = make();
  fake.push(chat_reply(R"(Verdict: {"grounded": 1, "complete": 1, "needs_clarification": true} -- done)"));
  const RouteRequest req = ask("What was revenue in 2024?");
  // The capture has to be in place before the call, as it is what collects the log records checked
  // later.
  log::ScopedCapture cap("trace");
  const ConfidenceReport r = assess(*router, req);
  // Perfect marks contribute 0.6 and the heuristic 0.4 * 0.575 = 0.23, together 0.83.
  EXPECT_NEAR(r.score, 0.6 + 0.4 * 0.575, 1e-12);
  EXPECT_TRUE(r.ambiguous);
  EXPECT_DOUBLE_EQ(r.grounding, 0.35);
  ASSERT_TRUE(r.verifier);
  EXPECT_EQ(*r.verifier, json::parse(R"({"grounded": 1, "complete": 1, "needs_clarification": true})"));

  const ModelStats stats = router->stats_snapshot()["judge"];
  EXPECT_EQ(stats.calls, 1u);
  EXPECT_EQ(stats.ok, 1u);
  EXPECT_NEAR(stats.total_cost_usd, (100 * 1.0 + 20 * 2.0) / 1e6, 1e-15);
  EXPECT_TRUE(cap.sink().find("verifier failed; using heuristic confidence").empty());

  // The grader sees its own system text and the prompt, with a 200-token limit.
  ASSERT_EQ(fake.request_count(), 1u);
  const json::value body = json::parse(fake.requests()[0].body);
  EXPECT_EQ(body.at("model"), "j1");
  const json::array& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("content"),
            "You are a strict grader for a retrieval-augmented assistant. Output JSON only.");
  // Building the expected text with grader_prompt() ties this test to the wiring only; the wording
  // is pinned by the GraderPrompt test.
  EXPECT_EQ(messages[1].at("content"), json::value(grader_prompt(req, kLongAnswer)));
  const json::object& o = body.as_object();
  // Either name of the token limit is accepted, so the test does not depend on which one the
  // client picks for this model.
  const json::value* limit = o.contains("max_completion_tokens") ? o.if_contains("max_completion_tokens")
                                                                 : o.if_contains("max_tokens");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->to_number<int64_t>(), 200);
  EXPECT_FALSE(o.contains("tools"));
}

// The statistics judge the call, not its content: the upstream answered properly, so the call is
// ok although no braces were found in the text.
TEST_F(AssessConfidenceTest, ReplyWithoutVerdictKeepsTheHeuristicButCountsAsOk) {
  auto router = make();
  fake.push(chat_reply("I cannot judge this."));
  const ConfidenceReport r = assess(*router, ask("q"));
  EXPECT_NEAR(r.score, 0.575, 1e-12);
  EXPECT_FALSE(r.verifier);
  EXPECT_EQ(router->stats_snapshot()["judge"].ok, 1u);
}

TEST_F(AssessConfidenceTest, GraderTimeOutCountsAnErrorAndATimeOutWithoutCooldown) {
  auto router = make();
  CannedResponse hang = chat_reply("{}");
  hang.end = CannedResponse::End::Hang;
  hang.chunks.clear();
  // The headers promise two bytes of body and no chunk delivers them, so the client keeps waiting
  // until the grader's time-out ends the call.
  hang.content_length = 2;
  fake.push(hang);
  log::ScopedCapture cap("trace");
  const ConfidenceReport r = assess(*router, ask("q"));
  EXPECT_NEAR(r.score, 0.575, 1e-12);
  EXPECT_FALSE(r.verifier);
  const ModelStats stats = router->stats_snapshot()["judge"];
  EXPECT_EQ(stats.calls, 1u);
  EXPECT_EQ(stats.errors, 1u);
  // One timed-out call raises both errors and timeouts, so the two counters overlap and must not
  // be added up.
  EXPECT_EQ(stats.timeouts, 1u);
  // Being slow as a grader does not take the model out of ordinary routing.
  EXPECT_FALSE(router->in_cooldown("judge"));
  const auto warnings = cap.sink().find("verifier exceeded verifier_timeout_ms; using heuristic confidence");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "zelphgw::router");
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].name, "verifier");
  // value_text() gives a string field with its quotes, hence the escaped ones here.
  EXPECT_EQ(warnings[0].fields[0].value_text(), "\"judge\"");
}

// A 503 is retryable and starts a cooldown for the judge; a 400 is an invalid request and does
// not. Both count as errors but not as time-outs, and both leave the heuristic score in place.
TEST_F(AssessConfidenceTest, ProviderErrorsFallBackAndOnlyRetryableOnesCoolDown) {
  struct Case {
    unsigned status;
    bool cools_down;
  };
  for (const Case c : {Case{503, true}, Case{400, false}}) {
    // A new router per status keeps the first case's cooldown and counters from leaking into the
    // second.
    auto router = make();
    fake.push(CannedResponse::json(c.status, R"({"error":{"message":"nope"}})"));
    log::ScopedCapture cap("trace");
    const ConfidenceReport r = assess(*router, ask("q"));
    EXPECT_NEAR(r.score, 0.575, 1e-12) << c.status;
    EXPECT_FALSE(r.verifier) << c.status;
    EXPECT_EQ(router->in_cooldown("judge"), c.cools_down) << c.status;
    const ModelStats stats = router->stats_snapshot()["judge"];
    EXPECT_EQ(stats.calls, 1u) << c.status;
    EXPECT_EQ(stats.errors, 1u) << c.status;
    EXPECT_EQ(stats.timeouts, 0u) << c.status;
    const auto warnings = cap.sink().find("verifier failed; using heuristic confidence");
    ASSERT_EQ(warnings.size(), 1u) << c.status;
    ASSERT_EQ(warnings[0].fields.size(), 2u);
    EXPECT_EQ(warnings[0].fields[1].name, "error");
    const std::string error = warnings[0].fields[1].value_text();
    // Only the beginning is compared, as the rest of the error text depends on the upstream's
    // message.
    EXPECT_EQ(error.rfind(c.cools_down ? "\"retryable provider error: 503" : "\"invalid request: 400", 0), 0u)
        << error;
  }
}

// Each case breaks one condition for asking the grader, and the skip must leave no trace: no
// request, no statistics and no log record. No reply is queued on the upstream, since none should
// be needed.
TEST_F(AssessConfidenceTest, GraderIsNotAskedWhenItsConditionsFail) {
  struct Case {
    const char* name;
    std::string confidence_yaml;
    bool cooldown;
    std::chrono::milliseconds budget;
  };
  // The score must be strictly below verify_below, so 0.575 against 0.575 does not ask. The last
  // two cases leave verify_below at its default, under which the earlier tests do ask at 0.575;
  // the cooldown or the short budget alone thus stops the call.
  const Case cases[] = {
      {"verify_below 0", "{verifier: judge, verify_below: 0}", false, 10s},
      {"score not below verify_below", "{verifier: judge, verify_below: 0.575}", false, 10s},
      {"confidence off", "{verifier: judge, enabled: false}", false, 10s},
      {"no verifier", "{}", false, 10s},
      {"verifier cooling down", "{verifier: judge}", true, 10s},
      {"under 200 ms left", "{verifier: judge}", false, 150ms},
  };
  for (const Case& c : cases) {
    auto router = make(c.confidence_yaml);
    if (c.cooldown) router->start_cooldown("judge");
    log::ScopedCapture cap("trace");
    const ConfidenceReport r = assess(*router, ask("q"), c.budget);
    EXPECT_NEAR(r.score, 0.575, 1e-12) << c.name;
    EXPECT_FALSE(r.verifier) << c.name;
    EXPECT_EQ(fake.request_count(), 0u) << c.name;
    // operator[] on the returned snapshot adds a zero entry if the judge has none, so this holds
    // whether or not the router lists it.
    EXPECT_EQ(router->stats_snapshot()["judge"].calls, 0u) << c.name;
    EXPECT_TRUE(cap.sink().records().empty()) << c.name;
  }
}

}  // namespace
}  // namespace zelph
