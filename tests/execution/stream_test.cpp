// The streamed route: the streamed attempt's failures, the relay layers, the
// hedged first step, and what a dropped stream releases.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "execution/large_answer.hpp"
#include "execution/route_fixture.hpp"
#include "execution/stream_layers.hpp"
#include "execution/stream_route.hpp"
#include "providers/clients.hpp"
#include "support/fake_router.hpp"
#include "support/fake_upstream.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::kModels;
using test::kRouting;
using test::run;
using test::ScriptedStream;

using Item = ProviderResult<StreamEvent>;

// Both open() and drain() run through go(), so a route and its events are taken on one clock. A
// test that wants driven time must set driven_time before its first open(); mixing the two would
// measure delays and time-outs on different clocks.
class StreamTest : public test::RouteFixture {
 protected:
  Result<StreamedRoute> open(const std::shared_ptr<Router>& router, RouteRequest req) {
    return go(route_stream(router, std::move(req)));
  }
  // Every item of the events, up to the end.
  std::vector<Item> drain(StreamedRoute& route) {
    // The lambda captures nothing and takes the stream as a parameter, so the coroutine frame does
    // not depend on a closure object. The stream is held by reference, and the caller's route must
    // therefore outlive the run.
    auto all = [](ProviderStream& s) -> asio::awaitable<std::vector<Item>> {
      // An error item is kept like any other and does not stop the loop; only an empty optional
      // does. Tests can so check what follows an error.
      std::vector<Item> out;
      while (auto item = co_await s.next()) out.push_back(std::move(*item));
      co_return out;
    };
    return go(all(*route.events));
  }
  // On the driven clock once a test has asked for it.
  template <typename T>
  T go(asio::awaitable<T> aw) {
    return driven_time ? run_driven(std::move(aw)) : run(ioc, std::move(aw));
  }
  bool driven_time = false;
  // Joins only the text deltas. Errors and tool events are skipped, so an equal text says nothing
  // about how the stream ended.
  static std::string text_of(const std::vector<Item>& items) {
    std::string out;
    for (const Item& i : items) {
      if (i.ok()) {
        if (const auto* t = std::get_if<TextDelta>(&i.value())) out += t->text;
      }
    }
    return out;
  }
};

// One candidate, one try, a 1 s model time-out.
constexpr const char* kOneTry = "  cascade: {enabled: false}\n  default_timeout_secs: 1\n";

// The scripted usage of 1000 input and 500 output tokens is what the cost of 0.002 is worked out
// from.
TEST_F(StreamTest, ALiveStreamIsRelayedAndCounted) {
  auto router = make();
  provider->push_stream("m-fast", ScriptedStream::text({"The Seine ", "flows."}, 1000, 500));
  auto route = open(router, ask());
  ASSERT_TRUE(route.ok()) << route.error().message();
  EXPECT_EQ(route->served_by, "fast-1");
  EXPECT_EQ(route->model, "m-fast");
  ASSERT_EQ(route->attempts.size(), 1u);
  EXPECT_TRUE(route->attempts[0].detail.starts_with("streaming, ttft_ms=")) << route->attempts[0].detail;
  // The time to the first token and the attempt's latency must be the same number, so the whole
  // text is rebuilt from latency_ms.
  EXPECT_EQ(route->attempts[0].detail, "streaming, ttft_ms=" + std::to_string(route->attempts[0].latency_ms));
  auto items = drain(*route);
  EXPECT_EQ(text_of(items), "The Seine flows.");
  ASSERT_TRUE(std::holds_alternative<StreamDone>(items.back().value()));
  // Read after the drain, because opening alone does not count a call: a stream dropped half-way
  // leaves calls at 0, as a later test checks.
  const ModelStats stats = router->stats_snapshot()["fast-1"];
  EXPECT_EQ(stats.calls, 1u);
  EXPECT_EQ(stats.ok, 1u);
  EXPECT_DOUBLE_EQ(stats.total_cost_usd, 0.002);
}

// Whatever goes wrong before the first item is still a failure of the route itself, so open()
// returns an error and no events. The 3 s delays exceed the 1 s time-out of kOneTry, and driven
// time spares the real wait.
TEST_F(StreamTest, StreamedAttemptFailures) {
  driven_time = true;
  struct Case {
    const char* name;
    ScriptedStream stream;
    std::string detail;
    AttemptOutcome outcome;
    bool cooldown;
  };
  ScriptedStream slow_open;
  slow_open.open_delay = 3s;
  ScriptedStream slow_first;
  slow_first.items.emplace_back(3s, StreamEvent(TextDelta{"late"}));
  // No items and no error: the opening succeeds and the stream ends at once.
  ScriptedStream empty;
  ScriptedStream refusal;
  // The stream's first event is already its end, with 3 input tokens, no output and a refusal as
  // the reason.
  refusal.items.emplace_back(0ms, StreamEvent(StreamDone{3, 0, StopReason::Refusal}));
  ScriptedStream rejected;
  rejected.open_error = ProviderError(ProviderError::Kind::Rejected, "401 no");
  ScriptedStream busy;
  busy.open_error = ProviderError(ProviderError::Kind::Retryable, "503 busy");
  ScriptedStream first_error;
  // Here the opening succeeds and the error is the first item. It must be reported in the same
  // words as a rejected opening.
  first_error.items.emplace_back(0ms, Item(ProviderError(ProviderError::Kind::Rejected, "bad")));
  // Time-outs and retryable errors put the model in cooldown. An empty answer, a refusal and a
  // rejected request do not, whether the rejection comes at the opening or as the first item.
  const Case cases[] = {
      {"opening times out", slow_open, "timed out opening stream", AttemptOutcome::Error, true},
      {"first token times out", slow_first, "timed out waiting for first token", AttemptOutcome::Error, true},
      {"no events", empty, "stream ended with no events", AttemptOutcome::Empty, false},
      {"refusal first", refusal, "refused before any output", AttemptOutcome::Refusal, false},
      {"rejected opening", rejected, "request rejected: 401 no", AttemptOutcome::Error, false},
      {"retryable opening", busy, "retryable provider error: 503 busy", AttemptOutcome::Error, true},
      {"error first", first_error, "request rejected: bad", AttemptOutcome::Error, false},
  };
  for (const Case& c : cases) {
    // A new router for each case, since a cooldown or a count left by the case before would change
    // the result.
    auto router = make(kOneTry);
    provider->push_stream("m-fast", c.stream);
    auto route = open(router, ask());
    ASSERT_FALSE(route.ok()) << c.name;
    const std::string& msg = route.error().message();
    // With a single candidate and a single try, the attempt's detail must show up, in quotes, in
    // the message of the route's error.
    EXPECT_NE(msg.find("detail: \"" + c.detail + "\""), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(router->in_cooldown("fast-1"), c.cooldown) << c.name;
    const ModelStats stats = router->stats_snapshot()["fast-1"];
    EXPECT_EQ(stats.calls, 1u) << c.name;
    // The expected count is read off the detail text: 1 for the two cases that say "timed out", 0
    // for the other five.
    EXPECT_EQ(stats.timeouts, c.detail.find("timed out") != std::string::npos ? 1u : 0u) << c.name;
  }
  // No time left: no call at all.
  auto router = make(kOneTry);
  RouteRequest req = ask();
  // 150 ms is not zero, yet it is too little for the route to start an attempt, so the model's
  // call count stays at 0.
  req.max_latency_ms = 150;
  auto route = open(router, req);
  ASSERT_FALSE(route.ok());
  EXPECT_NE(route.error().message().find("request latency budget exhausted"), std::string::npos);
  EXPECT_EQ(router->stats_snapshot()["fast-1"].calls, 0u);
}

// Opening and first item each get their own wait of up to 1 s. With one limit over both, the 1.4 s
// would fail this route before its first token.
TEST_F(StreamTest, TheFirstItemWaitCountsFromTheOpening) {
  driven_time = true;
  auto router = make(kOneTry);
  ScriptedStream s = ScriptedStream::text({"ok"});
  s.open_delay = 700ms;
  s.items[0].first = 700ms;  // 1.4 s in all, each wait below the 1 s time-out
  provider->push_stream("m-fast", s);
  auto route = open(router, ask());
  ASSERT_TRUE(route.ok()) << route.error().message();
  EXPECT_EQ(text_of(drain(*route)), "ok");
}

// The first item comes at once, so the route has already been handed out when the 1 s time-out
// passes. The failure can then only arrive as an item, followed by the end of the stream.
TEST_F(StreamTest, TheModelTimeOutEndsARunningStream) {
  driven_time = true;
  auto router = make(kOneTry);
  ScriptedStream s;
  s.items.emplace_back(0ms, StreamEvent(TextDelta{"first"}));
  s.items.emplace_back(3s, StreamEvent(TextDelta{"too late"}));
  provider->push_stream("m-fast", s);
  auto route = open(router, ask());
  ASSERT_TRUE(route.ok());
  auto items = drain(*route);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text_of(items), "first");
  ASSERT_FALSE(items[1].ok());
  EXPECT_EQ(items[1].error().display(), "retryable provider error: stream exceeded model timeout");
  const ModelStats stats = router->stats_snapshot()["fast-1"];
  EXPECT_EQ(stats.errors, 1u);
  EXPECT_EQ(stats.timeouts, 1u);
  // The same time-out before the first token does cause a cooldown; once the model has begun to
  // answer, it counts as an error and a time-out only.
  EXPECT_FALSE(router->in_cooldown("fast-1"));
  // The route still holds its events here, so the upstream stream was released by the time-out and
  // not by the route's destruction.
  EXPECT_EQ(provider->live_streams(), 0u);
}

TEST_F(StreamTest, ADroppedStreamFreesItsSlotAndItsUpstreamConnection) {
  // A fake server in place of the scripted provider, because this test has to see a real
  // connection being closed.
  test::FakeUpstream fake;
  // One chunk of text with no finish reason: enough for open() to return a live route, after which
  // the response hangs and the stream stays unfinished.
  test::CannedResponse hanging = test::CannedResponse::sse(
      {R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"});
  hanging.end = test::CannedResponse::End::Hang;
  fake.push(hanging);
  // max_concurrency is 1, so a slot that is not given back shows up as soon as a second request
  // needs it.
  auto made = test::router_over_fake(
      fake,
      "providers:\n  p: {kind: openai}\n"
      "models:\n  - {name: fast-1, provider: p, model: m-fast, tier: fast, context_window: 8000, max_concurrency: 1}\n" +
          std::string(kRouting),
      ioc.get_executor());
  ASSERT_TRUE(made.ok()) << made.error().chain_text();
  auto router = std::move(made).value();

  auto first = open(router, ask());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(router->stats_snapshot()["fast-1"].in_flight, 1u);
  // Destroying the events must give the slot back on the spot: the next check comes before the
  // io_context runs again.
  first->events.reset();
  EXPECT_EQ(router->stats_snapshot()["fast-1"].in_flight, 0u);
  // A stopped io_context runs no handlers until restart() is called. poll() then runs those that
  // are ready, without blocking, so that the closing of the connection can go through.
  ioc.restart();
  ioc.poll();
  // The fake notices the closed connection in its own time, so the count is waited for, up to 3 s,
  // and not read once.
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return fake.connections_closed() >= 1; }, 3s));
  // A stream dropped by its reader is not counted as a call at all, neither good nor bad.
  EXPECT_EQ(router->stats_snapshot()["fast-1"].calls, 0u);

  // The slot is free for the next request, which gets the fake's own answer.
  auto second = open(router, ask());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(text_of(drain(*second)), "Hello from the fake upstream.");
}

// The index comes from the upstream and may be any 64-bit number. A list with a place for each
// index up to 2^40 would need over a million million entries, so the gathering for the cache must
// not size anything by it.
TEST_F(StreamTest, AHugeToolIndexIsGatheredWithoutAList) {
  auto router = make("", "cache: {enabled: true}\n");
  ScriptedStream s;
  const uint64_t huge = uint64_t{1} << 40;
  s.items.emplace_back(0ms, StreamEvent(ToolCallStart{huge, "call_1", "lookup"}));
  s.items.emplace_back(0ms, StreamEvent(ToolCallArgs{huge, "{\"q\":1}"}));
  s.items.emplace_back(0ms, StreamEvent(StreamDone{4, 2, StopReason::ToolUse}));
  provider->push_stream("m-fast", s);
  RouteRequest req = ask();
  req.tools.push_back(ToolSpec{"lookup", "looks up", boost::json::object{}});
  // The request is copied into open(), because the cache key is made from the same request after
  // the drain.
  auto route = open(router, req);
  ASSERT_TRUE(route.ok()) << route.error().message();
  auto items = drain(*route);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<ToolCallStart>(items[0].value()).index, huge);  // no relay renumbers it
  EXPECT_EQ(router->response_cache.counters().stores, 1u);
  auto hit = router->response_cache.lookup_exact(router->cache_key(req, RouteExplanation{}));
  ASSERT_TRUE(hit);
  // One gathered call, whatever its index was.
  ASSERT_EQ(hit->answer->tool_calls.size(), 1u);
  EXPECT_EQ(hit->answer->tool_calls[0].arguments, "{\"q\":1}");
}

// A large streamed answer is scored and stored on the pool, whole.
TEST_F(StreamTest, ALargeStreamedAnswerIsStoredInTheCacheWhole) {
  auto router = make("", "cache: {enabled: true, min_confidence: 0}\n");
  ScriptedStream s;
  // Each half is below the limit and only their sum is above it: a limit of 100 would give 51 + 51
  // = 102. The size must therefore be judged on the gathered answer and not on a single delta.
  const std::string half(kLargeAnswerBytes / 2 + 1, 'a');
  s.items.emplace_back(0ms, StreamEvent(TextDelta{half}));
  s.items.emplace_back(0ms, StreamEvent(TextDelta{half}));
  s.items.emplace_back(0ms, StreamEvent(StreamDone{4, 2, StopReason::EndTurn}));
  provider->push_stream("m-fast", s);
  RouteRequest req = ask();
  auto route = open(router, req);
  ASSERT_TRUE(route.ok()) << route.error().message();
  auto items = drain(*route);
  ASSERT_EQ(items.size(), 3u);
  // No wait is needed between the drain and this check: the store must be finished by the time the
  // reader sees the end of the stream.
  EXPECT_EQ(router->response_cache.counters().stores, 1u);
  auto hit = router->response_cache.lookup_exact(router->cache_key(req, RouteExplanation{}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answer->answer, half + half);
}

// The call named zelph_answer_template is taken out of the stream together with its arguments, and
// the calls after it move down to close the gap. The client must not be able to tell that a call
// was there.
TEST_F(StreamTest, TheAnswerPlanCallIsHiddenAndCallsRenumbered) {
  auto router = make("  speculative_answer: {enabled: true}\n");
  ScriptedStream s;
  s.items.emplace_back(0ms, StreamEvent(ToolCallStart{0, "call_plan", "zelph_answer_template"}));
  s.items.emplace_back(0ms, StreamEvent(ToolCallArgs{0, "{\"template\":\"x\"}"}));
  s.items.emplace_back(0ms, StreamEvent(ToolCallStart{1, "call_data", "lookup"}));
  s.items.emplace_back(0ms, StreamEvent(ToolCallArgs{1, "{\"q\":"}));
  s.items.emplace_back(0ms, StreamEvent(ToolCallArgs{1, "1}"}));
  s.items.emplace_back(0ms, StreamEvent(StreamDone{4, 2, StopReason::ToolUse}));
  // Streams pushed for one model are used in the order of pushing: the first open() gets this one,
  // the second gets only_plan.
  provider->push_stream("m-fast", s);
  ScriptedStream only_plan;
  only_plan.items.emplace_back(0ms, StreamEvent(ToolCallStart{0, "call_plan", "zelph_answer_template"}));
  only_plan.items.emplace_back(0ms, StreamEvent(StreamDone{4, 2, StopReason::ToolUse}));
  provider->push_stream("m-fast", only_plan);
  RouteRequest req = ask();
  req.tools.push_back(ToolSpec{"lookup", "looks up", boost::json::object{}});

  auto route = open(router, req);
  ASSERT_TRUE(route.ok()) << route.error().message();
  auto items = drain(*route);
  // Six events go in; the start and the arguments of the plan call are removed, and four come out.
  // Index 1 becomes 0 in the start and in both argument pieces.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<ToolCallStart>(items[0].value()), (ToolCallStart{0, "call_data", "lookup"}));
  EXPECT_EQ(std::get<ToolCallArgs>(items[1].value()), (ToolCallArgs{0, "{\"q\":"}));
  EXPECT_EQ(std::get<ToolCallArgs>(items[2].value()), (ToolCallArgs{0, "1}"}));
  // A real call is left, so the stop reason stays as the model gave it.
  EXPECT_EQ(std::get<StreamDone>(items[3].value()).stop, StopReason::ToolUse);

  route = open(router, req);
  ASSERT_TRUE(route.ok());
  items = drain(*route);
  ASSERT_EQ(items.size(), 1u);
  // With its only call hidden, the answer has no tool use left. The stop reason must change too,
  // or the client would be told of a tool call it never received.
  EXPECT_EQ(std::get<StreamDone>(items[0].value()).stop, StopReason::EndTurn);
}

// The same tool name passes untouched when speculative_answer is not switched on: index 3 is not
// renumbered and the stop reason stays.
TEST_F(StreamTest, WithoutTheRelayPlanCallsReachTheClient) {
  auto router = make();
  ScriptedStream s;
  s.items.emplace_back(0ms, StreamEvent(ToolCallStart{3, "call_plan", "zelph_answer_template"}));
  s.items.emplace_back(0ms, StreamEvent(StreamDone{4, 2, StopReason::ToolUse}));
  provider->push_stream("m-fast", s);
  auto route = open(router, ask());
  ASSERT_TRUE(route.ok());
  auto items = drain(*route);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<ToolCallStart>(items[0].value()).index, 3u);
  EXPECT_EQ(std::get<StreamDone>(items[1].value()).stop, StopReason::ToolUse);
}

// canned_route() turns a finished result into events. Each tool call becomes a start and an
// arguments event, numbered by its place in the list, and the usage goes into the closing event.
TEST_F(StreamTest, ReadyAnswersAreCannedStreams) {
  RouteResult answer;
  answer.tool_calls = {ToolCall{"a", "f", "{}"}, ToolCall{"b", "g", "[1]"}};
  answer.usage = Usage{7, 3, 0.5};
  auto drain_canned = [&](const RouteResult& r) {
    StreamedRoute route = canned_route(r);
    return drain(route);
  };
  auto items = drain_canned(answer);
  // Two calls make 2 x 2 events, and the closing one makes five. The empty answer text adds no
  // delta.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(std::get<ToolCallStart>(items[0].value()), (ToolCallStart{0, "a", "f"}));
  EXPECT_EQ(std::get<ToolCallArgs>(items[1].value()), (ToolCallArgs{0, "{}"}));
  EXPECT_EQ(std::get<ToolCallStart>(items[2].value()), (ToolCallStart{1, "b", "g"}));
  EXPECT_EQ(std::get<ToolCallArgs>(items[3].value()), (ToolCallArgs{1, "[1]"}));
  EXPECT_EQ(std::get<StreamDone>(items[4].value()), (StreamDone{7, 3, StopReason::ToolUse}));

  RouteResult text;
  text.answer = "hello";
  text.usage = Usage{1, 2, 0};
  items = drain_canned(text);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<TextDelta>(items[0].value()).text, "hello");
  // Without tool calls the stop reason is EndTurn, with them it is ToolUse; the token counts are
  // those of the usage.
  EXPECT_EQ(std::get<StreamDone>(items[1].value()), (StreamDone{1, 2, StopReason::EndTurn}));

  // A rule's tool call comes as such a stream, without a model.
  auto router = make("  rules:\n    - name: weather\n      any: [weather]\n"
                     "      respond_with_tool: {name: get_weather}\n");
  RouteRequest req = ask("what is the weather like today in Paris");
  req.tools.push_back(ToolSpec{"get_weather", "weather", boost::json::object{}});
  auto route = open(router, req);
  ASSERT_TRUE(route.ok()) << route.error().message();
  EXPECT_EQ(route->served_by, "rule:weather");
  // A start, the arguments and the end: an arguments event is sent even though the rule names no
  // arguments.
  EXPECT_EQ(drain(*route).size(), 3u);
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(StreamTest, AbstentionIsAnErrorHere) {
  auto router = make("  weak_retrieval: {action: abstain, threshold: 0.9}\n");
  RouteRequest req = ask();
  // The only chunk scores 0.1, under the threshold of 0.9, which sets off the abstain action. On
  // the streamed route this comes back as an error with no stream to read.
  req.context.push_back(Chunk{"Paris is in France.", 0.1, std::nullopt});
  auto route = open(router, req);
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error().message(), "policy abstained: weak retrieval");
}

// The primary needs 5 s to open and the hedge starts after 50 ms and answers at once. The test
// runs on the real clock, and stays short only because the race does not wait for the loser.
TEST_F(StreamTest, TheHedgeWinsAStreamThatIsSlowToOpen) {
  auto router = make("  hedge: {after_ms: 50}\n");
  ScriptedStream slow = ScriptedStream::text({"slow"});
  slow.open_delay = 5s;
  provider->push_stream("m-fast", slow);
  provider->push_stream("m-bal", ScriptedStream::text({"fast"}));
  log::ScopedCapture cap("info");
  auto route = open(router, ask());
  ASSERT_TRUE(route.ok()) << route.error().message();
  EXPECT_EQ(route->served_by, "bal-1");
  // The attempts are listed in the order they started, so the cancelled primary comes first
  // although the hedge served the answer.
  ASSERT_EQ(route->attempts.size(), 2u);
  EXPECT_EQ(route->attempts[0].model, "fast-1");
  EXPECT_EQ(route->attempts[0].detail, "cancelled: hedge lost the race");
  EXPECT_EQ(route->attempts[1].model, "bal-1");
  EXPECT_EQ(cap.sink().find("hedging stream").size(), 1u);
  EXPECT_TRUE(cap.sink().find("calling").empty());
  // Losing the race must cancel the primary's opening at the provider, and not merely ignore its
  // result.
  EXPECT_EQ(provider->cancelled("m-fast"), 1u);
  EXPECT_EQ(text_of(drain(*route)), "fast");
}

TEST_F(StreamTest, APrimaryEndingOnTheTurnTheHedgeFallsDueIsAlone) {
  // As for the plain cascade: the primary's failed opening arrives 10 ms in
  // and takes until 60 ms to hand back; the hedge falls due at 30 ms.
  provider->on_reply("m-fast", [] { std::this_thread::sleep_for(50ms); });
  // The outcome hangs on which of two events is handled first on the real clock, so one pass would
  // prove little.
  for (int i = 0; i < 8; ++i) {
    auto router = make("  hedge: {after_ms: 30}\n");
    ScriptedStream refused;
    refused.open_delay = 10ms;
    refused.open_error = ProviderError(ProviderError::Kind::Transport, "down");
    provider->push_stream("m-fast", refused);
    ScriptedStream answer = ScriptedStream::text({"The Seine."});
    answer.open_delay = 5ms;
    provider->push_stream("m-bal", answer);
    log::ScopedCapture cap("info");
    auto route = open(router, ask());
    ASSERT_TRUE(route.ok()) << route.error().message();
    EXPECT_EQ(route->served_by, "bal-1");
    ASSERT_EQ(route->attempts.size(), 2u);
    // The primary ended by itself, so its own error must be kept and not be replaced by the text
    // for a lost race.
    EXPECT_EQ(route->attempts[0].detail, "transport error: down");
    EXPECT_EQ(route->attempts[1].model, "bal-1");
    // On a loaded machine the hedge's timer may be handled before the primary's end
    // reaches the race; the hedge then starts as it should. Either way the answer holds.
    EXPECT_EQ(text_of(drain(*route)), "The Seine.");
  }
}

// What a streamed answer costs is known only from the usage in its closing event, so the user
// cannot be charged at the opening.
TEST_F(StreamTest, TheStreamedAnswerIsChargedWhenItsDoneArrives) {
  auto router = make("", "server: {per_user: {}}\n");
  router->user_budgets.with([](StringMap<UserBucket>& m) { m["alice"] = UserBucket{}; });
  provider->push_stream("m-fast", ScriptedStream::text({"The Seine."}, 1000, 500));
  RouteRequest req = ask();
  req.user = "alice";
  auto route = open(router, req);
  ASSERT_TRUE(route.ok());
  auto spent = [&] { return router->user_budgets.with([](StringMap<UserBucket>& m) { return m["alice"].spent_usd; }); };
  // The first item has already arrived by now, and still nothing is charged.
  EXPECT_EQ(spent(), 0.0);
  drain(*route);
  EXPECT_DOUBLE_EQ(spent(), 0.002);
}

TEST_F(StreamTest, TheStreamRowCarriesTheRealUsageOrTheFailure) {
  // The request's budget (20 s) is the attempt's time-out, on driven time:
  // only the slow stream outlasts it, however slowly the others run.
  driven_time = true;
  auto router = make("  max_latency_ms: 20000\n", store_section());
  provider->push_stream("m-fast", ScriptedStream::text({"The Seine."}, 1000, 500));
  auto done = open(router, ask());
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(rows(*router).empty());  // written when the stream ends
  drain(*done);

  // Live streams that fail keep the route's result beside the error.
  ScriptedStream slow;
  // Each failing stream begins with a delta at 0 ms. This gets the route opened, so the failure
  // falls in the running stream and the row can keep the route's result.
  slow.items.emplace_back(0ms, StreamEvent(TextDelta{"The"}));
  // 60 s lies well past the 20 s budget, so this delta is not reached.
  slow.items.emplace_back(60s, StreamEvent(TextDelta{" Seine."}));
  // Ends after its text without a StreamDone, which must count as a failure and not as a short
  // answer.
  ScriptedStream cut;
  cut.items.emplace_back(0ms, StreamEvent(TextDelta{"The"}));
  // A copy of cut, to which an error is added; the two must stay separate scripts.
  ScriptedStream broken = cut;
  broken.items.emplace_back(0ms, Item(ProviderError(ProviderError::Kind::Transport, "reset by peer")));
  ScriptedStream hanging = cut;
  hanging.hang = true;
  struct Case {
    ScriptedStream stream;
    bool drop;
    std::string error;
  };
  const Case cases[] = {
      {slow, false, "retryable provider error: stream exceeded model timeout"},
      {cut, false, "stream ended without completing"},
      {broken, false, "transport error: reset by peer"},
      {hanging, true, "stream closed by the client before it ended"},
  };
  for (const Case& c : cases) {
    provider->push_stream("m-fast", c.stream);
    auto route = open(router, ask());
    ASSERT_TRUE(route.ok()) << c.error;
    if (c.drop) {
      // Destroying the events is what writes the row here, since the reader will not see an end.
      route->events.reset();
    } else {
      drain(*route);
    }
  }
  // An unknown model fails in open() itself, so there is no stream whose end could write the row.
  // The failing route has to write it.
  RouteRequest unknown = ask();
  unknown.model = "nope";
  ASSERT_FALSE(open(router, unknown).ok());

  auto written = rows(*router);
  // One good stream, four failing ones and the route that did not open: six rows. They are in the
  // order of writing, so case i is at 1 + i.
  ASSERT_EQ(written.size(), 2 + std::size(cases));
  for (const TraceRow& row : written) EXPECT_EQ(row.surface, "stream");
  const TraceRow& ok = written[0];
  EXPECT_EQ(ok.outcome, "ok");
  EXPECT_EQ(ok.served_by, "fast-1");
  EXPECT_EQ(ok.intent, "lookup");
  EXPECT_FALSE(ok.tier.empty());
  EXPECT_EQ(ok.phase, "plain");
  EXPECT_EQ(ok.input_tokens, 1000u);
  EXPECT_EQ(ok.output_tokens, 500u);
  EXPECT_DOUBLE_EQ(ok.cost_usd, 0.002);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TraceRow& row = written[1 + i];
    EXPECT_EQ(row.outcome, "error") << cases[i].error;
    EXPECT_EQ(row.error, cases[i].error);
    EXPECT_EQ(row.served_by, "fast-1") << cases[i].error;
    EXPECT_EQ(row.intent, ok.intent) << cases[i].error;
    EXPECT_EQ(row.tier, ok.tier) << cases[i].error;
    EXPECT_EQ(row.phase, ok.phase) << cases[i].error;
    // Usage comes with the closing event, and none of these streams delivered one, so tokens and
    // cost stay at zero.
    EXPECT_EQ(row.input_tokens, 0u) << cases[i].error;
    EXPECT_EQ(row.cost_usd, 0.0) << cases[i].error;
  }
  // A route that never opened has no result to keep.
  const TraceRow& failed = written.back();
  EXPECT_EQ(failed.outcome, "error");
  EXPECT_TRUE(failed.served_by.empty());
  EXPECT_TRUE(failed.error->starts_with("no model satisfies")) << *failed.error;
}

// An answer without end in pieces of `piece` bytes, text and arguments of
// call 0 by turns; counts the pieces it has made and itself alive.
class EndlessText final : public ProviderStream {
 public:
  // The counters are shared with the test, which reads them after the stream has been destroyed.
  EndlessText(size_t piece, std::shared_ptr<size_t> made, std::shared_ptr<int> alive)
      : piece_(piece), made_(std::move(made)), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~EndlessText() override { --*alive_; }
  asio::awaitable<std::optional<Item>> next() override {
    // The count goes up before the test for even, so piece 1 is text, piece 2 is arguments, and so
    // on.
    if (++*made_ % 2 == 0) co_return Item(StreamEvent(ToolCallArgs{0, std::string(piece_, 'x')}));
    co_return Item(StreamEvent(TextDelta{std::string(piece_, 'x')}));
  }

 private:
  size_t piece_;
  std::shared_ptr<size_t> made_;
  std::shared_ptr<int> alive_;
};

TEST_F(StreamTest, AStreamedAnswerPastTheSizeLimitEndsMalformed) {
  std::string models = kModels;
  const std::string fast = "tier: fast, context_window: 8000";
  // Gives fast-1 a single slot by editing the shared configuration text. If that text no longer
  // holds the searched words, replace() throws std::out_of_range and the test fails loudly.
  models.replace(models.find(fast), fast.size(), fast + ", max_concurrency: 1");
  auto config = parse_config(models + kRouting + "cache: {enabled: true}\n");
  ASSERT_TRUE(config.ok()) << config.error().chain_text();
  auto router = Router::create(std::move(config).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor()).value();

  // Text and arguments count towards the one limit.
  constexpr size_t kPiece = size_t{1} << 20;
  auto made = std::make_shared<size_t>(0);
  auto alive = std::make_shared<int>(0);
  // The opened stream is put together by hand in place of route_stream(), so that the relay layers
  // can be run over a source that does not end.
  OpenedStream opened;
  opened.model = router->config.models[0];
  opened.first_event = ToolCallStart{0, "call_1", "lookup"};
  // Taken from the router's own clock, because the model time-out is measured against it. The 60 s
  // below leave the size limit to end the stream first.
  opened.started = router->health().clock().now();
  opened.timeout = 60s;
  opened.stream = std::make_unique<EndlessText>(kPiece, made, alive);
  // A real slot is taken and handed over with the opened stream, so that the check at the end can
  // show that the layers gave it back.
  opened.permit = router->try_acquire_model_slot("fast-1");
  ASSERT_EQ(opened.permit.kind, SlotGrant::Kind::Granted);
  StreamedRoute route = wrap_model_stream(router, std::move(opened), RouteExplanation{}, {}, ask());
  // The cache layer goes on the outside and takes over the wrapped events. It therefore sees the
  // size error as an item, and must not store what it has gathered.
  std::unique_ptr<ProviderStream> events =
      fill_cache_from_stream(router, ask(), route.decision, route.served_by, route.model, std::move(route.events));

  // Only the byte count and the errors are kept, where drain() would hold every piece, some 64 MiB
  // in all.
  struct Drained {
    size_t bytes = 0;
    std::vector<ProviderError> errors;
  };
  auto all = [](ProviderStream& s) -> asio::awaitable<Drained> {
    Drained out;
    while (auto item = co_await s.next()) {
      if (!item->ok()) {
        out.errors.push_back(item->error());
      } else if (const auto* t = std::get_if<TextDelta>(&item->value())) {
        out.bytes += t->text.size();
      } else if (const auto* a = std::get_if<ToolCallArgs>(&item->value())) {
        out.bytes += a->delta.size();
      }
    }
    co_return out;
  };
  const Drained drained = run(ioc, all(*events));
  EXPECT_EQ(drained.bytes, kMaxStreamedAnswer);  // all up to the limit, nothing past it
  ASSERT_EQ(drained.errors.size(), 1u);
  EXPECT_EQ(drained.errors[0],
            ProviderError(ProviderError::Kind::Malformed, "streamed answer larger than 67108864 bytes"));
  // Nothing was read past the piece that crossed the limit, and the upstream
  // transfer and the slot went with the error, while the chain itself is
  // still held.
  EXPECT_EQ(*made, kMaxStreamedAnswer / kPiece + 1);
  EXPECT_EQ(*alive, 0);
  EXPECT_EQ(router->stats_snapshot()["fast-1"].in_flight, 0u);
  EXPECT_EQ(router->stats_snapshot()["fast-1"].errors, 1u);
  EXPECT_EQ(router->response_cache.counters().stores, 0u);
}

// The error item sits in the middle of an answer that then goes on to a proper StreamDone. A
// completed stream alone is therefore not enough for the cache; an error seen anywhere on the way
// must rule the answer out.
TEST_F(StreamTest, AnAnswerThatCarriedAnErrorIsNotCached) {
  const Item error(ProviderError(ProviderError::Kind::Transport, "reset by peer"));
  const std::pair<bool, uint64_t> cases[] = {{false, 1u}, {true, 0u}};  // with an error item: stores
  for (const auto& [with_error, stores] : cases) {
    auto router = make("", "cache: {enabled: true}\n");
    ScriptedStream s;
    s.items.emplace_back(0ms, StreamEvent(ToolCallStart{0, "call_1", "lookup"}));
    if (with_error) s.items.emplace_back(0ms, error);
    s.items.emplace_back(0ms, StreamEvent(ToolCallArgs{0, "{\"q\":1}"}));
    s.items.emplace_back(0ms, StreamEvent(StreamDone{4, 2, StopReason::ToolUse}));
    provider->push_stream("m-fast", s);
    RouteRequest req = ask();
    req.tools.push_back(ToolSpec{"lookup", "looks up", boost::json::object{}});
    auto route = open(router, req);
    ASSERT_TRUE(route.ok()) << route.error().message();
    // The reader still gets all the items, the error included: four with it, three without. Only
    // the storing differs.
    EXPECT_EQ(drain(*route).size(), with_error ? 4u : 3u);
    EXPECT_EQ(router->response_cache.counters().stores, stores) << with_error;
  }
}

}  // namespace
}  // namespace zelph
