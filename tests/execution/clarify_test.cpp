/*
 * Tests ask_clarifying_question, which goes through the candidate models of a routing decision and
 * returns the first usable clarifying question. A real Router is built from a small YAML config,
 * with a scripted in-process provider behind it that records the requests it gets. A test scripts
 * the models by name, calls the fixture's clarify(), then checks the result, the recorded calls
 * and the router's statistics. Two kinds of time are at work: the ManualClock shared by router and
 * provider gives latencies and budgets, while the DrivenClock lets timer waits pass.
 */
#include "execution/clarify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "providers/provider.hpp"
#include "router/router.hpp"
#include "support/driven_clock.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the scripted provider does for one model.
struct Script {
  std::string text = "Which region do you mean?";
  std::optional<ProviderError> error;
  bool hang = false;                   // never answers
  std::chrono::milliseconds spend{0};  // moves the manual clock before answering
  // With cheap's prices of 1.0 and 4.0 per million tokens, these defaults cost (40 * 1.0 + 10 *
  // 4.0) / 1e6 = 0.00008 dollars.
  uint32_t input_tokens = 40;
  uint32_t output_tokens = 10;
};

// An in-process provider that answers by model name and records each call.
class ClarifyProvider final : public Provider {
 public:
  explicit ClarifyProvider(ManualClock& clock) : clock_(clock) {}

  asio::awaitable<ProviderResult<Completion>> chat(const ModelConfig& model, const ModelRequest& request) override {
    // Recorded before the call can fail or hang, so calls also holds the attempts that gave no
    // answer.
    calls.emplace_back(model.name, request);
    // operator[] adds a default Script for a model that no test has scripted, so such a model
    // answers with the default question. The copy keeps this call's script fixed across the wait
    // below.
    const Script s = scripts[model.name];
    if (s.hang) {
      Timer timer(co_await asio::this_coro::executor);
      // Far longer than big's time-out of 1 s, so the router gives up before this wait ends.
      timer.expires_after(60s);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Moving the shared clock is what makes a call seem to last: a spend of 30 ms shows up as
    // latency_ms 30 in the attempt.
    clock_.advance(s.spend);
    if (s.error) co_return *s.error;
    Completion c;
    c.text = s.text;
    // Every scripted answer carries a tool call, so that a test can check that a clarification
    // comes back without it.
    c.tool_calls = {ToolCall{"call_x", "lookup", "{}"}};
    c.input_tokens = s.input_tokens;
    c.output_tokens = s.output_tokens;
    c.stop = StopReason::EndTurn;
    co_return c;
  }
  asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream(const ModelConfig&,
                                                                          const ModelRequest&) override {
    // Clarifying goes through chat(); a call that came here instead would show up as a failed
    // attempt.
    co_return ProviderError(ProviderError::Kind::Invalid, "not scripted");
  }

  std::map<std::string, Script> scripts;
  std::vector<std::pair<std::string, ModelRequest>> calls;

 private:
  ManualClock& clock_;
};

Candidate candidate(std::string name, Tier tier, double cost) { return Candidate{std::move(name), tier, cost, ""}; }

// Sets both the decision to clarify and the ambiguity signal. The candidates stay in the order
// given, which matters when their sort keys tie.
RouteExplanation decision_of(std::vector<Candidate> candidates) {
  RouteExplanation d;
  d.candidates = std::move(candidates);
  d.clarify = true;
  d.signals.ambiguous = true;
  return d;
}

RouteRequest clarify_ask(std::string question) {
  RouteRequest r;
  r.messages.push_back(ChatMessage::user(std::move(question)));
  return r;
}

// A failure that is not of the retryable kind, for tests that need a candidate to fail so that the
// loop moves on.
const ProviderError kInvalid(ProviderError::Kind::Invalid, "no");

// The config gives each test its kind of model: cheap has prices, mid and big have none, big times
// out after 1 s, and orphan belongs to provider q, which is configured but absent from the
// provider map.
class ClarifyTest : public ::testing::Test {
 protected:
  ClarifyTest() : provider(std::make_shared<ClarifyProvider>(clock)) {
    auto c = parse_config(
        "providers:\n  p:\n    kind: openai\n  q:\n    kind: openai\n"
        "models:\n"
        "  - {name: cheap, provider: p, model: up-cheap, tier: fast, context_window: 8000, "
        "cost: {input: 1.0, output: 4.0}}\n"
        "  - {name: mid, provider: p, model: up-mid, tier: balanced, context_window: 8000}\n"
        "  - {name: big, provider: p, model: up-big, tier: reasoning, context_window: 8000, timeout_secs: 1}\n"
        "  - {name: orphan, provider: q, model: up-orphan, tier: fast, context_window: 8000}\n");
    // gtest's ASSERT_ macros cannot be used in a constructor, hence the EXPECT_ checks here.
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    RouterOptions options;
    // The router must read the same clock that the provider advances, or scripted spends would
    // change neither latencies nor remaining budgets.
    options.clock = &clock;
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor(), options);
    EXPECT_TRUE(r.ok());
    router = std::move(r).value();
  }

  Result<RouteResult> clarify(const RouteRequest& request, const RouteExplanation& decision) {
    // A spawned coroutine's result must be default-constructible.
    auto call = [](Router& r, const RouteRequest& req,
                   const RouteExplanation& d) -> asio::awaitable<std::optional<Result<RouteResult>>> {
      // The lambda captures nothing, so the coroutine does not depend on the lambda object. Its
      // reference parameters name the router and clarify()'s own arguments, which live until run()
      // has returned the result.
      co_return co_await ask_clarifying_question(r, req, d);
    };
    // The provider's waits and the models' time-outs pass in no real time.
    return *driven.run(ioc, call(*router, request, decision));
  }
  // Model names in call order, including calls that failed. Skipped candidates do not appear, as
  // they never reach the provider.
  std::vector<std::string> called() const {
    std::vector<std::string> names;
    for (const auto& c : provider->calls) names.push_back(c.first);
    return names;
  }

  // Members are destroyed in reverse order, so the router and provider pointers go before the
  // clock and the io_context they were built on. Keep the router last and the clock ahead of the
  // provider.
  test::DrivenClock driven;
  asio::io_context ioc;
  ManualClock clock;
  std::shared_ptr<ClarifyProvider> provider;
  std::shared_ptr<Router> router;
};

// The sort keys are the cost in whole nano-dollars, then the tier, then the place in the
// decision's list.
TEST_F(ClarifyTest, CandidatesAreAskedCheapestFirstThenByTier) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::vector<std::string> order;
  };
  // In nano-dollars, the first case has 0.4 and 0.1, both counted as 0, so the tier decides. The
  // second has 500000000, 2 and 1, so big goes first despite its higher tier. In the last, NaN
  // counts as 0, while infinity and 1e300 reach the same upper limit and keep their listed order.
  const Case cases[] = {
      {"costs under a nano-dollar are equal, lower tier first",
       {candidate("big", Tier::Reasoning, 0.0000000004), candidate("cheap", Tier::Fast, 0.0000000001)},
       {"cheap", "big"}},
      {"cost before tier",
       {candidate("mid", Tier::Balanced, 0.5), candidate("cheap", Tier::Fast, 2e-9),
        candidate("big", Tier::Reasoning, 1e-9)},
       {"big", "cheap", "mid"}},
      {"equal keys keep the analysis' order",
       {candidate("mid", Tier::Fast, 0.0), candidate("cheap", Tier::Fast, 0.0)},
       {"mid", "cheap"}},
      {"NaN costs nothing, huge costs saturate to equals",
       {candidate("mid", Tier::Fast, inf), candidate("big", Tier::Fast, nan), candidate("cheap", Tier::Fast, 1e300)},
       {"big", "mid", "cheap"}},
  };
  for (const Case& c : cases) {
    provider->calls.clear();
    // With all three models failing, the loop has to visit every candidate, which makes the whole
    // order visible in the recorded calls.
    for (const char* m : {"cheap", "mid", "big"}) provider->scripts[m].error = kInvalid;
    auto r = clarify(clarify_ask("revenue?"), decision_of(c.candidates));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(called(), c.order) << c.name;
  }
  // Failed calls are listed in the error and counted nowhere else.
  provider->scripts["big"].error = ProviderError(ProviderError::Kind::Retryable, "busy \"now\"");
  auto r = clarify(clarify_ask("revenue?"),
                   decision_of({candidate("cheap", Tier::Fast, 0.1), candidate("big", Tier::Fast, 0.2)}));
  ASSERT_FALSE(r.ok());
  // Each attempt is written out with its fields, and quotes inside a detail are escaped. Latency
  // is 0 because the scripts spend no time.
  EXPECT_EQ(r.error().message(),
            "could not produce a clarifying question: ["
            "Attempt { model: \"cheap\", outcome: Error, detail: \"invalid request: no\", latency_ms: 0, "
            "usage: Usage { input_tokens: 0, output_tokens: 0, cost_usd: 0.0 } }, "
            "Attempt { model: \"big\", outcome: Error, detail: \"retryable provider error: busy \\\"now\\\"\", "
            "latency_ms: 0, usage: Usage { input_tokens: 0, output_tokens: 0, cost_usd: 0.0 } }]");
  EXPECT_TRUE(router->stats_snapshot().empty());
  // Even a retryable error does not start a cooldown when it comes from a clarifying call.
  EXPECT_FALSE(router->in_cooldown("big"));
}

// orphan is the cheapest candidate and so comes first, yet it leaves no attempt behind: the list
// in the error is empty, and in the second half mid is the sole entry.
TEST_F(ClarifyTest, CandidatesWithoutProviderAreSkippedSilently) {
  auto none = clarify(clarify_ask("revenue?"), decision_of({candidate("orphan", Tier::Fast, 0.0)}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "could not produce a clarifying question: []");
  EXPECT_TRUE(provider->calls.empty());

  auto next = clarify(clarify_ask("revenue?"), decision_of({candidate("orphan", Tier::Fast, 0.0),
                                                    candidate("mid", Tier::Balanced, 1.0)}));
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->attempts.size(), 1u);
  EXPECT_EQ(next->attempts[0].model, "mid");
}

// The blank answer holds U+3000 besides ASCII blanks, so the blank test has to know Unicode white
// space. It serves only to judge the answer: mid's text keeps its outer blanks.
TEST_F(ClarifyTest, BlankAnswerIsEmptyAndTheNextCandidateAnswersUntrimmed) {
  provider->scripts["cheap"].text = " \n\u3000\t";
  provider->scripts["cheap"].spend = 30ms;
  provider->scripts["mid"].text = "  Which region do you mean?\n";
  provider->scripts["mid"].spend = 70ms;
  provider->scripts["mid"].input_tokens = 1000;
  provider->scripts["mid"].output_tokens = 500;
  const RouteExplanation decision =
      decision_of({candidate("cheap", Tier::Fast, 0.001), candidate("mid", Tier::Balanced, 0.002)});
  auto r = clarify(clarify_ask("revenue?"), decision);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->answer, "  Which region do you mean?\n");
  EXPECT_TRUE(r->tool_calls.empty());
  // served_by is the name from the config, model the upstream name sent to the provider.
  EXPECT_EQ(r->served_by, "mid");
  EXPECT_EQ(r->model, "up-mid");
  EXPECT_TRUE(r->clarification);
  EXPECT_FALSE(r->abstained);
  EXPECT_FALSE(r->cache);
  EXPECT_EQ(r->decision.candidates.size(), 2u);
  // No confidence is worked out for a clarification; apart from the ambiguous flag the report
  // stays at zero and false.
  EXPECT_DOUBLE_EQ(r->confidence.score, 0.0);
  EXPECT_DOUBLE_EQ(r->confidence.grounding, 0.0);
  EXPECT_TRUE(r->confidence.ambiguous);
  EXPECT_FALSE(r->confidence.hedged || r->confidence.cited || r->confidence.verifier);

  ASSERT_EQ(r->attempts.size(), 2u);
  const Attempt& empty = r->attempts[0];
  EXPECT_EQ(empty.model, "cheap");
  EXPECT_EQ(empty.outcome, AttemptOutcome::Empty);
  EXPECT_EQ(empty.detail, "");
  // Latency is measured per attempt: 30 ms here and 70 ms for mid, not 100 ms in total.
  EXPECT_EQ(empty.latency_ms, 30u);
  // The script reported 40 input tokens, but an empty attempt is recorded with no usage.
  EXPECT_EQ(empty.usage.input_tokens, 0u);
  const Attempt& ok = r->attempts[1];
  EXPECT_EQ(ok.outcome, AttemptOutcome::Ok);
  EXPECT_EQ(ok.detail, "clarifying question");
  EXPECT_EQ(ok.latency_ms, 70u);
  EXPECT_EQ(ok.usage.input_tokens, 1000u);
  EXPECT_EQ(ok.usage.output_tokens, 500u);
  EXPECT_DOUBLE_EQ(r->usage.cost_usd, 0.0);  // mid has no prices

  // Only the answering call is counted.
  auto stats = router->stats_snapshot();
  EXPECT_EQ(stats.count("cheap"), 0u);
  EXPECT_EQ(stats["mid"].calls, 1u);
  EXPECT_EQ(stats["mid"].ok, 1u);
  // The first sample sets the moving average directly, so it equals the 70 ms of the one counted
  // call.
  EXPECT_DOUBLE_EQ(stats["mid"].ewma_latency_ms, 70.0);

  // A priced model's usage carries its cost.
  provider->scripts["cheap"].text = "Which year?";
  auto priced = clarify(clarify_ask("revenue?"), decision_of({candidate("cheap", Tier::Fast, 0.0)}));
  ASSERT_TRUE(priced.ok());
  EXPECT_DOUBLE_EQ(priced->usage.cost_usd, (40 * 1.0 + 10 * 4.0) / 1e6);
  // The total equals this single call's cost, which also shows that cheap's earlier blank answer
  // added nothing.
  EXPECT_DOUBLE_EQ(router->stats_snapshot()["cheap"].total_cost_usd, priced->usage.cost_usd);
}

// The hanging provider does not advance the manual clock, so the 1000 ms must come from big's
// configured time-out and not from a measured difference.
TEST_F(ClarifyTest, ModelTimeOutIsRecordedWithTheTimeOutAsLatency) {
  provider->scripts["big"].hang = true;  // big's own time-out is 1 s
  auto r = clarify(clarify_ask("revenue?"),
                   decision_of({candidate("big", Tier::Reasoning, 0.0), candidate("cheap", Tier::Fast, 1.0)}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->attempts.size(), 2u);
  EXPECT_EQ(r->attempts[0].model, "big");
  EXPECT_EQ(r->attempts[0].outcome, AttemptOutcome::Error);
  EXPECT_EQ(r->attempts[0].detail, "timed out");
  EXPECT_EQ(r->attempts[0].latency_ms, 1000u);
  EXPECT_EQ(r->served_by, "cheap");
  EXPECT_EQ(router->stats_snapshot().count("big"), 0u);
  EXPECT_FALSE(router->in_cooldown("big"));
}

// The limit sent is the smaller of the request's own limit and 120: 50 stays 50, 4000 becomes 120,
// and no limit gives 120.
TEST_F(ClarifyTest, RequestIsBuiltForChitchatWithTheInstructionAndAtMost120Tokens) {
  EXPECT_EQ(std::strlen(kClarifyInstruction), 190u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(std::string(kClarifyInstruction).rfind("The user's question is under-specified.", 0), 0u);
  struct Case {
    const char* name;
    std::optional<uint32_t> max_tokens;
    uint32_t sent;
  };
  const Case cases[] = {
      {"small request limit", 50, 50}, {"large request limit", 4000, 120}, {"none", std::nullopt, 120}};
  for (const Case& c : cases) {
    provider->calls.clear();
    RouteRequest req = clarify_ask("revenue?");
    req.max_tokens = c.max_tokens;
    ASSERT_TRUE(clarify(req, decision_of({candidate("cheap", Tier::Fast, 0.0)})).ok()) << c.name;
    ASSERT_EQ(provider->calls.size(), 1u) << c.name;
    EXPECT_EQ(provider->calls[0].second.max_tokens, c.sent) << c.name;
    // Without a system message the instruction is the whole system text, no blank lines before it.
    EXPECT_EQ(provider->calls[0].second.system, std::string(kClarifyInstruction)) << c.name;
  }

  // The instruction follows the request's own system text, which for
  // chitchat carries the open grounding.
  provider->calls.clear();
  RouteRequest req;
  req.messages = {ChatMessage{"system", "Be brief.", {}, std::nullopt}, ChatMessage::user("revenue?")};
  req.context = {Chunk{"Revenue: 5", std::nullopt, "a.md"}};
  ASSERT_TRUE(clarify(req, decision_of({candidate("cheap", Tier::Fast, 0.0)})).ok());
  ASSERT_EQ(provider->calls.size(), 1u);
  const ModelRequest& sent = provider->calls[0].second;
  // The parts are joined by blank lines in a fixed order: the system message, the grounding text,
  // the context block, then the instruction.
  EXPECT_EQ(sent.system, "Be brief.\n\n" + router->config.routing.grounding_open +
                             "\n\n<context>\n<chunk id=\"1\" source=\"a.md\">\nRevenue: 5\n</chunk>\n</context>\n\n" +
                             kClarifyInstruction);
  // The system message has moved into the system text, so only the user's message is left.
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_EQ(sent.messages[0].content, "revenue?");
}

// A candidate is tried only while at least 200 ms of the budget remain. A budget of 150 ms fails
// this at once; 1100 ms less the 1000 ms spent by cheap leaves 100 ms, so mid is not asked.
TEST_F(ClarifyTest, RunningOutOfTimeStopsTheLoop) {
  // Under 200 ms from the start: nothing is called.
  RouteRequest hurried = clarify_ask("revenue?");
  hurried.max_latency_ms = 150;
  auto none = clarify(hurried, decision_of({candidate("cheap", Tier::Fast, 0.0)}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "could not produce a clarifying question: []");
  EXPECT_TRUE(provider->calls.empty());

  // A first call that uses up the budget leaves no time for the second.
  provider->scripts["cheap"].error = kInvalid;
  provider->scripts["cheap"].spend = 1000ms;
  RouteRequest tight = clarify_ask("revenue?");
  tight.max_latency_ms = 1100;
  auto spent =
      clarify(tight, decision_of({candidate("cheap", Tier::Fast, 0.0), candidate("mid", Tier::Fast, 1.0)}));
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(called(), std::vector<std::string>{"cheap"});
  EXPECT_NE(spent.error().message().find("latency_ms: 1000"), std::string::npos) << spent.error().message();
}

// An unknown prompt makes building the request fail. That error is returned as it is, in place of
// the list of attempts, and the remaining candidates are not tried. The known list is empty
// because the config defines no prompts.
TEST_F(ClarifyTest, BuilderErrorEndsTheRouteAtOnce) {
  provider->scripts["cheap"].error = kInvalid;
  RouteRequest req = clarify_ask("revenue?");
  req.prompt = "nope";
  auto r = clarify(req, decision_of({candidate("orphan", Tier::Fast, 0.0), candidate("cheap", Tier::Fast, 0.1),
                                     candidate("mid", Tier::Fast, 0.2)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown prompt 'nope'; known: []");
  EXPECT_TRUE(provider->calls.empty());
}

}  // namespace
}  // namespace zelph
