// Route execution end to end against a scripted in-process provider: the
// stage chain, the model attempt, the cascade with hedging and escalation,
// the closing steps, and in-flight coalescing.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/attempt_debug.hpp"
#include "config/config.hpp"
#include "execution/attempt.hpp"
#include "execution/cascade.hpp"
#include "execution/coalesce.hpp"
#include "execution/route.hpp"
#include "execution/stream_route.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "providers/clients.hpp"
#include "providers/tls_connect.hpp"
#include "execution/route_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/fault_vfs.hpp"
#include "support/scripted_provider.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::kModels;
using test::kQuestion;
using test::kRouting;
using test::run;
using test::ScriptedProvider;
using test::ScriptedReply;
using test::wrapped;

// Drives whole routes and single model attempts against scripted replies, then checks the result
// together with what it left behind: attempts, statistics, cooldowns, log records, trace rows and
// the in-flight map. A test builds its router with make(), or through parse_config when it needs
// another executor or provider, and queues replies under upstream model ids such as m-fast, while
// results name the configured models such as fast-1. A pushed reply serves one call and a default
// reply serves the calls after that.
class RouteTest : public test::RouteFixture {
 protected:
  // Runs on real time, so a scripted delay that the route waits out is really slept through. Long
  // delays belong here just where something cuts them short; otherwise the driven variant is the
  // one to use.
  Result<RouteResult> route(const std::shared_ptr<Router>& router, RouteRequest req) {
    return run(ioc, route_request(router, std::move(req)));
  }
  // On driven time: for routes whose outcome hangs on which of their timers
  // falls due first (a hedge's delay against an answer's). Driven time runs
  // on from real time, so the timers that must not fall due first are far
  // off: a loaded machine keeps that order in real time too.
  Result<RouteResult> route_driven(const std::shared_ptr<Router>& router, RouteRequest req) {
    return run_driven(route_request(router, std::move(req)));
  }
  // Gives the order in which attempts were recorded, which can differ from the order in which they
  // started: a hedge that fails while the primary is still running is listed ahead of it.
  static std::vector<std::string> models_tried(const RouteResult& r) {
    std::vector<std::string> out;
    for (const Attempt& a : r.attempts) out.push_back(a.model);
    return out;
  }
};

// ---- stage chain ----

TEST_F(RouteTest, AbstentionBeatsTheMissingCandidate) {
  // Weak retrieval with the abstain policy, and a forced model that is not configured.
  auto router = make("  weak_retrieval: {action: abstain, threshold: 0.9}\n");
  RouteRequest req = ask();
  // A score of 0.1 lies under the 0.9 threshold, so retrieval counts as weak. Together with the
  // unknown forced model the request meets two reasons to stop, and the checks show which one
  // wins: abstaining yields a successful result, a missing candidate would yield an error.
  req.context.push_back(Chunk{"Paris is in France.", 0.1, std::nullopt});
  req.model = "nope";
  auto r = route(router, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->abstained);
  EXPECT_EQ(r->answer, kAbstainAnswer);
  EXPECT_EQ(r->served_by, "");
  EXPECT_TRUE(r->attempts.empty());
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(RouteTest, NoCandidateIsAnErrorListingTheReasons) {
  auto router = make();
  RouteRequest req = ask();
  req.model = "nope";
  auto r = route(router, req);
  ASSERT_FALSE(r.ok());
  // The prefix ends in an opening bracket and a quote, so it matches only when at least one quoted
  // reason follows.
  EXPECT_TRUE(r.error().message().starts_with("no model satisfies the constraints: [\"")) << r.error().message();
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(RouteTest, ARuleToolCallAnswersBeforeAnyModel) {
  auto router = make("  rules:\n    - name: weather\n      any: [weather]\n"
                     "      respond_with_tool: {name: get_weather, arguments: {}}\n");
  RouteRequest req = ask("what is the weather like today in Paris");
  req.tools.push_back(ToolSpec{"get_weather", "weather", boost::json::object{}});
  auto r = route(router, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // For an answer made by a rule, served_by holds "rule:" and the rule's name, where a model's
  // answer holds the model's name.
  EXPECT_EQ(r->served_by, "rule:weather");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(RouteTest, CascadeAnswerIsChargedAndCachedButACacheHitIsNot) {
  auto router = make("", "cache: {enabled: true, min_confidence: 0.5}\nserver: {per_user: {}}\n");
  // Alice's bucket must exist in the map the router charges; it starts with a default UserBucket
  // so that the whole spent amount comes from the routes below.
  router->user_budgets.with([](StringMap<UserBucket>& m) { m["alice"] = UserBucket{}; });
  // A default reply rather than a pushed one: if the second request missed the cache it would get
  // the same text, and the call count at the end would tell the two apart.
  provider->set_default("m-fast", ScriptedReply::text("The Seine flows through Paris.", 0ms, 1000, 500));
  RouteRequest req = ask();
  req.user = "alice";
  // Reads the amount under the map's own lock. The index operator inserts an empty bucket for an
  // unknown user, so a lost bucket would show as an amount of zero, not as a failure here.
  auto spent = [&] { return router->user_budgets.with([](StringMap<UserBucket>& m) { return m["alice"].spent_usd; }); };

  auto first = route(router, req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->served_by, "fast-1");
  EXPECT_EQ(first->model, "m-fast");
  // Prices are per million tokens: 1000 input tokens at 1.0 plus 500 output tokens at 2.0 make
  // 2000, and divided by 1e6 that is 0.002, the same amount the user is charged.
  EXPECT_DOUBLE_EQ(first->usage.cost_usd, (1000 * 1.0 + 500 * 2.0) / 1e6);
  EXPECT_DOUBLE_EQ(spent(), 0.002);
  EXPECT_EQ(router->response_cache.counters().stores, 1u);

  auto second = route(router, req);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->cache);
  EXPECT_EQ(second->cache->kind, "exact");
  EXPECT_EQ(second->served_by, "fast-1");
  EXPECT_EQ(second->usage.cost_usd, 0.0);
  // A hit still reports the token counts of the stored answer; the cost alone is set to zero. Code
  // that derives a price from the tokens of a cached result would therefore charge for it.
  EXPECT_EQ(second->usage.input_tokens, 1000u);
  EXPECT_DOUBLE_EQ(spent(), 0.002);                              // not charged again
  EXPECT_EQ(router->response_cache.counters().stores, 1u);       // not stored again
  EXPECT_EQ(provider->calls(), 1u);
}

TEST_F(RouteTest, EveryRouteLeavesItsTraceRow) {
  auto router = make("", store_section());
  provider->push("m-fast", ScriptedReply::text("The Seine flows through Paris.", 0ms, 1000, 500));
  ASSERT_TRUE(route(router, ask()).ok());
  // The second route ends before any model is called, yet it must leave a row too: outcome
  // "error", an empty served_by and the error text. A trace written only after a successful
  // attempt would fail the count of two.
  RouteRequest unknown = ask();
  unknown.model = "nope";
  ASSERT_FALSE(route(router, unknown).ok());
  auto written = rows(*router);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].surface, "complete");
  EXPECT_EQ(written[0].served_by, "fast-1");
  EXPECT_EQ(written[0].outcome, "ok");
  EXPECT_EQ(written[0].input_tokens, 1000u);
  EXPECT_DOUBLE_EQ(written[0].cost_usd, 0.002);
  // 0.575 is the score this short answer gets without retrieved context. Other tests rely on the
  // same number, for example to fall under a threshold of 0.6, so a change to the scoring shows up
  // in several places.
  EXPECT_DOUBLE_EQ(written[0].confidence, 0.575);
  EXPECT_EQ(written[0].question, kQuestion);
  EXPECT_EQ(written[1].outcome, "error");
  EXPECT_EQ(written[1].served_by, "");
  ASSERT_TRUE(written[1].error);
  EXPECT_TRUE(written[1].error->starts_with("no model satisfies the constraints: ")) << *written[1].error;
}

// A store that cannot be written does not stop the answers: a read-only one
// is refused at start with the warning (the gateway runs without a store),
// one on a full disk stays open, and its lost rows are counted and said.
TEST_F(RouteTest, RequestsAreAnsweredWhenTheStoreCannotBeWritten) {
  using test::fault_vfs_uri;
  using test::set_disk_full;
  test::install_fault_vfs();
  // Setting dir_ here makes store_section() reuse this directory instead of creating one, so the
  // seed gateway and both cases work on the same file, and TearDown removes it.
  const std::string db = (dir_ = test::make_temp_dir()) + "/traces.db";
  {
    auto seed = make("", store_section());
    provider->push("m-fast", ScriptedReply::text("The Seine."));
    ASSERT_TRUE(route(seed, ask()).ok());
    // The seed's store is closed before another gateway opens the file. Its single row is the one
    // that the last check of each case expects to find.
    seed->trace_store->close();
  }
  struct Case {
    const char* name;
    std::string path;
    bool store_open;
    const char* warning;
  };
  for (const Case& c : std::vector<Case>{Case{"read-only", "file:" + db + "?mode=ro", false, "trace store unavailable; continuing without it"},
                        Case{"disk full", fault_vfs_uri(db), true, "trace store batch lost"}}) {
    SCOPED_TRACE(c.name);
    // The capture has to start before make(), because the read-only case logs its warning while
    // the router is being created.
    log::ScopedCapture cap("warn");
    auto router = make("", "store: {path: '" + c.path + "'}\n");
    ASSERT_EQ(router->trace_store.has_value(), c.store_open);
    // Switched on after make(), so the store in the second case opens while writes still succeed
    // and the failure hits the rows instead of the opening.
    set_disk_full(true);
    for (int i = 0; i < 3; ++i) {
      provider->push("m-fast", ScriptedReply::text("The Seine."));
      EXPECT_TRUE(route(router, ask()).ok());
    }
    if (router->trace_store) {
      router->trace_store->flush();
      // The flush makes the writer attempt what is queued before the counter is read. Three routes
      // with one row apiece give three lost rows, while all three answers above were still
      // delivered.
      EXPECT_EQ(router->trace_store->lost(), 3u);
      router->trace_store->close();
    }
    // Writes must work again before the database is read back and before the next test runs. The
    // checks since the switch are all EXPECTs, which do not return, so a failed check cannot leave
    // the setting on.
    set_disk_full(false);
    auto warnings = cap.sink().find(c.warning);
    ASSERT_FALSE(warnings.empty());
    if (!c.store_open) {
      std::map<std::string, std::string> fields;
      for (const auto& f : warnings[0].fields) fields[f.name] = f.value_text();
      // Text fields come out of value_text() with their quotes, so the expected values carry
      // quotes as well.
      EXPECT_EQ(fields["path"], "\"" + c.path + "\"");
      EXPECT_EQ(fields["error"], "\"attempt to write a readonly database\"");
    }
    // What the first gateway wrote is still there.
    auto conn = open_store_readonly(db);
    ASSERT_TRUE(conn.ok());
    auto kept = query_traces(*conn, 0, -1);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->size(), 1u);
  }
}

TEST_F(RouteTest, TheNoToolLabelNeedsAConfidentModelAnswerInText) {
  struct Case {
    const char* name;
    double score;
    std::string served_by;
    bool tools_on;
    bool tool_result_last;
    bool labelled;
  };
  // The first two rows fix the limit: 0.7 is labelled and 0.69 is not, so the bound is inclusive.
  // The other three score 0.9, well above it, and change one other condition, so a missing label
  // there cannot be put down to the score.
  const Case cases[] = {
      {"confidence 0.7", 0.7, "fast-1", true, false, true},
      {"confidence 0.69", 0.69, "fast-1", true, false, false},
      {"plan-stage answer", 0.9, "plan-route:lookup", true, false, false},
      {"decisions.tools off", 0.9, "fast-1", false, false, false},
      {"tool result turn", 0.9, "fast-1", true, true, false},
  };
  for (const Case& c : cases) {
    auto router = make("", store_section() + "decisions: {tools: " + (c.tools_on ? "true" : "false") + "}\n");
    RouteRequest req = ask();
    req.tools.push_back(ToolSpec{"lookup", "looks up", boost::json::object{}});
    // The tool call id in the last field is what turns this user message into a tool result. Being
    // last in the list, it makes the turn an answer to a tool and not a fresh question.
    if (c.tool_result_last) req.messages.push_back(ChatMessage{"user", "{}", {}, std::string("call_1")});
    RouteResult answer;
    answer.answer = "The Seine.";
    answer.served_by = c.served_by;
    answer.confidence.score = c.score;
    // Called directly with a handmade answer, so the score and served_by are exactly those of the
    // table and no provider takes part.
    record_decision_rows(*router, req, answer);
    size_t labels = 0;
    // Other rows may be written for the same answer, so the loop counts just those with both the
    // label surface and the NO_TOOL value.
    for (const TraceRow& row : rows(*router)) {
      if (row.surface == "label:tool" && row.tool == "NO_TOOL") ++labels;
    }
    EXPECT_EQ(labels, c.labelled ? 1u : 0u) << c.name;
    // Removes this case's database by hand, so that a label written by one case is not counted in
    // the next.
    TearDown();
    // store_section() creates a directory only while dir_ is empty. Without this line the next
    // case would be pointed at the directory that has just been removed.
    dir_.clear();
  }
}

TEST_F(RouteTest, TheShadowToolDecisionIsComparedAndTakenOut) {
  auto router = make("", store_section());
  RouteRequest req = ask();
  router->shadow_tool_decisions.with([&](ShadowToolMap& m) {
    // The decision is parked under the hash of the question text, and record_decision_rows has to
    // arrive at the same key from the request. It names the tool "lookup", as the answer below
    // does, hence the outcome "agree".
    m.park(stable_hash_str(kQuestion), ShadowToolDecision{{"lookup", 0.8, 0, 120}, {}});
  });
  RouteResult answer;
  answer.tool_calls.push_back(ToolCall{"c", "lookup", "{}"});
  record_decision_rows(*router, req, answer);
  record_decision_rows(*router, req, answer);  // the entry is gone: no second row
  auto written = rows(*router);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].surface, "shadow:tool");
  EXPECT_EQ(written[0].outcome, "agree");
  // Comparing takes the entry out of the map, so parked decisions whose answer has arrived do not
  // pile up.
  EXPECT_EQ(router->shadow_tool_decisions.size(), 0u);
}

// ---- model attempt ----

TEST_F(RouteTest, AttemptOutcomesAndDetails) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    Intent intent;
    AttemptOutcome outcome;
    std::string detail;
  };
  // Text and a tool call are both present on purpose: the refusal stop reason must win over
  // content that would otherwise count as an answer.
  Completion refusal;
  refusal.text = "no";
  refusal.tool_calls.push_back(ToolCall{"c", "f", "{}"});
  refusal.stop = StopReason::Refusal;
  Completion out_of_tokens;
  // Spaces and a line break only: text is judged blank by its visible content, not by its length.
  // Together with the token limit this gives the special detail about thinking.
  out_of_tokens.text = "  \n";
  out_of_tokens.stop = StopReason::MaxTokens;
  Completion blank_tool_stop;
  // The model says it stopped for a tool but delivers neither a call nor text. That is Empty, and
  // the detail falls back to the plain stop reason because the token limit was not the cause.
  blank_tool_stop.stop = StopReason::ToolUse;
  // The two hedge phrase rows send the same text and differ in the intent alone: a lookup treats
  // it as low confidence, a synthesis accepts it. The last row is the one without a completion.
  const Case cases[] = {
      {"plain answer", ScriptedReply::text("The Seine."), Intent::Lookup, AttemptOutcome::Ok, "stop_reason=EndTurn"},
      {"hedge phrase, lookup", ScriptedReply::text("There is not enough information here."), Intent::Lookup,
       AttemptOutcome::LowConfidence, "stop_reason=EndTurn"},
      {"hedge phrase, synthesis", ScriptedReply::text("There is not enough information here."), Intent::Synthesis,
       AttemptOutcome::Ok, "stop_reason=EndTurn"},
      {"refusal with text and calls", ScriptedReply{0ms, refusal}, Intent::Lookup, AttemptOutcome::Refusal,
       "stop_reason=Refusal"},
      {"blank at max tokens", ScriptedReply{0ms, out_of_tokens}, Intent::Lookup, AttemptOutcome::Empty,
       "empty: max_tokens exhausted before any answer (thinking?)"},
      {"blank, no calls", ScriptedReply{0ms, blank_tool_stop}, Intent::Lookup, AttemptOutcome::Empty,
       "stop_reason=ToolUse"},
      {"invalid request", ScriptedReply::error(ProviderError::Kind::Invalid, "bad field"), Intent::Lookup,
       AttemptOutcome::Error, "invalid request: bad field"},
  };
  auto router = make();
  // The reference points into the router's own configuration, so it is valid as long as this
  // router lives; the same router serves all the cases, which lets the counters below add up.
  const ModelConfig& model = *find_model(router->config, "fast-1");
  for (const Case& c : cases) {
    provider->push("m-fast", c.reply);
    auto call = [](Router& r, const ModelConfig& m, Intent intent) -> asio::awaitable<Result<AttemptResult>> {
      // The request is a local of the coroutine, so it lives in the coroutine's frame until the
      // awaited attempt has finished.
      RouteRequest req = ask();
      co_return co_await attempt_model(r, req, m, 1, intent, request_deadline(r, std::nullopt));
    };
    auto out = run(ioc, call(*router, model, c.intent));
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(out->attempt.outcome, c.outcome) << c.name;
    EXPECT_EQ(out->attempt.detail, c.detail) << c.name;
    // The completion is kept for refusals, empty answers and low confidence too, so a caller must
    // look at the outcome and not take a present completion for a usable answer.
    EXPECT_EQ(out->completion.has_value(), c.outcome != AttemptOutcome::Error) << c.name;
  }
  const ModelStats stats = router->stats_snapshot()["fast-1"];
  // All seven cases count as calls, the failed one included. Of the others just the refusal and
  // the lookup's hedge phrase move a counter of their own; the two blank answers are not taken for
  // low confidence.
  EXPECT_EQ(stats.calls, 7u);
  EXPECT_EQ(stats.refusals, 1u);
  EXPECT_EQ(stats.low_confidence, 1u);
  EXPECT_FALSE(router->in_cooldown("fast-1"));  // Invalid never cools down
}

TEST_F(RouteTest, AttemptTimeOutsAndBudget) {
  auto router = make();
  const ModelConfig& model = *find_model(router->config, "fast-1");
  auto attempt = [&](std::chrono::milliseconds budget) {
    auto call = [](Router& r, const ModelConfig& m, MonoTime deadline) -> asio::awaitable<Result<AttemptResult>> {
      RouteRequest req = ask();
      co_return co_await attempt_model(r, req, m, 1, Intent::Lookup, deadline);
    };
    // The deadline is taken at the moment of the call, so each attempt gets its full budget no
    // matter how long the earlier ones took.
    return run(ioc, call(*router, model, GatewayClock::now() + budget));
  };

  // Too little time left: nothing is built, called, counted or logged.
  {
    log::ScopedCapture cap("trace");
    // 150 ms lies under the least time an attempt needs to start, while the 400 ms used next is
    // enough to start one. The two values must stay on either side of that limit.
    auto out = attempt(150ms);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->attempt.detail, "request latency budget exhausted");
    EXPECT_EQ(out->attempt.latency_ms, 0u);
    EXPECT_TRUE(cap.sink().records().empty());
    EXPECT_EQ(provider->calls(), 0u);
  }
  // The request budget cuts the call: a time-out without cooldown.
  provider->push("m-fast", ScriptedReply::text("late", 5s));
  // The scripted reply needs 5 s and the budget is 400 ms, so the deadline ends the call. The
  // measured milliseconds vary from run to run, which is why the checks look at the start and the
  // end of the detail only.
  auto out = attempt(400ms);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->attempt.outcome, AttemptOutcome::Error);
  EXPECT_TRUE(out->attempt.detail.starts_with("retryable provider error: timed out after ")) << out->attempt.detail;
  EXPECT_TRUE(out->attempt.detail.ends_with(" ms (request latency budget)")) << out->attempt.detail;
  EXPECT_EQ(provider->cancelled("m-fast"), 1u);
  // Running out of the request's own time says nothing about the model, so it stays available to
  // other requests, although the time-out is still counted in its statistics.
  EXPECT_FALSE(router->in_cooldown("fast-1"));
  EXPECT_EQ(router->stats_snapshot()["fast-1"].timeouts, 1u);

  // A Retryable failure cools the model down.
  provider->push("m-fast", ScriptedReply::error(ProviderError::Kind::Retryable, "503 busy"));
  // With 10 s to spare, the scripted error ends the attempt and not the clock. This is the
  // counterpart to the budget case: here the provider itself reported trouble, so the model is put
  // aside for a while.
  out = attempt(10s);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->attempt.detail, "retryable provider error: 503 busy");
  EXPECT_TRUE(router->in_cooldown("fast-1"));
}

TEST_F(RouteTest, TheModelsOwnTimeOutCoolsItDown) {
  // kRouting ends inside the "routing:" section, so a line indented by two spaces joins that
  // section. Text starting in the first column would open a new one.
  auto c = parse_config(std::string(kModels) + kRouting + "  default_timeout_secs: 1\n");
  ASSERT_TRUE(c.ok());
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor()).value();
  provider->push("m-fast", ScriptedReply::text("late", 5s));
  auto call = [](Router& r) -> asio::awaitable<Result<AttemptResult>> {
    RouteRequest req = ask();
    co_return co_await attempt_model(r, req, *find_model(r.config, "fast-1"), 1, Intent::Lookup,
                                     request_deadline(r, std::nullopt));
  };
  // On driven time the 1 s limit passes without waiting. It falls due before the 5 s reply and
  // also before the request's deadline, which the words "(model timeout)" in the detail confirm.
  auto out = run_driven(call(*router));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->attempt.detail, "retryable provider error: timed out after 1000 ms (model timeout)");
  EXPECT_TRUE(router->in_cooldown("fast-1"));
}

TEST_F(RouteTest, MissingProviderIsAHardError) {
  auto c = parse_config(std::string(kModels));
  ASSERT_TRUE(c.ok());
  // The configuration names provider p but the map is empty. Creating the router still succeeds;
  // the gap appears when a route first needs the provider.
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{}, ioc.get_executor()).value();
  auto r = route(router, ask());
  ASSERT_FALSE(r.ok());
  // The whole message is compared: the error ends the route as it is, without the "all candidates
  // failed" wrapping that ordinary attempt failures get.
  EXPECT_EQ(r.error().message(), "provider p not initialised");
}

// ---- cascade ----

TEST_F(RouteTest, LowConfidenceEscalatesAndFailuresMoveOn) {
  auto router = make();
  // fast hedges (LowConfidence for a lookup), balanced fails, reasoning answers.
  provider->push("m-fast", ScriptedReply::text("There is not enough information to say."));
  provider->push("m-bal", ScriptedReply::error(ProviderError::Kind::Transport, "connection reset"));
  provider->push("m-big", ScriptedReply::text("The Seine flows through Paris."));
  auto r = route(router, ask());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->served_by, "big-1");
  // Both kinds of setback lead to the next candidate: a low confidence answer at fast-1 and a
  // transport error at bal-1. Every step stays in the list, so the result shows why big-1 was
  // reached.
  EXPECT_EQ(models_tried(*r), (std::vector<std::string>{"fast-1", "bal-1", "big-1"}));
  EXPECT_EQ(r->attempts[0].outcome, AttemptOutcome::LowConfidence);
  EXPECT_EQ(r->attempts[1].detail, "transport error: connection reset");
  EXPECT_DOUBLE_EQ(r->confidence.score, 0.575);
}

TEST_F(RouteTest, TheStoredLowConfidenceAnswerComesBackWhenNothingBetterArrives) {
  auto router = make();
  provider->push("m-fast", ScriptedReply::text("There is not enough information to say."));
  provider->push("m-bal", ScriptedReply::text("There is not enough information, sorry."));
  provider->push("m-big", ScriptedReply::error(ProviderError::Kind::Transport, "down"));
  auto r = route(router, ask());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Equal scores: the earlier answer stays stored.
  EXPECT_EQ(r->served_by, "fast-1");
  EXPECT_EQ(r->answer, "There is not enough information to say.");
  // All three models were tried, and the last one's failure does not turn the route into an error,
  // because a stored answer exists to fall back on.
  EXPECT_EQ(r->attempts.size(), 3u);
  EXPECT_DOUBLE_EQ(r->confidence.score, 0.20125);
}

TEST_F(RouteTest, CascadeLimitsAndTheInvalidRequestStop) {
  struct Case {
    const char* name;
    std::string routing;
    ProviderError::Kind kind;
    size_t attempts;
  };
  // max_steps counts the steps after the first attempt: a value of 1 allows fast-1 and then bal-1,
  // two calls in all. With the default, all three models are reached.
  const Case cases[] = {
      {"max_steps 2 tries three", "", ProviderError::Kind::Transport, 3},
      {"max_steps 1 tries two", "  cascade: {max_steps: 1}\n", ProviderError::Kind::Transport, 2},
      {"disabled tries one", "  cascade: {enabled: false}\n", ProviderError::Kind::Transport, 1},
      {"invalid request stops", "", ProviderError::Kind::Invalid, 1},
      {"invalid request goes on when allowed", "  cascade: {stop_on_invalid_request: false}\n",
       ProviderError::Kind::Invalid, 3},
  };
  for (const Case& c : cases) {
    // The replacement must come before make(), which hands the current provider to the router. A
    // new one per case also starts the call count at zero.
    provider = std::make_shared<ScriptedProvider>();
    for (const char* m : {"m-fast", "m-bal", "m-big"}) provider->set_default(m, ScriptedReply::error(c.kind, "no"));
    auto router = make(c.routing);
    log::ScopedCapture cap("warn");
    auto r = route(router, ask());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("all candidates failed: [Attempt { model: \"fast-1\"")) << c.name;
    EXPECT_EQ(provider->calls(), c.attempts) << c.name;
    const bool stopped = !cap.sink().find("upstream rejected the request as invalid; not retrying on other candidates").empty();
    // One call alone does not prove a stop, since the disabled cascade also ends after one. The
    // warning belongs to the invalid request that cuts the cascade short, so both conditions are
    // needed.
    EXPECT_EQ(stopped, c.kind == ProviderError::Kind::Invalid && c.attempts == 1) << c.name;
  }
}

TEST_F(RouteTest, AFailedRouteCarriesTheClassOfItsUpstreamRefusals) {
  const std::string body = R"({"error":{"message":"bad temperature","type":"invalid_request_error"}})";
  // Builds the reply through the same classification that real HTTP failures use, so status, body
  // and the retry-after text are turned into an error by that code and not by the test.
  auto refused = [&](uint16_t status, std::optional<std::string_view> retry_after = std::nullopt) {
    return ScriptedReply{{}, classify_http_failure(status, body, retry_after)};
  };
  using Kind = FailureClass::Kind;
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;  // fast-1, bal-1, big-1
    std::optional<FailureClass> want;
  };
  // Client errors alone give InvalidRequest and 429s alone give RateLimited. A 401 or 403 gives
  // CredentialsRefused, even beside client errors. One server or transport error in the mix, or a
  // 401 together with a 429, leaves no class. For the wait, the first readable value counts:
  // nothing, "7", "3" gives 7, while "soon" is not a number and gives none.
  const std::vector<Case> cases = {
      {"a 400 stops the cascade and is the client's", {refused(400)},
       FailureClass{Kind::InvalidRequest, "bad temperature", std::nullopt}},
      {"client errors of every kind", {refused(404), refused(413), refused(422)},
       FailureClass{Kind::InvalidRequest, "bad temperature", std::nullopt}},
      {"all 429, the first retry-after given", {refused(429), refused(429, "7"), refused(429, "3")},
       FailureClass{Kind::RateLimited, "", 7}},
      {"all 429 without retry-after: no wait is invented", {refused(429), refused(429, "soon"), refused(429)},
       FailureClass{Kind::RateLimited, "", std::nullopt}},
      {"a 404 then a server error", {refused(404), refused(500), refused(400)}, std::nullopt},
      {"a 429 then a transport error", {refused(429), ScriptedReply::error(ProviderError::Kind::Transport, "reset")},
       std::nullopt},
      {"a refused key", {refused(401), refused(401), refused(401)},
       FailureClass{Kind::CredentialsRefused, "", std::nullopt}},
      {"a forbidden key and client errors", {refused(403), refused(404), refused(401)},
       FailureClass{Kind::CredentialsRefused, "", std::nullopt}},
      {"a refused key then a server error", {refused(401), refused(500), refused(401)}, std::nullopt},
      {"a refused key then a 429", {refused(401), refused(429, "3"), refused(429)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider = std::make_shared<ScriptedProvider>();
    const char* ids[] = {"m-fast", "m-bal", "m-big"};
    for (size_t i = 0; i < 3; ++i) {
      // A list shorter than three repeats its last reply for the remaining models: in the row with
      // a 429 and a transport error, big-1 gets the transport error as well.
      provider->set_default(ids[i], i < c.replies.size() ? c.replies[i] : c.replies.back());
    }
    auto router = make("  error_cooldown_secs: 0\n");
    auto r = route(router, ask());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("all candidates failed: "));
    // Compares kind, message and wait together, so a class of the right kind with a made-up wait
    // or a lost upstream message fails too.
    EXPECT_EQ(r.error().failure_class(), c.want);
  }
}

TEST_F(RouteTest, AModelLeftOutOnlyForItsCooldownIsTemporarilyUnavailable) {
  provider->set_default("m-fast", ScriptedReply::error(ProviderError::Kind::Retryable, "503 down"));
  auto router = make("  error_cooldown_secs: 30\n");
  RouteRequest forced = ask();
  forced.model = "fast-1";
  auto failed = route(router, forced);
  ASSERT_FALSE(failed.ok());
  // The 503 itself carries no class. What the client is told changes on the next request, when the
  // model is left out because of its cooldown.
  EXPECT_EQ(failed.error().failure_class(), std::nullopt);

  // The retry finds the forced model cooling down: wait out the cooldown.
  auto cooling = route(router, forced);
  ASSERT_FALSE(cooling.ok());
  EXPECT_TRUE(cooling.error().message().starts_with("no model satisfies the constraints: "));
  ASSERT_TRUE(cooling.error().failure_class().has_value());
  EXPECT_EQ(cooling.error().failure_class()->kind, FailureClass::Kind::Unavailable);
  ASSERT_TRUE(cooling.error().failure_class()->retry_after_secs.has_value());
  // The cooldown lasts 30 s and a little of it has passed by the time of the second request, so
  // the reported wait may be 29 or 30 whole seconds.
  EXPECT_GE(*cooling.error().failure_class()->retry_after_secs, 29u);
  EXPECT_LE(*cooling.error().failure_class()->retry_after_secs, 30u);
  // The streamed road says the same.
  auto streamed = run(ioc, route_stream(router, forced));
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().failure_class(), cooling.error().failure_class());

  // Ruled out for anything else as well: a lasting refusal, no class.
  RouteRequest tagged = forced;
  // No configured model has this tag, so fast-1 is now excluded for two reasons. Waiting out the
  // cooldown would not help, and therefore no wait may be promised.
  tagged.tags = {"gpu"};
  auto lasting = route(router, tagged);
  ASSERT_FALSE(lasting.ok());
  EXPECT_EQ(lasting.error().failure_class(), std::nullopt);
  forced.model = "nope";
  EXPECT_EQ(route(router, forced).error().failure_class(), std::nullopt);
}

TEST_F(RouteTest, DisabledCascadeReturnsTheLowConfidenceAnswer) {
  auto router = make("  cascade: {enabled: false}\n");
  provider->push("m-fast", ScriptedReply::text("There is not enough information to say."));
  auto r = route(router, ask());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->served_by, "fast-1");
  EXPECT_EQ(r->attempts.size(), 1u);
  // The outcome keeps saying LowConfidence even though the route succeeds. With no further
  // candidate allowed, the weak answer is better than an error.
  EXPECT_EQ(r->attempts[0].outcome, AttemptOutcome::LowConfidence);
}

TEST_F(RouteTest, ConfidenceBelowTheThresholdIsLowConfidence) {
  // Because the text contains "  confidence:", make() picks a base without its own confidence
  // line, so the section holds the key once.
  auto router = make("  confidence: {on_ambiguous: ignore, threshold: 0.6}\n  cascade: {enabled: false}\n");
  provider->push("m-fast", ScriptedReply::text("The Seine flows through Paris."));
  auto r = route(router, ask());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->attempts[0].outcome, AttemptOutcome::LowConfidence);
  // The score 0.575 is under 0.6, and the detail shows it with two decimals as 0.57, not 0.58. The
  // expected text depends on that formatting.
  EXPECT_EQ(r->attempts[0].detail, "confidence 0.57 < 0.60");
}

TEST_F(RouteTest, AToolCallAnswerTakesFixedConfidence) {
  // A threshold of 0.95 lies above the fixed score of 0.9 that a tool call gets. The answer is
  // accepted all the same, with a single provider call, so the threshold does not apply to tool
  // calls.
  auto router = make("  confidence: {on_ambiguous: ignore, threshold: 0.95}\n");
  provider->push("m-fast", ScriptedReply::tool_call("lookup", "{\"q\":1}"));
  RouteRequest req = ask();
  req.tools.push_back(ToolSpec{"lookup", "looks up", boost::json::object{}});
  auto r = route(router, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->served_by, "fast-1");
  EXPECT_EQ(r->confidence.score, 0.9);
  EXPECT_EQ(r->confidence.grounding, 1.0);
  EXPECT_EQ(provider->calls(), 1u);
}

TEST_F(RouteTest, HedgeStartsAfterTheDelayAndTheLoserIsCancelled) {
  auto router = make("  hedge: {after_ms: 50}\n");
  // The primary's 30 s and the hedge's 50 ms are far apart, so the hedge starts and wins on driven
  // time whatever the machine's load.
  provider->push("m-fast", ScriptedReply::text("slow answer", 30s));
  provider->push("m-bal", ScriptedReply::text("The Seine flows through Paris."));
  log::ScopedCapture cap("info");
  const MonoTime start = test::DrivenClock::now();
  auto r = route_driven(router, ask());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Measured on the driven clock: far less than the 30 s of the primary must have passed, which
  // shows that the route did not wait for the loser to finish.
  EXPECT_LT(test::DrivenClock::now() - start, 2500ms);
  EXPECT_EQ(r->served_by, "bal-1");
  ASSERT_EQ(r->attempts.size(), 2u);
  EXPECT_EQ(r->attempts[0].model, "fast-1");
  // The cancelled primary still gets an entry, placed before the winner and with a latency of
  // zero, so the list shows that two models were asked.
  EXPECT_EQ(r->attempts[0].detail, "cancelled: hedge lost the race");
  EXPECT_EQ(r->attempts[0].latency_ms, 0u);
  EXPECT_EQ(r->attempts[1].model, "bal-1");
  EXPECT_EQ(provider->cancelled("m-fast"), 1u);
  auto hedging = cap.sink().find("hedging");
  ASSERT_EQ(hedging.size(), 1u);
  // The loser records nothing in the statistics.
  EXPECT_EQ(router->stats_snapshot()["fast-1"].calls, 0u);
}

TEST_F(RouteTest, AHedgeLoserAgainstARealUpstreamClosesItsConnection) {
  test::FakeUpstream fake;
  // The first request (the primary's) answers only after 5 s; the hedge gets
  // the fake's default answer at once.
  test::CannedResponse slow = test::default_response(test::ReceivedRequest{"POST", "/v1/chat/completions", {}, "{}"});
  slow.delay_before_headers = 5s;
  fake.push(slow);
  ProviderConfig pc;
  pc.kind = ProviderKind::OpenAi;
  // The provider adds the rest of the path to this base, so the fake sees requests under
  // /v1/chat/completions.
  pc.base_url = fake.base_url() + "/v1";
  auto openai = make_openai_provider(pc, false, ioc.get_executor());
  ASSERT_TRUE(openai.ok());
  auto c = parse_config(std::string(kModels) + kRouting + "  hedge: {after_ms: 100}\n");
  ASSERT_TRUE(c.ok());
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{{"p", *openai}}, ioc.get_executor()).value();
  // Real time is required here: the io_context waits on sockets, and driven time is meant for
  // contexts that wait on timers alone.
  auto r = route(router, ask());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->served_by, "bal-1");
  EXPECT_EQ(r->attempts[0].detail, "cancelled: hedge lost the race");
  EXPECT_EQ(fake.request_count(), 2u);
  // The abandoned transfer's connection is closed, not left to the 5 s answer.
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return fake.connections_closed() >= 1; }, 3s));
}

// An https upstream that takes TCP connections and never answers the TLS
// handshake. While the gateway's own handshakes to it take every place, the
// time-outs are the gateway's shortage (503 overloaded): the model is neither
// cooled down nor counted as failing. The same time-out met alone is the
// model's.
TEST_F(RouteTest, HandshakeTimeOutsUnderTheGatewaysOwnBurstNeverBlameTheModel) {
  asio::io_context unrun;  // the kernel's backlog takes the connections
  // Port 0 lets the system choose a free port, which is read back below for the URL and the slot
  // key. The socket listens but nothing accepts, so a connection succeeds and the handshake then
  // hangs.
  asio::ip::tcp::acceptor silent(unrun, {asio::ip::make_address("127.0.0.1"), 0});
  asio::thread_pool pool(2);
  ProviderConfig pc;
  pc.kind = ProviderKind::OpenAi;
  pc.base_url = fmt::format("https://127.0.0.1:{}/v1", silent.local_endpoint().port());
  // This limit of 1 s is what ends the hanging handshakes, and so it also sets how long the test
  // takes.
  pc.connect_timeout_secs = 1;
  auto openai = make_openai_provider(pc, false, pool.get_executor());
  ASSERT_TRUE(openai.ok());
  auto c = parse_config(std::string(kModels) + kRouting);
  ASSERT_TRUE(c.ok());
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{{"p", *openai}}, pool.get_executor()).value();
  const ModelConfig* model = find_model(router->config, "fast-1");
  auto attempt = [&] {
    return asio::co_spawn(
        asio::make_strand(pool),
        wrapped([](std::shared_ptr<Router> r, const ModelConfig* m) -> asio::awaitable<Result<AttemptResult>> {
          RouteRequest req = ask();
          co_return co_await attempt_model(*r, req, *m, 1, Intent::Lookup, request_deadline(*r, std::nullopt));
        }(router, model)),
        asio::use_future);
  };
  // A shortage of the gateway comes back as an error of the call itself, whereas a failure of the
  // model is a successful result holding a failed attempt. That is why the test for !r.ok() comes
  // first.
  auto overloaded = [](const Result<AttemptResult>& r) {
    return !r.ok() && r.error().failure_class() && r.error().failure_class()->kind == FailureClass::Kind::Overloaded;
  };

  // The gateway's other handshakes to this upstream hold every place but
  // one, however slowly this machine starts transfers: the first attempt
  // takes the last place, the second waits for it and is handed it.
  const std::string upstream = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
  HandshakeSlots& slots = tls_handshake_slots();
  // Takes one place fewer than the limit; with a limit of 4 it would take 3. Ticket 0 means that
  // the place was given at once, and any other ticket would mean that the request is queued.
  for (size_t i = 0; i + 1 < kTlsHandshakesPerUpstream; ++i) {
    ASSERT_EQ(slots.take_or_queue(upstream, [](MonoTime) {}).ticket, 0u);
  }
  std::vector<std::future<std::optional<Result<AttemptResult>>>> burst;
  for (int i = 0; i < 2; ++i) burst.push_back(attempt());
  for (auto& f : burst) {
    // get() blocks until the attempt is done. The pool's threads do the work meanwhile, which
    // would not happen with an io_context run by this thread.
    Result<AttemptResult> r = *f.get();
    EXPECT_TRUE(overloaded(r)) << (r.ok() ? r->attempt.detail : r.error().message());
  }
  for (size_t i = 0; i + 1 < kTlsHandshakesPerUpstream; ++i) slots.release(upstream);
  // As many places are released as the loop took, so zero shows that the two attempts gave theirs
  // back as well. It also has to be zero for the next part, where the attempt must find no other
  // handshake in progress.
  ASSERT_EQ(slots.in_progress(upstream), 0u);
  ModelStats stats = router->stats_snapshot()["fast-1"];
  EXPECT_EQ(stats.errors, 0u);
  EXPECT_EQ(stats.timeouts, 0u);
  EXPECT_FALSE(router->in_cooldown("fast-1"));

  // The same time-out, but with no handshake of the gateway beside it: now the upstream is to
  // blame and the model goes into cooldown.
  Result<AttemptResult> lone = *attempt().get();
  EXPECT_FALSE(overloaded(lone));
  EXPECT_TRUE(router->in_cooldown("fast-1"));
  // Waits for the work still on the pool before the router and the listening socket are destroyed.
  pool.join();
}

TEST_F(RouteTest, APrimaryAnsweringBeforeTheHedgeDelayIsAlone) {
  // The hedge would start after 30 s, but the primary answers at once. Its answer is a low
  // confidence one, so bal-1 is still reached, by escalation and not by a race.
  auto router = make("  hedge: {after_ms: 30000}\n");
  provider->push("m-fast", ScriptedReply::text("There is not enough information to say."));
  provider->push("m-bal", ScriptedReply::text("The Seine flows through Paris."));
  log::ScopedCapture cap("info");
  auto r = route_driven(router, ask());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(cap.sink().find("hedging").empty());
  // The hedge candidate was tried as the next plain step.
  EXPECT_EQ(models_tried(*r), (std::vector<std::string>{"fast-1", "bal-1"}));
}

TEST_F(RouteTest, AFailedHedgeWinnerWaitsForTheOtherAttempt) {
  auto router = make("  hedge: {after_ms: 30}\n");
  provider->push("m-fast", ScriptedReply::text("The Seine flows through Paris.", 30s));
  provider->push("m-bal", ScriptedReply::error(ProviderError::Kind::Transport, "down"));
  auto r = route_driven(router, ask());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->served_by, "fast-1");
  // Failures first, then the answer of the same step.
  EXPECT_EQ(models_tried(*r), (std::vector<std::string>{"bal-1", "fast-1"}));
  EXPECT_EQ(provider->cancelled("m-fast"), 0u);
}

TEST_F(RouteTest, APrimaryEndingOnTheTurnTheHedgeFallsDueIsAlone) {
  // The primary's failure arrives 10 ms in but takes until 60 ms to hand
  // back, and the hedge falls due at 30 ms: the primary's end reaches the
  // race on the turn whose timers include the hedge's. The hedge never
  // starts; its candidate is the next plain step. Repeated, because which
  // branch the race looks at first is random.
  provider->on_reply("m-fast", [] { std::this_thread::sleep_for(50ms); });
  for (int i = 0; i < 8; ++i) {
    // A new router per round, because the transport error of one round could otherwise influence
    // how fast-1 is treated in the next.
    auto router = make("  hedge: {after_ms: 30}\n");
    provider->push("m-fast", ScriptedReply::error(ProviderError::Kind::Transport, "down", 10ms));
    provider->push("m-bal", ScriptedReply::text("The Seine flows through Paris.", 5ms));
    log::ScopedCapture cap("info");
    // Has to run on real time: the 50 ms in the reply hook is a true sleep that blocks the thread
    // running the io_context, and that is what lets the hedge's timer fall due unnoticed.
    auto r = route(router, ask());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->served_by, "bal-1");
    EXPECT_EQ(models_tried(*r), (std::vector<std::string>{"fast-1", "bal-1"}));
    EXPECT_EQ(r->attempts[0].detail, "transport error: down");
    // On a loaded machine the hedge's timer may be handled before the primary's end
    // reaches the race; the hedge then starts as it should. Either way the answer holds.
    EXPECT_EQ(provider->cancelled("m-bal"), 0u);
  }
}

TEST_F(RouteTest, ConfiguredTimesAtTheirLargestValue) {
  // Counts past the clock's range: a hedge that is never due, a cooldown and
  // time-outs that do not end at once, a deadline that is not in the past.
  for (const char* v : {"10000000000000", "18446744073709551615"}) {
    // The second value is the largest unsigned 64-bit number. The first already matters for a
    // signed 64-bit count of nanoseconds, which ends near 9.2e18: 1e13 ms are 1e19 ns. The doubled
    // braces are literal ones for fmt, and {0} puts the same value in all four places.
    auto router = make(fmt::format("  hedge: {{after_ms: {0}}}\n  error_cooldown_secs: {0}\n"
                                   "  default_timeout_secs: {0}\n  max_latency_ms: {0}\n",
                                   v));
    provider->push("m-fast", ScriptedReply::error(ProviderError::Kind::Transport, "down", 20ms));
    provider->push("m-bal", ScriptedReply::text("The Seine flows through Paris.", 20ms));
    log::ScopedCapture cap("info");
    auto r = route(router, ask());
    ASSERT_TRUE(r.ok()) << v << ": " << r.error().message();
    EXPECT_EQ(models_tried(*r), (std::vector<std::string>{"fast-1", "bal-1"})) << v;
    EXPECT_TRUE(cap.sink().find("hedging").empty()) << v;
    // A cooldown end that wrapped round would lie in the past and the model would be free at once,
    // so being in cooldown shows that the time was held within range.
    EXPECT_TRUE(router->in_cooldown("fast-1")) << v;
  }
}

TEST_F(RouteTest, AttemptListDebugForm) {
  std::vector<Attempt> list = {Attempt{"small", AttemptOutcome::Error, "timed out", 1500, Usage{}},
                               Attempt{"b\"ig", AttemptOutcome::LowConfidence, "line\nbreak", 3, Usage{1, 2, 0.00001}}};
  EXPECT_EQ(fmt_attempt_list({}), "[]");
  // Pins the exact text, since error messages contain it. Quotes and line breaks are escaped, a
  // cost of zero keeps its decimal as 0.0, and 0.00001 is written as 1e-5.
  EXPECT_EQ(fmt_attempt_list(list),
            "[Attempt { model: \"small\", outcome: Error, detail: \"timed out\", latency_ms: 1500, usage: Usage { "
            "input_tokens: 0, output_tokens: 0, cost_usd: 0.0 } }, Attempt { model: \"b\\\"ig\", outcome: "
            "LowConfidence, detail: \"line\\nbreak\", latency_ms: 3, usage: Usage { input_tokens: 1, output_tokens: "
            "2, cost_usd: 1e-5 } }]");
}

// ---- cancellation and coalescing ----

TEST_F(RouteTest, AnAbandonedRouteFreesItsSlotAndUpstreamCall) {
  auto c = parse_config(
      "providers:\n  p: {kind: openai}\n"
      "models:\n  - {name: fast-1, provider: p, model: m-fast, tier: fast, context_window: 8000, max_concurrency: 1}\n"
      + std::string(kRouting));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor()).value();
  provider->push("m-fast", ScriptedReply::text("slow", 10s));
  asio::cancellation_signal signal;
  auto fut = asio::co_spawn(ioc, wrapped(route_request(router, ask())),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // A stopped io_context returns from run_one() without running anything, and the loop below would
  // then spin for ever. The restart clears that state.
  ioc.restart();
  while (provider->calls("m-fast") == 0) ioc.run_one();
  EXPECT_EQ(router->stats_snapshot()["fast-1"].in_flight, 1u);
  // The signal is emitted on the same thread that runs the io_context, between two handlers, so it
  // cannot race with the coroutine it cancels.
  signal.emit(asio::cancellation_type::terminal);
  while (fut.wait_for(0s) != std::future_status::ready) ioc.run_one();
  EXPECT_THROW(fut.get(), boost::system::system_error);
  // The place must be free again: with max_concurrency at 1, a leaked one would keep this model
  // busy for all later requests. The cancelled call is not counted as a call either.
  EXPECT_EQ(router->stats_snapshot()["fast-1"].in_flight, 0u);
  EXPECT_EQ(router->stats_snapshot()["fast-1"].calls, 0u);
  EXPECT_EQ(provider->cancelled("m-fast"), 1u);
}

// Runs `n` copies of the request at once, each on its own strand of a
// four-thread pool, and returns their results.
std::vector<Result<RouteResult>> route_together(const std::shared_ptr<Router>& router, const RouteRequest& req,
                                                size_t n, asio::thread_pool& pool) {
  std::vector<std::future<std::optional<Result<RouteResult>>>> futures;
  for (size_t i = 0; i < n; ++i) {
    // A strand per request keeps each coroutine's own handlers in sequence, while different
    // requests really run in parallel on the pool's threads.
    futures.push_back(asio::co_spawn(asio::make_strand(pool), wrapped(route_request(router, req)), asio::use_future));
  }
  std::vector<Result<RouteResult>> out;
  // Results are collected in the order the requests were started, not the order they ended, and
  // this blocks until the last one is done.
  for (auto& f : futures) out.push_back(std::move(*f.get()));
  return out;
}

TEST_F(RouteTest, IdenticalConcurrentRequestsMakeOneUpstreamCall) {
  asio::thread_pool pool(4);
  auto c = parse_config(std::string(kModels) + kRouting + "cache: {enabled: true, min_confidence: 0.5}\n");
  ASSERT_TRUE(c.ok());
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, pool.get_executor()).value();
  // The 200 ms give the other nine requests time to arrive while the first call is still open, so
  // that they join it instead of finding a finished answer.
  provider->set_default("m-fast", ScriptedReply::text("The Seine flows through Paris.", 200ms));
  auto results = route_together(router, ask(), 10, pool);
  EXPECT_EQ(provider->calls(), 1u);
  size_t coalesced = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->answer, "The Seine flows through Paris.");
    if (r->cache) {
      ++coalesced;
      EXPECT_EQ(r->usage.cost_usd, 0.0);
      EXPECT_EQ(r->attempts.back().detail, "coalesced with an identical in-flight request");
      EXPECT_EQ(r->attempts.back().model, "fast-1");
    }
  }
  // Ten requests minus the one that made the call. That one has no cache entry in its result and
  // pays the cost; the nine others report zero cost.
  EXPECT_EQ(coalesced, 9u);
  EXPECT_EQ(router->inflight.size(), 0u);
  pool.join();
}

TEST_F(RouteTest, WaitersGoOnAloneWhenTheLeaderFails) {
  asio::thread_pool pool(4);
  // With the cascade disabled the leader's transport error ends its route. Otherwise it would move
  // on to bal-1 and succeed, and there would be no failed leader to wait on.
  auto c = parse_config(std::string(kModels) +
                        kRouting + "  cascade: {enabled: false}\ncache: {enabled: true, min_confidence: 0.5}\n");
  ASSERT_TRUE(c.ok());
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, pool.get_executor()).value();
  // The leader's call fails after a while; every later call answers at once.
  provider->push("m-fast", ScriptedReply::error(ProviderError::Kind::Transport, "down", 300ms));
  provider->set_default("m-fast", ScriptedReply::text("The Seine flows through Paris."));
  const auto start = std::chrono::steady_clock::now();
  auto results = route_together(router, ask(), 3, pool);
  // Nobody waited for the 90 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  size_t failed = 0;
  for (auto& r : results) failed += r.ok() ? 0 : 1;
  // The leader is sure to fail, since it got the pushed error. The waiters' outcome is left open
  // by this check; what matters is that they end long before the deadline and leave no entry in
  // the map.
  EXPECT_GE(failed, 1u);
  EXPECT_EQ(router->inflight.size(), 0u);
  pool.join();
}

TEST_F(RouteTest, ACancelledLeaderWakesItsWaitersAtOnce) {
  auto c = parse_config(std::string(kModels) + kRouting + "cache: {enabled: true, min_confidence: 0.5}\n");
  ASSERT_TRUE(c.ok());
  auto router = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor()).value();
  provider->push("m-fast", ScriptedReply::text("slow", 30s));
  provider->set_default("m-fast", ScriptedReply::text("The Seine flows through Paris."));
  asio::cancellation_signal signal;
  auto leader = asio::co_spawn(ioc, wrapped(route_request(router, ask())),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ioc.restart();
  while (provider->calls("m-fast") == 0) ioc.run_one();
  auto waiter = asio::co_spawn(ioc, wrapped(route_request(router, ask())), asio::use_future);
  // poll_one() runs a ready handler without blocking. Fifty turns are meant to bring the second
  // request to the point where it waits, while the leader's 30 s timer stays pending.
  for (int i = 0; i < 50; ++i) ioc.poll_one();
  EXPECT_EQ(provider->calls("m-fast"), 1u);  // the second request waits
  const auto start = std::chrono::steady_clock::now();
  signal.emit(asio::cancellation_type::terminal);
  while (waiter.wait_for(0s) != std::future_status::ready) ioc.run_one();
  // The bound of 10 s is well under the leader's 30 s reply, so it tells a wake-up through the
  // cancellation from one by the end of that call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto r = std::move(*waiter.get());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->cache);  // it missed and answered alone
  EXPECT_EQ(provider->calls("m-fast"), 2u);
  while (leader.wait_for(0s) != std::future_status::ready) ioc.run_one();
  // The leader is run to its end first, so that its future is ready and get() delivers the
  // cancellation as an exception instead of blocking this thread, which is the one running the
  // io_context.
  EXPECT_THROW(leader.get(), boost::system::system_error);
  EXPECT_EQ(router->inflight.size(), 0u);
}

TEST_F(RouteTest, BypassAndRefreshNeverTouchTheInflightMap) {
  auto router = make("", "cache: {enabled: true, min_confidence: 0.5}\n");
  provider->set_default("m-fast", ScriptedReply::text("The Seine flows through Paris."));
  for (CacheMode mode : {CacheMode::Bypass, CacheMode::Refresh}) {
    RouteRequest req = ask();
    req.cache = mode;
    // A stale entry under the same key would make a request wait if it looked.
    const uint64_t key = router->cache_key(req, RouteExplanation{}).key.lo;
    // Nobody will ever signal this notifier. A request that looked it up would wait instead of
    // answering, and one that joined it could not give a result without a cache entry.
    router->inflight.with([&](auto& m) { m[key] = std::make_shared<InflightNotifier>(); });
    auto r = route(router, req);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->cache);
    // Empties the map so that the next mode starts with just its own planted entry.
    router->inflight.with([](auto& m) { m.clear(); });
  }
}

}  // namespace
}  // namespace zelph
