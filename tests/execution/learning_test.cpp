// Parking learnable calls after a model turn and settling their results in
// the next request: learning, label rows, outcome counting and quarantine.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <vector>

#include "execution/learning.hpp"
#include "execution/route_fixture.hpp"
#include "learn/trace_support.hpp"
#include "store/sqlite.hpp"
#include "util/log.hpp"

namespace zelph::test {
namespace {

// The shape is the question in lower case with its changing parts turned into slots: "Paris"
// becomes <text> and "3" becomes <num>. The two constants belong together, so a change to one
// needs the same change in the other.
constexpr const char* kQuestionText = "Weather in Paris for 3 days";
constexpr const char* kShape = "weather in <text> for <num> days";

// The default arguments repeat the values of kQuestionText, so a learned route can fill both from
// the question's slots. A test that parks several calls gives each its own id, because results are
// matched to calls by id.
ToolCall weather_call(std::string id = "c1", std::string args = R"({"city":"Paris","days":3})") {
  return ToolCall{std::move(id), "get_weather", std::move(args)};
}

ToolSpec tool_spec(std::string name) { return ToolSpec{std::move(name), "", nullptr}; }

// The request whose model answer carries the call.
RouteRequest asking(const std::string& question = kQuestionText) {
  RouteRequest r;
  r.messages.push_back(ChatMessage::user(question));
  // The second tool gives the allow_tools case below a name that is offered but is not the one
  // called.
  r.tools = {tool_spec("get_weather"), tool_spec("other")};
  r.tags = {"t"};
  return r;
}

// The next request: the call and its result appended.
RouteRequest answering(const ToolCall& call, const std::string& result, RouteRequest r = asking()) {
  // The result carries the call's id, which is what ties it to the parked call. Since the request
  // is a parameter, a caller can pass one that already holds a call and a result, and so stack a
  // second pair on top.
  r.messages.push_back(ChatMessage{"assistant", "", {call}, std::nullopt});
  r.messages.push_back(ChatMessage{"tool", result, {}, call.id});
  return r;
}

// An absent field yields a marker instead of a failure here, so the caller's comparison fails and
// prints it. The field must hold a string: std::get throws for any other alternative.
std::string field_text(const log::Record& r, std::string_view name) {
  for (const log::Field& f : r.fields) {
    if (f.name == name) return std::get<std::string>(f.value);
  }
  return "<missing>";
}

// Tests park a call with park(), hand the follow-up request to settle_tool_results, then look at
// the router's maps, its route memory, the captured log and, for quarantine, the store file.
class LearningTest : public RouteFixture {
 protected:
  // A router over the manual clock.
  std::shared_ptr<Router> build(const std::string& routing, const std::string& extra = "") {
    // The pieces are joined as plain YAML text. The routing argument continues the section opened
    // by kRouting and so must be indented, while extra starts new top-level sections.
    auto c = parse_config(std::string(kModels) + kRouting + routing + extra);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor(),
                            RouterOptions{&clock});
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Drives the coroutine to its end on the test's own thread, so the parked state can be checked
  // as soon as this returns. The deadline is five seconds on the manual clock, which stands still
  // meanwhile.
  void park(Router& router, const RouteRequest& request, const std::vector<ToolCall>& calls) {
    auto fut = asio::co_spawn(ioc, register_learnable_call(clock.now() + 5s, router, request, calls),
                              asio::use_future);
    // An io_context that has run out of work is stopped, and run_one then returns at once without
    // running anything. Without the restart a second park() in the same test would spin forever.
    ioc.restart();
    while (fut.wait_for(0s) != std::future_status::ready) ioc.run_one();
    // Rethrows whatever the coroutine threw, so an exception fails the test instead of being lost.
    fut.get();
  }
  // Reads through a second, read-only connection to the file, so it sees only what has been
  // written out. Flush the trace store before calling it.
  std::vector<std::vector<std::string>> heal_rows() {
    auto conn = open_store_readonly(dir_ + "/traces.db");
    EXPECT_TRUE(conn.ok());
    auto st = conn->prepare("SELECT kind, subject, detail FROM heal_log");
    EXPECT_TRUE(st.ok());
    std::vector<std::vector<std::string>> out;
    while (*st->step()) {
      out.push_back({std::string(st->column_bytes(0)), std::string(st->column_bytes(1)),
                     std::string(st->column_bytes(2))});
    }
    return out;
  }

  // The router keeps a pointer to this clock. As a fixture member it outlives the routers, which
  // are locals of the test bodies, and time passes only when a test advances it.
  ManualClock clock;
};

TEST_F(LearningTest, CleanTurnIsLearnedWithItsPlannedTemplate) {
  auto router = build(kLearnOn);
  log::ScopedCapture cap("info");
  // Stands in for a turn that planned its answer beside the data call. The entry is keyed by the
  // data call's id and carries the owner of the same request, so settling "c1" can join the
  // template to the learned route.
  router->pending_templates.with([&](ParkedMap<PendingTemplate>& m) {
    m.insert_or_assign("c1", PendingTemplate{"It is {{temp}}", "", clock.now(), true, parked_owner(asking()), {}});
  });
  park(*router, asking(), {weather_call()});
  ASSERT_EQ(router->pending_learn.size(), 1u);

  settle_tool_results(*router, answering(weather_call(), R"({"temp":21})"));
  EXPECT_EQ(router->pending_learn.size(), 0u);
  auto routes = router->route_memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].shape, kShape);
  EXPECT_EQ(routes[0].tool, "get_weather");
  // Slots are numbered in the order they occur in the question: s0 is the city, s1 the days. The
  // days slot is written as a quoted string although the call sent the number 3.
  EXPECT_EQ(routes[0].args_template, R"({"city":"{{s0}}","days":"{{s1}}"})");
  // The planned template waits for agreement, as one turn of the request's
  // identity; served to no one yet.
  EXPECT_EQ(routes[0].answer_template, std::nullopt);
  ASSERT_EQ(routes[0].waiting_templates.size(), 1u);
  EXPECT_EQ(routes[0].waiting_templates[0].text, "It is {{temp}}");
  EXPECT_TRUE(routes[0].waiting_templates[0].needs_analysis);
  ASSERT_EQ(routes[0].waiting_templates[0].observed.size(), 1u);
  EXPECT_EQ(routes[0].waiting_templates[0].observed[0].identity, request_identity(*router, asking()).who);
  EXPECT_EQ(routes[0].scope, request_scope(asking()));
  EXPECT_EQ(routes[0].vector, std::nullopt);  // no semantic cache, no embedding
  auto lines = cap.sink().find("learned route from a clean turn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field_text(lines[0], "shape"), kShape);
  EXPECT_EQ(field_text(lines[0], "tool"), "get_weather");

  // The next question of that shape is answered by the route.
  EXPECT_TRUE(router->route_memory.match_request(request_scope(asking()), "Weather in Rome for 5 days"));
}

// A planned template is kept whatever words it holds, waiting under the
// identity of its request: its system message counts, what a clock or a
// counter writes in it (a date that changes every day) does not. A request of a megabyte or
// more is read on the blocking pool, when parked and when routed.
TEST_F(LearningTest, APlannedTemplateWaitsUnderTheIdentityOfItsRequest) {
  // The second round puts 1,048,576 filler bytes before the system text, which takes the request
  // over the megabyte limit. Both rounds must give the same results, so the thread that reads the
  // request makes no difference.
  for (const size_t filler : {size_t{0}, size_t{1} << 20}) {
    SCOPED_TRACE(std::to_string(filler) + " bytes before the system text");
    auto router = build(kLearnOn);
    auto with_system = [&](const std::string& date) {
      RouteRequest request = asking();
      request.messages.insert(request.messages.begin(),
                              ChatMessage{"system", std::string(filler, 'x') + " You assist jane victim. Today is " + date,
                                          {}, std::nullopt});
      return request;
    };
    const RouteRequest request = with_system("2026-05-02");
    router->pending_templates.with([&](ParkedMap<PendingTemplate>& m) {
      m.insert_or_assign("c1", PendingTemplate{"jane, it is {{temp}}", "", clock.now(), false,
                                               parked_owner(request), {}});
    });
    park(*router, request, {weather_call()});
    settle_tool_results(*router, answering(weather_call(), R"({"temp":21})", request));
    auto routes = router->route_memory.snapshot_routes();
    ASSERT_EQ(routes.size(), 1u);
    ASSERT_EQ(routes[0].waiting_templates.size(), 1u);
    EXPECT_EQ(routes[0].waiting_templates[0].text, "jane, it is {{temp}}");
    // Uses at() so that an empty list throws and fails the test instead of reading past the end.
    const TemplateObservation& seen = routes[0].waiting_templates[0].observed.at(0);
    const TurnIdentity identity{seen.identity, seen.text};
    EXPECT_EQ(identity, request_identity(*router, request));
    // As the learned-route step reads it: on the pool from a megabyte.
    const RequestProfile profile = RequestProfile::of(request);
    auto read = asio::co_spawn(ioc, await_request_identity(*router, request, profile), asio::use_future);
    ioc.restart();
    while (read.wait_for(0s) != std::future_status::ready) ioc.run_one();
    EXPECT_EQ(read.get(), identity);
    // Only the day differs, 02 against 03, so the identity must stay the same. Otherwise each new
    // day would look like another party and turns would never add up to agreement.
    EXPECT_EQ(identity, request_identity(*router, with_system("2026-05-03")));
    EXPECT_NE(identity, request_identity(*router, asking()));
    // The identity has two halves: another user changes who but leaves text as it was, so the text
    // half depends on the messages and not on the user.
    RouteRequest other_user = request;
    other_user.user = "john";
    EXPECT_NE(identity.who, request_identity(*router, other_user).who);
    EXPECT_EQ(identity.text, request_identity(*router, other_user).text);
    // What a clock or a counter writes is masked; a name in the system text
    // is whose turns these are.
    auto system_says = [&](const std::string& text) {
      RouteRequest r = asking();
      r.messages.insert(r.messages.begin(), ChatMessage{"system", text, {}, std::nullopt});
      return request_identity(*router, r);
    };
    // The account number is the same on both sides, so the names alone must make the difference.
    // The next line turns this round: same name, other digits, equal identity.
    EXPECT_NE(system_says("You assist Alice Smith, account 4711."), system_says("You assist Bob Jones, account 4711."));
    EXPECT_EQ(system_says("You assist Alice Smith, account 4711."), system_says("You assist Alice Smith, account 9823."));
  }
}

// Each call that cannot teach a route parks nothing and says why, once,
// while routes are learned; with learning off nothing is said.
TEST_F(LearningTest, UnfitTurnsParkNothingAndSayWhy) {
  struct Case {
    const char* name;
    std::string routing;
    RouteRequest request;
    std::vector<ToolCall> calls;
    const char* why;  // null: nothing logged
  };
  RouteRequest bypass = asking();
  bypass.cache = CacheMode::Bypass;
  RouteRequest no_tools = asking();
  no_tools.tools.clear();
  // Here the last message is a tool result, while in earlier_call the last message is still the
  // user's question and the call lies before it. Both must give the same reason, so the whole
  // conversation is searched and not just its end.
  RouteRequest after_result = answering(weather_call("c0"), "{}");
  RouteRequest earlier_call = asking();
  earlier_call.messages.insert(earlier_call.messages.begin(), ChatMessage{"assistant", "", {weather_call("c0")}, {}});
  const char* later = "the conversation already holds a tool call; only its first call is learned";
  const std::vector<Case> cases = {
      {"two calls", kLearnOn, asking(), {weather_call("c1"), weather_call("c2")},
       "the answer makes 2 tool calls; only an answer of one call is learned"},
      {"no call", kLearnOn, asking(), {}, nullptr},
      {"learning off", "", asking(), {weather_call()}, nullptr},
      {"cache bypass", kLearnOn, bypass, {weather_call()}, "the request bypasses the cache"},
      {"no tools offered", kLearnOn, no_tools, {weather_call()}, "the request offers no tools"},
      {"last message is a result", kLearnOn, after_result, {weather_call()}, later},
      {"not the first call", kLearnOn, earlier_call, {weather_call()}, later},
      {"tool not allowed", "  learned_routes: {enabled: true, allow_tools: [other]}\n", asking(), {weather_call()},
       "the tool is not in allow_tools"},
      {"denied argument", kLearnOn, asking(), {weather_call("c1", R"({"sql":"x"})")},
       "argument 'sql' is free-text code"},
  };
  // A new router and a new capture for each case keep the counts of parked calls and log lines
  // from adding up across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = build(c.routing);
    log::ScopedCapture cap("info");
    park(*router, c.request, c.calls);
    EXPECT_EQ(router->pending_learn.size(), 0u);
    auto lines = cap.sink().find("not learnable");
    // Two cases expect silence: an answer without a call, which is an ordinary text answer, and a
    // call made while learning is off.
    if (c.why == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field_text(lines[0], "tool"), "get_weather");
    EXPECT_EQ(field_text(lines[0], "why"), c.why);
  }
}

TEST_F(LearningTest, ErrorResultsAndExtraCallsLearnNothing) {
  auto router = build(kLearnOn);
  log::ScopedCapture cap("info");
  park(*router, asking(), {weather_call()});
  // The result is plain text and not JSON; its wording alone marks it as an error.
  settle_tool_results(*router, answering(weather_call(), "Error: upstream down"));
  EXPECT_EQ(router->pending_learn.size(), 0u);  // settled whatever the result
  EXPECT_EQ(router->route_memory.len(), 0u);
  auto lines = cap.sink().find("tool result was an error; shape not learned");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field_text(lines[0], "tool"), "get_weather");

  // A request holding a second call and result learns nothing either, and
  // says so.
  park(*router, asking(), {weather_call("c2")});
  // This request already holds the c9 pair. Appending the c2 pair below makes the 2 calls and 2
  // results that the logged reason counts.
  RouteRequest two = answering(weather_call("c9"), "{}");
  settle_tool_results(*router, answering(weather_call("c2"), R"({"temp":1})", two));
  EXPECT_EQ(router->route_memory.len(), 0u);
  auto extra = cap.sink().find("not learnable");
  // The capture has run since the start of the test, so one line also shows that parking c2 logged
  // no complaint. Only settling it did.
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(field_text(extra[0], "why"),
            "the conversation holds 2 tool calls and 2 results; only one call and its result are learned");

  // A result for a call nobody parked or served changes nothing.
  park(*router, asking(), {weather_call("c3")});
  settle_tool_results(*router, answering(weather_call("c4"), "{}"));
  // The one entry left is c3. Had the c2 turn above stayed parked, the count would be 2, so a turn
  // refused at settling is still removed.
  EXPECT_EQ(router->pending_learn.size(), 1u);
}

TEST_F(LearningTest, ToolDecisionsLabelCleanResultsWithLearningOff) {
  // Learned routes are off here, yet calls must still be parked, because tool decisions need the
  // result to know whether the call was a good example.
  auto router = build("", store_section() + "decisions: {tools: true}\n");
  log::ScopedCapture cap("info");
  park(*router, asking(), {weather_call("c1")});
  park(*router, asking("Weather in Oslo for 2 days"), {weather_call("c2", R"({"city":"Oslo","days":2})")});
  ASSERT_EQ(router->pending_learn.size(), 2u);

  settle_tool_results(*router, answering(weather_call("c1"), R"({"temp":21})"));
  // Valid JSON can be an error too: "ok":false counts as one. So c2 gets a log line and no label,
  // and only c1 leaves a row.
  settle_tool_results(*router, answering(weather_call("c2"), R"({"ok":false})"));
  EXPECT_EQ(router->route_memory.len(), 0u);
  EXPECT_EQ(cap.sink().find("tool result was an error; shape not learned").size(), 1u);

  auto got = rows(*router);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].surface, "label:tool");
  EXPECT_EQ(got[0].tool, "get_weather");
  EXPECT_EQ(got[0].shape, kShape);
  EXPECT_EQ(got[0].scope, request_scope(asking()));
}

TEST_F(LearningTest, ServedCallsQuarantineTheirRoute) {
  auto router = build(kLearnOn, store_section());
  const uint64_t scope = request_scope(asking());
  // Puts the route in place directly, without a parked turn and without an answer template, so
  // that the failures below are the only outcomes it has.
  ASSERT_TRUE(router->route_memory.learn(scope, kQuestionText, "get_weather", R"({"city":"Paris","days":3})",
                                         std::nullopt, false, std::nullopt));
  const uint64_t key = route_key(scope, kShape);
  // Records the call as one the route itself served. Settling a result for such an id counts for
  // or against the route under this key, which is built from the scope and the shape.
  auto serve = [&](const std::string& id) {
    router->served_route_calls.with(
        [&](StringMap<ServedRouteCall>& m) { m[id] = ServedRouteCall{key, clock.now(), parked_owner(asking())}; });
  };
  log::ScopedCapture cap("info");
  for (const char* id : {"s1", "s2", "s3"}) {
    serve(id);
    // A result of nothing but blanks counts as an error.
    settle_tool_results(*router, answering(weather_call(id), "   "));
  }
  EXPECT_EQ(router->served_route_calls.size(), 0u);
  auto routes = router->route_memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_TRUE(routes[0].quarantined);
  // The reason was fixed at the second error, when the count stood at 2 against 0. The third call
  // still raises failures to 3 but leaves the reason as it was, and neither warns again nor writes
  // a second heal_log row.
  EXPECT_EQ(routes[0].quarantine_reason, "2 error results against 0 clean");
  EXPECT_EQ(routes[0].failures, 3u);

  auto warned = cap.sink().find("learned route quarantined after error results");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(field_text(warned[0], "shape"), kShape);
  // Must come before heal_rows, which reads the file through its own connection.
  router->trace_store->flush();
  EXPECT_EQ(heal_rows(), (std::vector<std::vector<std::string>>{
                             {"quarantine", kShape, "served calls returned error results"}}));
}

TEST_F(LearningTest, ParkedCallsExpireAfterAnHour) {
  auto router = build(kLearnOn);
  park(*router, asking(), {weather_call("c1")});
  // With c1 parked at 0 s, c2 arrives at 3599 s and both are held. At 3600 s c3 arrives and c1,
  // exactly an hour old, is dropped, which leaves c2 and c3. The limit itself therefore already
  // counts as expired.
  clock.advance(3599s);
  park(*router, asking(), {weather_call("c2")});
  EXPECT_EQ(router->pending_learn.size(), 2u);
  clock.advance(1s);
  park(*router, asking(), {weather_call("c3")});
  EXPECT_EQ(router->pending_learn.size(), 2u);  // c1 is an hour old
  settle_tool_results(*router, answering(weather_call("c1"), R"({"temp":21})"));
  EXPECT_EQ(router->route_memory.len(), 0u);
  // c2 is one second old and still teaches its route, so the late result for c1 just before did
  // not disturb the other entries.
  settle_tool_results(*router, answering(weather_call("c2"), R"({"temp":21})"));
  EXPECT_EQ(router->route_memory.len(), 1u);
}

}  // namespace
}  // namespace zelph::test
