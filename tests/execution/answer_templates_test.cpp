// Answers without a model: rule after-result templates, parked templates,
// the capture of planned templates, the learned-route step, learning from
// observed turns, and the stored route memory at start and on persist.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "execution/answer_templates.hpp"
#include "execution/cache_step.hpp"
#include "execution/learning.hpp"
#include "execution/route.hpp"
#include "execution/route_fixture.hpp"
#include "execution/route_persist.hpp"
#include "learn/answer_template.hpp"
#include "learn/observed_turn.hpp"
#include "learn/trace_support.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "support/run_awaitable.hpp"

namespace zelph::test {
namespace {

// The parked-template stage as the stage chain runs it, to its end.
std::optional<RouteResult> answer_parked(boost::asio::io_context& ioc, Router& router, const RouteRequest& request,
                                         const RouteExplanation& decision) {
  return test::run(ioc, answer_from_pending_template(router, request, decision));
}


// Indented by two blanks because build appends it straight after kRouting, inside the section that
// text opens.
constexpr const char* kSpeculativeOn = "  speculative_answer: {enabled: true}\n";

// The schema is a JSON null: the tests in this file need a tool to be offered by name, not to have
// its arguments described.
ToolSpec tool(std::string name) { return ToolSpec{std::move(name), "", nullptr}; }

RouteExplanation in_phase(Phase phase) {
  RouteExplanation e;
  e.signals.phase = phase;
  return e;
}

// question, the assistant's call, the tool's result.
std::vector<ChatMessage> returned(const std::string& question, ToolCall call, const std::string& result) {
  // Copied before the call is moved into the assistant message. Braced lists are evaluated from
  // left to right, so reading call.id for the tool message would come after the move.
  const std::string id = call.id;
  return {ChatMessage::user(question), ChatMessage{"assistant", "", {std::move(call)}, std::nullopt},
          ChatMessage{"tool", result, {}, id}};
}

// The same as a request of no client, with no tools and no user.
RouteRequest returned_request(const std::string& question, ToolCall call, const std::string& result) {
  RouteRequest r;
  r.messages = returned(question, std::move(call), result);
  return r;
}

// Routers built here run on a clock the test moves by hand, so ages, expiry and pruning are exact
// and need no waiting.
class AnswerTemplateTest : public RouteFixture {
 protected:
  // routing must be indented text that continues the section of kRouting, while extra starts a
  // top-level section of its own, such as "server:". A config that doesn't parse is reported with
  // its whole error chain.
  std::shared_ptr<Router> build(const std::string& routing, const std::string& extra = "") {
    auto c = parse_config(std::string(kModels) + kRouting + routing + extra);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    // The router gets the address of the fixture's clock, so it must not outlive the fixture. The
    // routers are locals of the test bodies and are gone before then.
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor(),
                            RouterOptions{&clock});
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Puts an entry in directly, as if a planning model had left it for the call with this id. It is
  // stamped with the current manual time and owned by the empty request, so answer_parked finds it
  // through returned_request.
  void park(Router& router, const std::string& id, std::string tmpl, bool needs_analysis = false,
            std::string args = "") {
    router.pending_templates.with([&](ParkedMap<PendingTemplate>& m) {
      m.insert_or_assign(id, PendingTemplate{std::move(tmpl), std::move(args), clock.now(), needs_analysis,
                                             parked_owner(RouteRequest{}), {}});
    });
  }
  std::optional<RouteResult> learned(Router& router, const RouteRequest& request) {
    // The deadline is counted from the manual clock, which stands still during the call.
    return run(ioc, try_learned_route(clock.now() + 5s, router, request, in_phase(Phase::ToolSelect)));
  }
  static RouteRequest weather_request(const std::string& question) {
    RouteRequest r;
    r.messages.push_back(ChatMessage::user(question));
    r.tools = {tool("get_weather")};
    return r;
  }
  // Teaches the router the weather route in the scope of weather_request.
  static void teach(Router& router, std::optional<std::string> tmpl) {
    // The question is left empty because it plays no part in the scope: the same route is later
    // found for other questions that offer the same tool. The route's shape and slots come from
    // the Paris question, its arguments template from the call beside it.
    ASSERT_TRUE(router.route_memory.learn(request_scope(weather_request("")), "Weather in Paris for 3 days",
                                          "get_weather", R"({"city":"Paris","days":3})", std::move(tmpl), false,
                                          std::nullopt));
  }

  // Time moves only through advance, so entries made without a step in between have exactly the
  // same age.
  ManualClock clock;
};

// The pattern's named group becomes a placeholder, N1 prints one decimal, and _raw stands for the
// tool result as received.
constexpr const char* kRule =
    "  rules:\n    - name: weather\n      pattern: 'weather in (?P<city>[A-Z][a-z]+)'\n"
    "      respond_with_tool:\n        name: get_weather\n"
    "        after_result: {template: '{{city}}: {{temp|N1}} ({{_raw}})', max_rows: 5}\n";

TEST_F(AnswerTemplateTest, RuleTemplateAnswersTheRuleCallsResult) {
  auto router = build(kRule);
  const auto after = in_phase(Phase::AfterToolResult);
  // The result has a city member of its own, so the answer shows which source wins when a capture
  // and a member share a name.
  auto messages = returned("weather in Oslo?", ToolCall{"c1", "get_weather", "{}"}, R"({"temp":3.25,"city":"X"})");
  auto r = answer_from_rule_template(*router, messages, after);
  ASSERT_TRUE(r);
  // 3.25 is exact in binary and prints as 3.3, so a half is rounded away from zero here and not to
  // the even digit.
  EXPECT_EQ(r->answer, R"(Oslo: 3.3 ({"temp":3.25,"city":"X"}))");  // the capture wins over the member
  EXPECT_EQ(r->served_by, "rule:weather");
  ASSERT_EQ(r->attempts.size(), 1u);
  EXPECT_EQ(r->attempts[0].model, "rule:weather");
  EXPECT_EQ(r->attempts[0].detail, "deterministic answer from after_result template");
  EXPECT_EQ(r->confidence.score, 1.0);
  EXPECT_TRUE(r->tool_calls.empty());

  // The next three calls change one condition each: the phase, the tool that was called, and a
  // question the rule's pattern doesn't match.
  EXPECT_FALSE(answer_from_rule_template(*router, messages, in_phase(Phase::ToolSelect)));
  EXPECT_FALSE(answer_from_rule_template(
      *router, returned("weather in Oslo?", ToolCall{"c1", "other", "{}"}, "{}"), after));
  EXPECT_FALSE(answer_from_rule_template(
      *router, returned("what about rain?", ToolCall{"c1", "get_weather", "{}"}, "{}"), after));
  auto not_json = answer_from_rule_template(
      *router, returned("weather in Oslo?", ToolCall{"c1", "get_weather", "{}"}, "sunny"), after);
  ASSERT_TRUE(not_json);
  // A result that isn't JSON has no temp, which a rule template renders as nothing, leaving two
  // blanks in a row. A parked template in the same position would give no answer at all.
  EXPECT_EQ(not_json->answer, "Oslo:  (sunny)");
}

TEST_F(AnswerTemplateTest, ParkedTemplateAnswersOnceWhenEveryPlaceholderHasData) {
  auto router = build(kSpeculativeOn);
  const auto after = in_phase(Phase::AfterToolResult);
  auto answer = [&](const std::string& id, const std::string& result) {
    return answer_parked(ioc, *router, returned_request("q", ToolCall{id, "t", "{}"}, result), after);
  };
  // The result below has an args member as well, so the answer "Rome" shows that the parked
  // arguments take precedence over it.
  park(*router, "a", "{{args.city}}: {{temp}}", false, R"({"city":"Rome"})");
  auto r = answer("a", R"({"temp":21,"args":"shadowed"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer, "Rome: 21");
  EXPECT_EQ(r->served_by, "speculative-template");
  EXPECT_EQ(r->attempts[0].detail, "rendered from the planning model's answer template");
  EXPECT_EQ(r->confidence.score, 0.95);
  EXPECT_FALSE(answer("a", R"({"temp":21})"));  // the entry is gone

  // An entry marked as needing analysis gives no answer, yet it is still taken out, as the size of
  // zero shows. The turn is then left to a model.
  park(*router, "b", "{{temp}}", true);
  EXPECT_FALSE(answer("b", R"({"temp":21})"));
  EXPECT_EQ(router->pending_templates.size(), 0u);

  // A placeholder without usable data blocks the whole answer, and null or blank text counts as no
  // data. A top-level array is reached through _value, not by a bare index. A template without
  // placeholders answers even if the result isn't JSON, while an unclosed brace pair spoils it.
  struct Case {
    const char* tmpl;
    const char* result;
    std::optional<std::string> want;
  } cases[] = {
      {"{{temp}} and {{wind}}", R"({"temp":21})", std::nullopt},
      {"{{temp}}", R"({"temp":null})", std::nullopt},
      {"{{_value.0.name}}", R"([{"name":"Ann"}])", "Ann"},
      {"{{0.name}}", R"([{"name":"Ann"}])", std::nullopt},
      {"{{s}}", R"({"s":"  "})", std::nullopt},
      {"no placeholder", "oops", "no placeholder"},
      {"{{_raw}} {{unclosed", "oops", std::nullopt},
  };
  for (const Case& c : cases) {
    // Parked again for each case under the same id, because an attempt takes the entry out whether
    // it answers or not.
    park(*router, "c", c.tmpl);
    auto got = answer("c", c.result);
    EXPECT_EQ(got ? std::optional<std::string>(got->answer) : std::nullopt, c.want) << c.tmpl;
  }

  // With speculative answers off the step returns before it touches the map, so the entry is still
  // there afterwards.
  auto off = build("");
  off->pending_templates.with([&](ParkedMap<PendingTemplate>& m) {
    m.insert_or_assign("a", PendingTemplate{"x", "", {}, false, parked_owner(RouteRequest{}), {}});
  });
  EXPECT_FALSE(answer_parked(ioc, *off, returned_request("q", ToolCall{"a", "t", "{}"}, "{}"), after));
  EXPECT_EQ(off->pending_templates.size(), 1u);
}

TEST_F(AnswerTemplateTest, CaptureTakesThePlanOutAndParksItPerDataCall) {
  auto router = build("  speculative_answer: {enabled: true, ttl_secs: 0}\n");
  // A call with this name carries the planned template and is not meant for the client. Calls with
  // other names are data calls and are passed on.
  const std::string plan = "zelph_answer_template";
  log::ScopedCapture cap("info");
  // Of four plan calls, p1 and p2 are usable, p3 is blank and p4 isn't JSON. The last usable one,
  // p2, is parked for both data calls; the bad ones after it don't displace it. All four are
  // removed and the data calls keep their order.
  auto kept = capture_answer_plan(
      *router, RouteRequest{}, {ToolCall{"p1", plan, R"({"template":"first {{x}}"})"}, ToolCall{"d1", "t", R"({"city":"Oslo"})"},
                ToolCall{"p2", plan, R"({"template":"{{temp}} in {{args.city}}","needs_analysis":true})"},
                ToolCall{"p3", plan, R"({"template":"   "})"}, ToolCall{"p4", plan, "not json"},
                ToolCall{"d2", "t", "oops"}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "d1");
  EXPECT_EQ(kept[1].id, "d2");
  router->pending_templates.with([&](ParkedMap<PendingTemplate>& m) {
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.find("d1")->template_text, "{{temp}} in {{args.city}}");
    EXPECT_TRUE(m.find("d1")->needs_analysis);
    EXPECT_EQ(m.find("d1")->args, R"({"city":"Oslo"})");
    // The arguments are parked as the text that came in, so a call whose arguments don't parse
    // still gets its entry.
    EXPECT_EQ(m.find("d2")->args, "oops");
  });

  // Literal data: warned, removed, nothing parked; an entry younger than a
  // second survives that capture's purge, an older one does not.
  clock.advance(500ms);
  kept = capture_answer_plan(*router, RouteRequest{}, {ToolCall{"p", plan, R"({"template":"Due 2024-01-01"})"}, ToolCall{"d3", "t", "{}"}});
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(cap.sink().find("planning model's answer template contained literal data; discarded").size(), 1u);
  EXPECT_EQ(router->pending_templates.size(), 2u);
  // d4 is parked at 0.5 s, when d1 and d2 are still young enough to stay, which makes three.
  kept = capture_answer_plan(*router, RouteRequest{}, {ToolCall{"p", plan, R"({"template":"{{x}}"})"}, ToolCall{"d4", "t", "{}"}});
  EXPECT_EQ(router->pending_templates.size(), 3u);
  // Now at 1.1 s: d1 and d2 are 1.1 s old and past the one second, d4 is 0.6 s old.
  clock.advance(600ms);
  // There is no data call to park for, but the purge runs all the same.
  kept = capture_answer_plan(*router, RouteRequest{}, {ToolCall{"p", plan, R"({"template":"{{x}}"})"}});
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(router->pending_templates.size(), 1u);  // only d4 (0.6 s old) is left

  auto off = build("");
  // With the feature off the plan call is treated like any other and handed back, so the list
  // keeps its one element.
  EXPECT_EQ(capture_answer_plan(*off, RouteRequest{}, {ToolCall{"p", plan, R"({"template":"{{x}}"})"}}).size(), 1u);
}

TEST_F(AnswerTemplateTest, LearnedRouteAnswersWithAFreshCallAndParksItsTemplate) {
  auto router = build(kLearnOn);
  // Speculative answers aren't switched on in this config. The learned route parks its template
  // regardless, as the checks on pending_templates show.
  teach(*router, "It is {{temp}} in {{args.city}}");
  auto r = learned(*router, weather_request("Weather in Rome for 5 days?"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served_by, "learned-route");
  EXPECT_TRUE(r->answer.empty());
  ASSERT_EQ(r->tool_calls.size(), 1u);
  const ToolCall& call = r->tool_calls[0];
  EXPECT_EQ(call.name, "get_weather");
  // The arguments are built from the new question's slots, not copied from the taught call. Slot
  // text is filled in as a string, so days is "5" although the taught value was the number 3.
  EXPECT_EQ(call.arguments, R"({"city":"Rome","days":"5"})");
  // 37 characters are the five of "call_" and 32 more.
  ASSERT_EQ(call.id.size(), 37u);
  EXPECT_EQ(call.id.rfind("call_", 0), 0u);
  ASSERT_EQ(r->attempts.size(), 1u);
  EXPECT_EQ(r->attempts[0].detail, R"(learned route (shape "weather in <text> for <num> days"))");
  EXPECT_EQ(r->confidence.score, 0.95);
  EXPECT_EQ(r->confidence.grounding, 1.0);
  // One look-up for a served question: one hit, one served.
  EXPECT_EQ(router->route_memory.snapshot_routes()[0].hits, 1u);
  EXPECT_EQ(router->route_memory.stats().served, 1u);
  // The call is remembered under its id so that its result, when it comes back, can be credited to
  // the route.
  EXPECT_EQ(router->served_route_calls.size(), 1u);
  router->pending_templates.with([&](ParkedMap<PendingTemplate>& m) {
    ASSERT_NE(m.find(call.id), nullptr);
    EXPECT_EQ(m.find(call.id)->template_text, "It is {{temp}} in {{args.city}}");
    // The entry holds the fresh call's arguments, so args.city will render as Rome and not as the
    // taught Paris.
    EXPECT_EQ(m.find(call.id)->args, call.arguments);
    EXPECT_EQ(*parse_json(m.find(call.id)->args),
              (boost::json::value(boost::json::object{{"city", "Rome"}, {"days", "5"}})));
  });

  // The tool is no longer offered: nothing, though the look-up counted.
  RouteRequest other = weather_request("Weather in Rome for 5 days?");
  // Different tools mean a different scope, so the route has to be taught again there. Otherwise
  // the look-up would find nothing and the check on the offered tools would not be reached.
  other.tools = {tool("other")};
  ASSERT_TRUE(router->route_memory.learn(request_scope(other), "Weather in Paris for 3 days", "get_weather",
                                         R"({"city":"Paris","days":3})", std::nullopt, false, std::nullopt));
  EXPECT_FALSE(learned(*router, other));
  EXPECT_EQ(router->route_memory.stats().served, 2u);

  // Requests the step leaves alone count nothing.
  RouteRequest forced = weather_request("Weather in Rome for 5 days?");
  forced.model = "fast-1";
  RouteRequest bypass = weather_request("Weather in Rome for 5 days?");
  bypass.cache = CacheMode::Bypass;
  EXPECT_FALSE(learned(*router, forced));
  EXPECT_FALSE(learned(*router, bypass));
  EXPECT_FALSE(run(ioc, try_learned_route(clock.now() + 5s, *router, weather_request("Weather in Rome for 5 days?"),
                                          in_phase(Phase::AfterToolResult))));
  EXPECT_EQ(router->route_memory.stats().served, 2u);
  // teach writes to the route memory directly, so the route does exist here. Only the missing
  // switch keeps it from being looked up.
  auto off = build("");
  teach(*off, std::nullopt);
  EXPECT_FALSE(learned(*off, weather_request("Weather in Rome for 5 days?")));
  EXPECT_EQ(off->route_memory.stats().served, 0u);
}

// Calls whose results never come back are dropped, oldest first, once they
// are an hour old and more than 100,000 are held; younger ones stay.
TEST_F(AnswerTemplateTest, ServedCallsAnHourOldArePrunedAboveTheBound) {
  auto router = build(kLearnOn);
  teach(*router, std::nullopt);
  const MonoTime old = clock.now();
  clock.advance(2h);
  // Passed for both limits while seeding, so the inserts themselves prune nothing and the table
  // can start above its bounds.
  constexpr size_t kNoBound = std::numeric_limits<size_t>::max();
  router->served_route_calls.with([&](ServedCallTable& t) {
    // One microsecond apart, so that oldest first is a definite order. The whole series spans 0.2
    // s and is about two hours old when the first route is served.
    for (int i = 0; i < 200000; ++i) {
      t.insert("old_" + std::to_string(i), ServedRouteCall{1, old + std::chrono::microseconds(i)}, kNoBound, 1h,
               kNoBound);
    }
    for (int i = 0; i < 10; ++i) t.insert("young_" + std::to_string(i), ServedRouteCall{1, clock.now()}, kNoBound, 1h, kNoBound);
  });
  // Pruning comes before the insert: 200,010 held calls are cut to 100,000, which drops old_0 to
  // old_100009, and the new call makes 100,001.
  ASSERT_TRUE(learned(*router, weather_request("Weather in Rome for 5 days?")));
  EXPECT_EQ(router->served_route_calls.size(), 100001u);
  router->served_route_calls.with([&](StringMap<ServedRouteCall>& m) {
    EXPECT_FALSE(m.contains("old_100009"));  // the 100,010 oldest went
    EXPECT_TRUE(m.contains("old_100010"));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(m.contains("young_" + std::to_string(i)));
  });

  // A call taken out by its result leaves a stale record that is skipped:
  // back at the bound, nothing is dropped; one over it, the next old call.
  router->served_route_calls.with([&](StringMap<ServedRouteCall>& m) { m.erase("old_100010"); });
  // Exactly 100,000 are held after the erase, which is not above the bound, so the new call is
  // added and nothing goes.
  ASSERT_TRUE(learned(*router, weather_request("Weather in Rome for 5 days?")));
  EXPECT_EQ(router->served_route_calls.size(), 100001u);
  // Now 100,001 are held, so one has to go. The order still lists old_100010 first, but it is no
  // longer in the table; it is skipped and old_100011 is dropped in its place.
  ASSERT_TRUE(learned(*router, weather_request("Weather in Rome for 5 days?")));
  EXPECT_EQ(router->served_route_calls.size(), 100001u);
  router->served_route_calls.with([&](StringMap<ServedRouteCall>& m) {
    EXPECT_FALSE(m.contains("old_100011"));
    EXPECT_TRUE(m.contains("old_100012"));
  });
}

// However fast calls are served and however few results come back, the
// table holds at most 200,000 of them, the oldest going first.
TEST_F(AnswerTemplateTest, ServedCallsAreBoundedOldestFirst) {
  auto router = build(kLearnOn);
  teach(*router, std::nullopt);
  const MonoTime t0 = clock.now();
  constexpr size_t kNoBound = std::numeric_limits<size_t>::max();
  router->served_route_calls.with([&](ServedCallTable& t) {
    // 300,000 calls, all far younger than an hour when the next one is served, so the age rule
    // can't remove them and the hard limit must.
    for (int i = 0; i < 300000; ++i) {
      t.insert("c" + std::to_string(i), ServedRouteCall{1, t0 + std::chrono::microseconds(i)}, kNoBound, 1h, kNoBound);
    }
  });
  clock.advance(1s);
  auto r = learned(*router, weather_request("Weather in Rome for 5 days?"));
  ASSERT_TRUE(r);
  // Room is made first: 300,000 are cut to 199,999, which drops c0 to c100000, and the new call
  // brings the table to exactly 200,000.
  EXPECT_EQ(router->served_route_calls.size(), 200000u);
  router->served_route_calls.with([&](StringMap<ServedRouteCall>& m) {
    EXPECT_FALSE(m.contains("c100000"));
    EXPECT_TRUE(m.contains("c100001"));
    EXPECT_TRUE(m.contains("c299999"));
    EXPECT_TRUE(m.contains(r->tool_calls.at(0).id));
  });
}

// Templates parked for calls whose results never come back are held as the
// served calls are: at most 200,000, the oldest going first; the newest
// still answer their results.
TEST_F(AnswerTemplateTest, ParkedTemplatesAreBoundedOldestFirst) {
  auto router = build(std::string(kLearnOn) + kSpeculativeOn);
  const std::string tmpl = "It is {{temp}} in {{args.city}}";
  teach(*router, tmpl);
  // Serves as the owner of the seeded entries and as the base of the later result requests. Both
  // must agree, or the parked templates would not be found for them.
  const RouteRequest ask = weather_request("Weather in Rome for 5 days");
  const MonoTime t0 = clock.now();
  router->pending_templates.with([&](ParkedMap<PendingTemplate>& m) {
    // Fills the map exactly to its limit, so the next template parked has to push one out.
    for (size_t i = 0; i < kMaxCallsAwaitingResults; ++i) {
      insert_pending_template(m, "p" + std::to_string(i),
                              PendingTemplate{tmpl, R"({"city":"Oslo"})", t0 + std::chrono::microseconds(i), false,
                                              parked_owner(ask), {}},
                              900);
    }
  });
  clock.advance(1s);
  // Parks the template of the new call, and p0, the oldest entry, gives way to it. The size
  // therefore stays the same.
  auto served = learned(*router, ask);
  ASSERT_TRUE(served);
  EXPECT_EQ(router->pending_templates.size(), kMaxCallsAwaitingResults);

  const auto after = in_phase(Phase::AfterToolResult);
  auto answer = [&](const std::string& id) -> std::optional<std::string> {
    RouteRequest result = ask;
    // The call in this message has empty arguments. The city in the answers can only come from the
    // arguments parked with the template, Oslo for the seeded entries and Rome for the served one.
    result.messages = returned(ask.messages[0].content, ToolCall{id, "get_weather", "{}"}, R"({"temp":21})");
    auto r = answer_parked(ioc, *router, result, after);
    return r ? std::optional<std::string>(r->answer) : std::nullopt;
  };
  EXPECT_EQ(answer("p0"), std::nullopt);
  EXPECT_EQ(answer(served->tool_calls.at(0).id), "It is 21 in Rome");
  EXPECT_EQ(answer("p1"), "It is 21 in Oslo");
  EXPECT_EQ(answer("p" + std::to_string(kMaxCallsAwaitingResults - 1)), "It is 21 in Oslo");
}

// A route taught without a template still serves its call, but leaves nothing behind to answer the
// result with.
TEST_F(AnswerTemplateTest, LearnedRouteParksTemplatesOnlyWhenItHasOne) {
  auto router = build(kLearnOn);
  teach(*router, std::nullopt);
  ASSERT_TRUE(learned(*router, weather_request("Weather in Rome for 5 days")));
  EXPECT_EQ(router->pending_templates.size(), 0u);
}

TEST_F(AnswerTemplateTest, ParkedEntriesExpireWithSpeculativeAnswersOff) {
  // Sets the lifetime without enabling the feature. Learned routes park templates all the same, so
  // expiry must work here too or the entries would pile up.
  auto router = build(std::string(kLearnOn) + "  speculative_answer: {ttl_secs: 60}\n");
  teach(*router, "It is {{temp}}");
  ASSERT_TRUE(learned(*router, weather_request("Weather in Rome for 5 days")));
  // One second past the lifetime. Serving the second question purges the first entry and parks its
  // own, which leaves one.
  clock.advance(61s);
  ASSERT_TRUE(learned(*router, weather_request("Weather in Oslo for 2 days")));
  EXPECT_EQ(router->pending_templates.size(), 1u);
}

TEST_F(AnswerTemplateTest, ServedLearnedRouteAndItsTemplateCallNoModel) {
  auto router = build(std::string(kLearnOn) + kSpeculativeOn);
  teach(*router, "It is {{temp}} degrees in {{args.city}}.");
  RouteRequest ask = weather_request("Weather in Rome for 5 days");
  // Goes through the whole request path instead of a single step, which shows that the learned
  // route is reached before a model is called.
  auto first = run(ioc, route_request(router, ask));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->served_by, "learned-route");
  ASSERT_EQ(first->tool_calls.size(), 1u);

  RouteRequest next = ask;
  // The client's side of the exchange: the served call is repeated as the assistant's message and
  // the result refers to its id, which is the key of the parked template.
  next.messages.push_back(ChatMessage{"assistant", "", first->tool_calls, std::nullopt});
  next.messages.push_back(ChatMessage{"tool", R"({"temp":18})", {}, first->tool_calls[0].id});
  auto second = run(ioc, route_request(router, next));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->served_by, "speculative-template");
  EXPECT_EQ(second->answer, "It is 18 degrees in Rome.");
  EXPECT_EQ(provider->calls(), 0u);
  // The returned result counts as a success for the route that made the call, although the
  // question itself was answered from a template.
  EXPECT_EQ(router->route_memory.snapshot_routes()[0].successes, 1u);
}

// A learned template repeating a placeholder over a large result is not
// rendered past the largest body a client may send (1 MiB here): the turn
// goes on to a model as for a template that does not answer.
TEST_F(AnswerTemplateTest, AnswerPastTheBodyLimitIsNotRendered) {
  auto router = build(std::string(kLearnOn) + kSpeculativeOn, "server: {max_body_mb: 1}\n");
  // The reply for the turn that falls through. Its text differs from anything the template could
  // render, so the answer tells which path was taken.
  provider->set_default("m-fast", ScriptedReply::text("A model read the result."));
  std::string tmpl;
  for (int i = 0; i < 1000; ++i) tmpl += "{{city}} ";
  teach(*router, tmpl);
  // Plays both turns of one exchange: the question, answered by the learned route's call, and then
  // the tool result with a city of the given length. The result itself stays near a kilobyte, so
  // only the rendered answer can reach the limit.
  const auto serve = [&](const std::string& question, size_t city_size) {
    RouteRequest ask = weather_request(question);
    auto first = run(ioc, route_request(router, ask));
    EXPECT_TRUE(first.ok() && first->tool_calls.size() == 1u);
    // The lambda returns a value, so ASSERT macros can't be used in it. This check keeps it from
    // reading a result or a call that isn't there.
    if (!first.ok() || first->tool_calls.size() != 1u) return RouteResult{};
    ask.messages.push_back(ChatMessage{"assistant", "", first->tool_calls, std::nullopt});
    boost::json::object result{{"city", std::string(city_size, 'x')}};
    ask.messages.push_back(ChatMessage{"tool", boost::json::serialize(result), {}, first->tool_calls[0].id});
    auto second = run(ioc, route_request(router, ask));
    EXPECT_TRUE(second.ok());
    return second.ok() ? std::move(second).value() : RouteResult{};
  };
  // 1,000 times 1,000 bytes and a blank fit; 1,000 times 1,100 do not.
  RouteResult fits = serve("Weather in Rome for 5 days", 1000);
  EXPECT_EQ(fits.served_by, "speculative-template");
  EXPECT_EQ(fits.answer.size(), 1000u * 1001u);
  EXPECT_EQ(provider->calls(), 0u);
  RouteResult over = serve("Weather in Oslo for 2 days", 1100);
  EXPECT_EQ(over.answer, "A model read the result.");
  EXPECT_NE(over.served_by, "speculative-template");
  EXPECT_GT(provider->calls(), 0u);
  // The template that was too large to render is used up as well, so it can't be tried again for a
  // repeated result.
  EXPECT_EQ(router->pending_templates.size(), 0u);
}

// The same limit for rule templates. Three copies of 300,000 bytes make 900,000 and fit in 1 MiB;
// three of 400,000 make 1,200,000 and don't, so the step gives no answer and leaves the turn to
// the steps after it.
TEST_F(AnswerTemplateTest, RuleTemplatePastTheBodyLimitFallsThrough) {
  auto router = build(
      "  rules:\n    - name: echo\n      pattern: 'echo'\n      respond_with_tool:\n        name: fetch\n"
      "        after_result: {template: '{{_raw}}{{_raw}}{{_raw}}'}\n",
      "server: {max_body_mb: 1}\n");
  const auto after = in_phase(Phase::AfterToolResult);
  const auto answer = [&](size_t size) {
    return answer_from_rule_template(*router, returned("echo", ToolCall{"c1", "fetch", "{}"}, std::string(size, 'r')),
                                     after);
  };
  auto fits = answer(300000);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->answer.size(), 900000u);
  EXPECT_FALSE(answer(400000));
}

TEST_F(AnswerTemplateTest, ObservedTurnsAreLearned) {
  // One observation is enough for a route to count, so each effect can be checked after a single
  // turn.
  auto router = build("  learned_routes: {enabled: true, min_observations: 1, allow_tools: [get_weather, stock]}\n");
  log::ScopedCapture cap("info");
  ObservedTurn turn;
  turn.question = "Weather in Paris for 3 days";
  turn.tool = "get_weather";
  turn.arguments = R"({"city":"Paris","days":3})";
  // Unsorted here, and the tags below also hold a duplicate. The scope must come out the same as
  // for a request with sorted names and single tags, or routes learned from observation would not
  // match live requests.
  turn.tool_names = {"b", "a"};
  turn.tool_result = R"({"temp":21.5})";
  turn.answer = "It will be 21.5 degrees in Paris.";
  turn.tags = {"y", "x", "x"};
  EXPECT_EQ(learn_from_observed_turn(*router, turn), "weather in <text> for <num> days");
  // Derived from a taught answer, the operator's: with routes served from
  // their first observation, one taught turn makes it everyone's, within
  // what its question and tool result wrote ("in" of the question).
  auto routes = router->route_memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 1u);
  // 21.5 was found in the tool result and Paris in the call's arguments, so both became
  // placeholders and the rest of the sentence stayed as it was.
  EXPECT_EQ(routes[0].answer_template, "It will be {{temp}} degrees in {{args.city}}.");
  EXPECT_TRUE(routes[0].template_agreed);
  EXPECT_EQ(routes[0].template_context, (ContextRuns{{TextKind::Question, "in"}}));
  EXPECT_TRUE(routes[0].waiting_templates.empty());
  RouteRequest same;
  same.tools = {tool("a"), tool("b")};
  same.tags = {"x", "y"};
  EXPECT_EQ(routes[0].scope, request_scope(same));

  // A template given with the turn is checked for literal data such as this date. Rejecting it
  // costs just the template: the turn still counts as the route's second observation.
  ObservedTurn literal = turn;
  literal.answer_template = "It is sunny on 2024-01-01";
  literal.tool_names = {"a", "b"};
  EXPECT_TRUE(learn_from_observed_turn(*router, literal));
  EXPECT_EQ(cap.sink().find("answer template rejected: it still contains literal data").size(), 1u);
  EXPECT_EQ(router->route_memory.len(), 1u);
  EXPECT_EQ(router->route_memory.snapshot_routes()[0].observations, 2u);

  // A template past the bounds is dropped the same way; the turn is learned.
  ObservedTurn large = turn;
  // One byte over the size limit. The other turn goes one placeholder over its own limit, as its
  // loop runs up to and including the maximum.
  large.answer_template = std::string(kMaxTemplateBytes + 1, 'x');
  ObservedTurn many = turn;
  many.answer_template.emplace();
  for (size_t i = 0; i <= kMaxTemplatePlaceholders; ++i) many.answer_template->append("{{temp}}");
  for (const ObservedTurn& t : {large, many}) {
    EXPECT_TRUE(learn_from_observed_turn(*router, t));
    // The template learned first is still in place, so a rejected one neither replaces nor clears
    // it.
    EXPECT_EQ(router->route_memory.snapshot_routes()[0].answer_template,
              "It will be {{temp}} degrees in {{args.city}}.");
  }
  EXPECT_EQ(cap.sink().find("answer template rejected: it is too large").size(), 2u);

  struct Case {
    const char* name;
    ObservedTurn turn;
  };
  // Copies of the turn that was learned above, each changed in one field, so a refusal can be put
  // down to that field alone.
  ObservedTurn denied = turn, error = turn, code = turn, empty = turn, unbound = turn;
  denied.tool = "other";
  error.tool_result = R"({"error":"boom"})";
  code.arguments = R"({"sql":"select 1"})";
  empty.tool_result = "";
  // Berlin appears nowhere in the question about Paris. No slot could supply it, so a route made
  // from this turn would repeat a fixed city for other questions.
  unbound.arguments = R"({"city":"Berlin"})";
  for (const Case& c : {Case{"tool not allowed", denied}, Case{"error result", error}, Case{"code argument", code},
                        Case{"empty result", empty}, Case{"no slot feeds an argument", unbound}}) {
    EXPECT_FALSE(learn_from_observed_turn(*router, c.turn)) << c.name;
  }
  auto off = build("");
  EXPECT_FALSE(learn_from_observed_turn(*off, turn));
}

TEST_F(AnswerTemplateTest, PersistWritesStoreAndFileAndStartupReadsTheFile) {
  const std::string store = store_section();
  const std::string path = dir_ + "/routes.json";
  const std::string routing = std::string("  learned_routes: {enabled: true, min_observations: 1, persist_path: '") +
                              path + "'}\n";
  {
    // The inner scope ends the first router before another is built on the same file and store.
    auto router = build(routing, store);
    teach(*router, "It is {{temp}}");
    ASSERT_TRUE(persist_learned_routes(*router).ok());
    // File and store must hold the same bytes, namely the serialized form of what is in memory.
    const std::string text = RouteSnapshot::serialize(router->route_memory.snapshot_routes());
    EXPECT_EQ(*read_file_bytes(path), text);
    EXPECT_EQ(kv_get(dir_ + "/traces.db", "learned_routes"), text);
  }
  log::ScopedCapture cap("info");
  // The new router is taught nothing, so the one route it holds can only have been loaded during
  // start.
  auto again = build(routing, store);
  EXPECT_EQ(again->route_memory.len(), 1u);
  EXPECT_EQ(cap.sink().find("loaded learned routes").size(), 1u);

  // A folder that cannot be made (a file stands there): the store half
  // still happens.
  test::write_file(dir_ + "/no", "");
  auto missing = build(std::string("  learned_routes: {persist_path: '") + dir_ + "/no/routes.json'}\n", store);
  auto r = persist_learned_routes(*missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "persisting learned routes to " + dir_ + "/no/routes.json");
  EXPECT_EQ(r.error().root_cause(), "Not a directory (os error 20)");

  // A store that does not take the snapshot: the file, which the next
  // start reads, holds the routes, so the persist succeeds and the store's
  // failure is a warning.
  auto closed = build(routing, store);
  teach(*closed, "It is {{temp}}");
  closed->trace_store->close();
  // The file from the first part is removed so that finding it after the persist proves a new
  // write.
  std::filesystem::remove(path);
  log::ScopedCapture warned("warn");
  r = persist_learned_routes(*closed);
  EXPECT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(warned.sink().find("could not copy learned routes to the trace store; the persist file holds them").size(),
            1u);
}

TEST_F(AnswerTemplateTest, UnreadableSnapshotIsSetAsideAndTheGatewayStarts) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/routes.json";
  // Valid JSON, but the route has nothing except its shape. It therefore parses as text and fails
  // as a snapshot.
  write_file(path, R"({"routes":[{"shape":"s"}]})");
  log::ScopedCapture cap("info");
  // Must be set before the build: the file is read and moved while the router is created, and the
  // wall time in milliseconds becomes the suffix of the copy.
  clock.set_wall_ms(1'700'000'000'123);
  auto router = build(std::string("  learned_routes: {persist_path: '") + path + "'}\n");
  EXPECT_EQ(router->route_memory.len(), 0u);
  const std::string aside = path + ".bad-1700000000123";
  EXPECT_FALSE(std::filesystem::exists(path));
  // The content is kept byte for byte under the new name, so the data can still be looked into or
  // repaired.
  EXPECT_EQ(*read_file_bytes(aside), R"({"routes":[{"shape":"s"}]})");
  auto lines = cap.sink().find("could not load learned routes");
  ASSERT_EQ(lines.size(), 1u);
  bool named = false;
  // The new name must be in the log line as a field of its own, since that is how an operator
  // learns where the file went.
  for (const log::Field& f : lines[0].fields) {
    if (f.name == "moved_to") named = std::get<std::string>(f.value) == aside;
  }
  EXPECT_TRUE(named);

  // The next persist writes a fresh file beside the set-aside copy.
  ASSERT_TRUE(persist_learned_routes(*router).ok());
  // The failed load left the memory empty, and an empty memory is written as an empty list, not as
  // a missing file.
  EXPECT_EQ(*read_file_bytes(path), R"({"routes":[]})");
  EXPECT_TRUE(std::filesystem::exists(aside));
  std::filesystem::remove_all(dir);
}

// The routes file is read up to what the gateway may write, not the body
// cap: a snapshot far larger than server.max_body_mb is loaded whole by the
// next start, and a peer's such file is folded in, not set aside.
TEST_F(AnswerTemplateTest, AFileLargerThanTheBodyCapIsLoadedBackWhole) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/routes.json";
  const std::string config = std::string("  learned_routes: {enabled: true, persist_path: '") + path + "'}\n";
  // A cap of 1 MiB for request bodies, which the routes file is about to exceed.
  auto router = build(config, "server: {max_body_mb: 1}\n");
  std::vector<LearnedRoute> routes;
  for (int i = 0; i < 3000; ++i) {
    LearnedRoute r;
    // The number keeps the shapes apart, so that merging doesn't fold them into one route. The 400
    // letters bring 3,000 routes to more than 1.2 million bytes.
    r.shape = "what is the weather in <text> " + std::to_string(i) + " " + std::string(400, 'w');
    r.slot_types = {SlotType::Text};
    r.tool = "get_weather";
    r.args_template = R"({"city":"{{s0}}"})";
    r.observations = 2;
    routes.push_back(std::move(r));
  }
  router->route_memory.merge_routes(std::move(routes));
  ASSERT_TRUE(persist_learned_routes(*router).ok());
  // Checks the premise of the test: 1 << 20 is the body cap in bytes, and a smaller file would
  // prove nothing about it.
  EXPECT_GT(std::filesystem::file_size(path), 1u << 20);

  auto restarted = build(config, "server: {max_body_mb: 1}\n");
  EXPECT_EQ(restarted->route_memory.len(), 3000u);
  // A snapshot refused for its size would have been renamed with ".bad-" at start, so no such name
  // may exist in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
  }

  // A peer's persist, then this one's: it folds the peer's route in.
  LearnedRoute extra;
  extra.shape = "peer route <text>";
  extra.slot_types = {SlotType::Text};
  extra.tool = "get_weather";
  extra.args_template = R"({"city":"{{s0}}"})";
  extra.observations = 2;
  // Added to the first router after the second one had started, so the second can learn of it only
  // through the file.
  router->route_memory.merge_routes({extra});
  ASSERT_TRUE(persist_learned_routes(*router).ok());
  // The order matters: the first router's persist puts the peer route into the file, and this one
  // reads the file before it writes. Its own memory then grows from 3,000 to 3,001 routes.
  ASSERT_TRUE(persist_learned_routes(*restarted).ok());
  EXPECT_EQ(restarted->route_memory.len(), 3001u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelph::test
