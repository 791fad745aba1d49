// The tool choice: which requests it looks at, which tools it offers, what
// it serves, and what it parks in shadow mode.
#include "decide/tool_choice.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <regex>
#include <string>
#include <vector>

#include "decide/stages.hpp"
#include "execution/route_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "util/hash.hpp"

namespace zelph {
namespace {

namespace json = boost::json;
using test::CannedResponse;

// json::parse throws on malformed text, so a mistyped schema literal fails the test at once
// instead of reaching the code under test as an odd value.
ToolSpec tool(std::string name, std::string description, std::string_view schema) {
  return ToolSpec{std::move(name), std::move(description), json::parse(schema)};
}

// Three kinds of property in one schema: order_id is required and has a pattern to search the
// question for, verbose has a default, and note has neither. The expected arguments below show how
// each kind is treated.
const char* const kOrderSchema =
    R"({"type":"object","properties":{"order_id":{"type":"string","pattern":"ORD-\\d+"},)"
    R"("verbose":{"type":"boolean","default":false},"note":{"type":"string"}},"required":["order_id"]})";

class ToolChoiceTest : public test::RouteFixture {
 protected:
  // The extra text is pasted inside the braces of the decisions section, so it must start with a
  // comma, as in ", mode: shadow". The confidence threshold is 0.6 for every router built here.
  std::shared_ptr<Router> external(const std::string& extra = "") {
    return make("", "decisions: {tools: true, engine: external, url: '" + engine.base_url() +
                        "', timeout_ms: 3000, consensus_confidence: 0.6" + extra + "}\n");
  }
  // With the default question only order_status can be filled. The order of the tools matters as
  // well: WhatIsNotServed removes order_status by its position, index 1.
  static RouteRequest request(std::string question = "where is order ORD-1234?") {
    RouteRequest r;
    r.messages.push_back(ChatMessage::user(std::move(question)));
    r.tools = {tool("weather", "", R"({"type":"object","properties":{"city":{"type":"string","pattern":"[A-Z][a-z]+"}},)"
                                   R"("required":["city"]})"),
               tool("order_status", "Looks an order up", kOrderSchema),
               tool("list_things", "", R"({"properties":{"ids":{"type":"array"}}})"),
               tool("no_args", "", R"({"type":"object"})")};
    return r;
  }
  // The "marker" reason stands for whatever earlier routing steps recorded. A served result has to
  // carry it on unchanged in its decision.
  static RouteExplanation tool_phase(Phase phase = Phase::ToolSelect) {
    RouteExplanation e;
    e.signals.phase = phase;
    e.reasons.push_back("marker");
    return e;
  }
  // Runs the coroutine to its end on the fixture's io_context. The deadline is the largest
  // MonoTime, so running out of time can't be the cause of an empty result.
  std::optional<RouteResult> choose(Router& router, const RouteRequest& req, const RouteExplanation& e) {
    return test::run(ioc, choose_tool(MonoTime::max(), router, req, e));
  }
  // Queues one reply for the next decision request. The label is pasted in without escaping, so it
  // must need none; the confidence is written with six decimals, 0.91 as 0.910000.
  void answer(const std::string& label, double confidence) {
    engine.push(CannedResponse::json(
        200, R"({"tool":{"choice":")" + label + R"(","confidence":)" + std::to_string(confidence) + "}}"));
  }
  // Belongs to the fixture object, so each test starts with no queued replies and a request count
  // of zero.
  test::FakeUpstream engine;
};

TEST_F(ToolChoiceTest, OnlyToolSelectRequestsWithoutAPinnedModelAreLookedAt) {
  RouteRequest pinned = request();
  pinned.model = "fast-1";
  struct Case {
    const char* name;
    int router;  // 0: no decisions section, 1: tools off, 2: tools on
    const RouteRequest req;
    Phase phase;
  } cases[] = {
      {"no decisions section", 0, request(), Phase::ToolSelect},
      {"tools off", 1, request(), Phase::ToolSelect},
      {"plain", 2, request(), Phase::Plain},
      {"after a tool result", 2, request(), Phase::AfterToolResult},
      {"pinned", 2, pinned, Phase::ToolSelect},
  };
  // No case consumes its reply, so the count must still be zero after each one, not just after the
  // first.
  for (const Case& c : cases) {
    auto router = c.router == 0   ? make()
                  : c.router == 1 ? make("", "decisions: {engine: external, url: '" + engine.base_url() + "'}\n")
                                  : external();
    // A confident, valid answer is ready in each case. If the step did ask, it would get a tool to
    // serve, so the empty result comes from the gate and not from a missing reply.
    answer("order_status", 0.99);
    EXPECT_FALSE(choose(*router, c.req, tool_phase(c.phase))) << c.name;
    EXPECT_EQ(engine.request_count(), 0u) << c.name;
  }
}

TEST_F(ToolChoiceTest, ServesTheChosenToolWithArgumentsFromTheQuestion) {
  auto router = external();
  answer("order_status", 0.91);
  RouteRequest req = request();
  auto r = choose(*router, req, tool_phase());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served_by, "decision-tool:order_status");
  EXPECT_EQ(r->answer, "");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].name, "order_status");
  // ORD-1234 is found through the pattern and verbose takes its default. note is optional and has
  // no default, so it is left out rather than sent empty.
  EXPECT_EQ(r->tool_calls[0].arguments, R"({"order_id":"ORD-1234","verbose":false})");
  EXPECT_TRUE(std::regex_match(r->tool_calls[0].id, std::regex("call_[0-9a-f]{32}"))) << r->tool_calls[0].id;
  ASSERT_EQ(r->attempts.size(), 1u);
  const Attempt& a = r->attempts[0];
  EXPECT_EQ(a.model, "decision-tool:order_status");
  EXPECT_EQ(a.outcome, AttemptOutcome::Ok);
  std::smatch m;
  // The elapsed time differs from run to run, so it is captured instead of compared.
  ASSERT_TRUE(std::regex_match(a.detail, m, std::regex(R"(decided at 0\.91 in (\d+) us; arguments filled from the question)")))
      << a.detail;
  // Both numbers come from one measurement: the milliseconds are the microseconds divided by 1000
  // and cut off, so 2999 us gives 2 ms.
  EXPECT_EQ(a.latency_ms, std::stoull(m[1]) / 1000);
  EXPECT_DOUBLE_EQ(r->confidence.score, 0.91);
  EXPECT_DOUBLE_EQ(r->confidence.grounding, 1.0);
  EXPECT_FALSE(r->confidence.hedged || r->confidence.cited || r->confidence.ambiguous || r->confidence.verifier);
  EXPECT_FALSE(r->cache || r->clarification || r->abstained);
  EXPECT_EQ(r->usage.cost_usd, 0.0);
  // The explanation passed in is handed on as it was, with no reason added by the tool choice.
  EXPECT_EQ(r->decision.reasons, std::vector<std::string>{"marker"});

  // Offered: the tools that fill (weather needs a city it cannot find, the
  // array tool never fills, the tool without arguments leaves ORD-1234
  // unused), then NO_TOOL.
  EXPECT_NE(engine.requests()[0].body.find(
                R"("criteria":{"order_status":"Looks an order up","NO_TOOL":"Answer directly, or a tool not listed )"
                R"(here, or the request needs explanation or judgement."})"),
            std::string::npos)
      << engine.requests()[0].body;
  EXPECT_NE(engine.requests()[0].body.find(R"("instructions":"Which tool should handle this request?")"),
            std::string::npos);
}

// order_status can be filled in all four cases, so the engine is asked each time and uses up
// exactly the reply queued for that case.
TEST_F(ToolChoiceTest, WhatIsNotServed) {
  auto router = external();
  struct Case {
    const char* label;
    double confidence;
    bool served;
  } cases[] = {
      {"NO_TOOL", 1.0, false},
      {"order_status", 0.59, false},
      {"order_status", 0.6, true},  // equal to the threshold
      {"weather", 0.99, false},     // not offered, so not an answer
  };
  for (const Case& c : cases) {
    answer(c.label, c.confidence);
    EXPECT_EQ(choose(*router, request(), tool_phase()).has_value(), c.served) << c.label << " " << c.confidence;
  }
  // No candidate at all: no decision asked.
  const size_t before = engine.request_count();
  // Without order_status, nothing left can be offered: weather finds no city, list_things needs an
  // array, and no_args would leave the order number and the date unused.
  RouteRequest none = request("where is order ORD-1234 from 2024-05-01?");
  none.tools.erase(none.tools.begin() + 1);
  EXPECT_FALSE(choose(*router, none, tool_phase()));
  EXPECT_EQ(engine.request_count(), before);
}

TEST_F(ToolChoiceTest, AllowListAndRepeatedNames) {
  // A question without slots: the tool without arguments fills with {}.
  auto listed = external(", allow_tools: [no_args]");
  answer("no_args", 0.9);
  auto r = choose(*listed, request("what can you do"), tool_phase());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tool_calls[0].arguments, "{}");
  // A tool without a description is offered under its name with the underscore turned into a
  // blank, no_args as "no args".
  EXPECT_NE(engine.requests().back().body.find(R"("criteria":{"no_args":"no args","NO_TOOL")"), std::string::npos)
      << engine.requests().back().body;

  auto router = external();
  RouteRequest twice = request();
  // Put in front so that a search by name alone would find this one first. Its object parameter
  // can't be filled from a question, so it has to be passed over.
  twice.tools.insert(twice.tools.begin(), tool("order_status", "", R"({"properties":{"x":{"type":"object"}}})"));
  // This one can be filled too, but has no verbose property. The verbose default in the expected
  // arguments therefore proves that the middle tool was taken.
  twice.tools.push_back(tool("order_status", "second", R"({"properties":{"order_id":{"type":"string"}}})"));
  answer("order_status", 0.9);
  auto first = choose(*router, twice, tool_phase());
  ASSERT_TRUE(first);
  // The first tool of that name that fills.
  EXPECT_EQ(first->tool_calls[0].arguments, R"({"order_id":"ORD-1234","verbose":false})");
}

// A name filled without a model is a name: an apostrophe is no quote, a
// name at the start is not cut to its tail, and a quoted stretch of the
// sentence is not offered as a city.
TEST_F(ToolChoiceTest, OnlyWholeNamesFillATextParameter) {
  auto router = external();
  struct Case {
    const char* question;
    const char* arguments;  // "" when the tool is not offered
  } cases[] = {
      {"It's my first trip to Athens, what's the weather doing?", R"({"city":"Athens"})"},
      {"Abu Dhabi weather, please.", ""},
      {"what is the weather in Abu Dhabi?", R"({"city":"Abu Dhabi"})"},
      {"weather in \"Athens, what\" please", ""},
      {"weather in 'Lyon?' please", ""},
      {"weather for 'O'Brien Park' today", R"({"city":"O'Brien Park"})"},
  };
  for (const Case& c : cases) {
    RouteRequest req;
    req.messages.push_back(ChatMessage::user(c.question));
    req.tools = {tool("get_weather", "", R"({"type":"object","properties":{"city":{"type":"string"}},)"
                                         R"("required":["city"]})")};
    const size_t before = engine.request_count();
    // A reply is queued only where a decision is expected, so none is left over for a later
    // question.
    if (*c.arguments != 0) answer("get_weather", 0.95);
    auto r = choose(*router, req, tool_phase());
    if (*c.arguments == 0) {
      EXPECT_FALSE(r) << c.question;
      EXPECT_EQ(engine.request_count(), before) << c.question;  // no candidate, no decision asked
      continue;
    }
    ASSERT_TRUE(r) << c.question;
    EXPECT_EQ(r->tool_calls[0].arguments, c.arguments) << c.question;
  }
}

TEST_F(ToolChoiceTest, ShadowModeParksTheDecisionOnly) {
  auto router = external(", mode: shadow");
  // Both decisions differ in label and confidence, so the parked entry shows which of them was
  // kept. The first, 0.7 for a tool that fills, would be served outside shadow mode.
  answer("order_status", 0.7);
  answer("NO_TOOL", 0.8);
  const RouteRequest req = request();
  EXPECT_FALSE(choose(*router, req, tool_phase()));
  EXPECT_FALSE(choose(*router, req, tool_phase()));  // the second replaces the first
  EXPECT_EQ(router->shadow_tool_decisions.size(), 1u);
  // Entries are keyed by the stable hash of the question's text, so asking the same question twice
  // gives one entry. take also removes it from the map.
  auto parked = router->shadow_tool_decisions.with(
      [&](ShadowToolMap& m) { return m.take(stable_hash_str("where is order ORD-1234?")); });
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->label, "NO_TOOL");
  EXPECT_DOUBLE_EQ(parked->confidence, 0.8);
  // The parked time is a whole number of milliseconds, although the field counts microseconds.
  EXPECT_EQ(parked->elapsed_us % 1000, 0u);
}

TEST(ShadowToolMap, AnInsertDropsEntriesOlderThanTenMinutes) {
  ShadowToolMap map;
  const MonoTime t0{};
  map.park(1, ShadowToolDecision{{"a", 0.5, 0, 1}, t0});
  map.park(2, ShadowToolDecision{{"b", 0.5, 0, 1}, t0 + std::chrono::minutes(5)});
  map.park(1, ShadowToolDecision{{"a2", 0.5, 0, 1}, t0 + std::chrono::minutes(6)});  // replaced, not dropped later
  map.park(3, ShadowToolDecision{{"c", 0.5, 0, 1}, t0 + std::chrono::minutes(10)});
  EXPECT_EQ(map.size(), 3u);  // exactly ten minutes is not older
  // The purge measures from this entry's time, 15:01. Entry 2, parked at 5:00, is 10:01 old and
  // goes; entry 1, parked again at 6:00, is 9:01 old and stays, as does entry 3. With the new one
  // that makes three.
  map.park(4, ShadowToolDecision{{"d", 0.5, 0, 1}, t0 + std::chrono::minutes(15) + std::chrono::seconds(1)});
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.find(2));
  ASSERT_TRUE(map.find(1));
  EXPECT_EQ(map.find(1)->label, "a2");
  // At one hour the youngest of the others is almost 45 minutes old, so a single insert clears
  // them all and leaves just the new entry.
  map.park(5, ShadowToolDecision{{"e", 0.5, 0, 1}, t0 + std::chrono::hours(1)});
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.take(5));
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace zelph
