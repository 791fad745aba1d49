#include "learn/route_memory.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json_record.hpp"
#include "util/text.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kScope = 7;

class RouteMemoryTest : public ::testing::Test {
 protected:
  LearnedRouteMemory& memory(uint64_t min_observations = 1, uint64_t max_routes = 100, uint64_t ttl_secs = 3600,
                             double min_similarity = 0.93) {
    LearnedRouteSettings s;
    s.ttl_secs = ttl_secs;
    s.max_routes = max_routes;
    s.min_observations = min_observations;
    s.min_similarity = min_similarity;
    memory_.emplace(std::move(s), clock);
    return *memory_;
  }
  std::optional<std::string> learn(const std::string& q, const std::string& args, std::string tool = "t",
                                   std::optional<std::string> answer = std::nullopt, bool needs_analysis = false,
                                   std::optional<std::vector<float>> vector = std::nullopt, uint64_t scope = kScope) {
    return memory_->learn(scope, q, tool, args, std::move(answer), needs_analysis, std::move(vector));
  }
  LearnedRoute route(const std::string& shape) {
    for (const LearnedRoute& r : memory_->snapshot_routes()) {
      if (r.shape == shape) return r;
    }
    ADD_FAILURE() << "no route " << shape;
    return {};
  }

  ManualClock clock;
  std::optional<LearnedRouteMemory> memory_;
};

// A word of the question that feeds no argument stays literal in the
// route's shape, and a look-up that keeps it literal finds the route; one
// that no look-up keeps literal (a date, a code; some of more than four
// names and numbers) teaches no route. A literal number is served to the
// same number only.
TEST_F(RouteMemoryTest, EveryLearnedRouteIsReachedByTheNextQuestionOfItsKind) {
  struct Case {
    const char* learned;
    const char* args;
    std::optional<std::string> shape;  // none: not learned
    const char* next;                  // served, from its own values
    const char* filled;
    const char* other;  // another route: not served
  } cases[] = {
      {"Wie ist das Wetter in Paris?", R"({"city":"Paris"})", "wie ist das wetter in <text>",
       "Wie ist das Wetter in Rome?", R"({"city":"Rome"})", "Wie ist das Klima in Rome?"},
      {"Is the EU office in Paris open?", R"({"city":"Paris"})", "is the eu office in <text> open",
       "Is the EU office in Oslo open?", R"({"city":"Oslo"})", "Is the US office in Oslo open?"},
      {"Does Acme ship INV-7 to Paris and Berlin?", R"({"id":"INV-7","to":"Berlin"})",
       "does acme ship <code> to paris and <text>", "Does Acme ship INV-9 to Paris and Rome?",
       R"({"id":"INV-9","to":"Rome"})", "Does Acme ship INV-9 to Lyon and Rome?"},
      {"show the top 5 hotels in Paris", R"({"city":"Paris"})", "show the top 5 hotels in <text>",
       "show the top 5 hotels in Rome", R"({"city":"Rome"})", "show the top 7 hotels in Rome"},
      {"Weather in Paris for 3 days", R"({"city":"Paris"})", "weather in <text> for 3 days",
       "Weather in Oslo for 3 days", R"({"city":"Oslo"})", "Weather in Oslo for 30 days"},
      {"Rooms 2 and 3 in Paris", R"({"a":"2","city":"Paris"})", "rooms <num> and 3 in <text>", "Rooms 4 and 3 in Oslo",
       R"({"a":"4","city":"Oslo"})", "Rooms 4 and 5 in Oslo"},
      // Five names and numbers: every number literal or none.
      {"Rooms 1 2 3 4 5 in Paris", R"({"city":"Paris"})", "rooms 1 2 3 4 5 in <text>", "Rooms 1 2 3 4 5 in Oslo",
       R"({"city":"Oslo"})", "Rooms 1 2 3 4 6 in Oslo"},
      {"Rooms 1 2 3 4 5 in Paris", R"({"a":"1","city":"Paris"})", std::nullopt, nullptr, nullptr, nullptr},
      {"Weather in Paris on 2024-05-01", R"({"city":"Paris"})", std::nullopt, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.learned);
    memory();
    EXPECT_EQ(learn(c.learned, c.args), c.shape);
    if (!c.shape) {
      EXPECT_EQ(memory_->len(), 0u);
      std::vector<SlotSpan> spans = scan_slots(c.learned, {});
      std::vector<size_t> slots;
      for (size_t i = 0; i < spans.size(); ++i) {
        if (std::string_view(c.args).find('"' + spans[i].text + '"') != std::string_view::npos) slots.push_back(i);
      }
      EXPECT_TRUE(unreachable_route(spans, slots));
      continue;
    }
    std::optional<RouteMatch> m = memory_->match_request(kScope, c.next);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->arguments, c.filled);
    EXPECT_FALSE(memory_->match_request(kScope, c.other));
  }
}

TEST(ArgumentLeaves, DocumentOrderAndNumberTexts) {
  auto v = parse_json(R"({"a":3,"b":3.0,"c":1e2,"d":"s","e":null,"f":true,"g":[1,{"h":"x"}],"i":-4})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(collect_argument_leaves(*v), (std::vector<std::string>{"3", "3.0", "100.0", "s", "1", "x", "-4"}));
  EXPECT_EQ(collect_argument_leaves(boost::json::value("root")), (std::vector<std::string>{"root"}));
}

// The binding as its definition reads: every span against every leaf.
SlotBinding bind_slots_by_pairs(const std::vector<SlotSpan>& spans, const std::vector<std::string>& leaves) {
  SlotBinding out;
  out.claimed_by.assign(leaves.size(), SlotBinding::kUnclaimed);
  for (size_t i = 0; i < spans.size(); ++i) {
    bool found = false;
    for (size_t k = 0; k < leaves.size(); ++k) {
      if (!equal_ignoring_ascii_case(leaves[k], spans[i].text)) continue;
      found = true;
      if (out.claimed_by[k] == SlotBinding::kUnclaimed) out.claimed_by[k] = out.slot_spans.size();
    }
    if (found) out.slot_spans.push_back(i);
  }
  return out;
}

SlotSpan span_of(std::string text) { return SlotSpan{std::move(text), 0, 1, SlotType::Text}; }

// Binding compares texts only where they are equal, however many spans and
// leaves there are and however many share one text, so the work stays within
// the spans plus the leaves; a pairwise binding does their product.
TEST(SlotBinding, WorkIsLinearInSpansAndLeaves) {
  enum class Texts { Distinct, AllEqual, ReversedPairs };
  struct Case {
    size_t spans;
    size_t leaves;
    Texts texts;
  } cases[] = {
      {1, 1, Texts::AllEqual},           {20000, 20000, Texts::Distinct},    {20000, 20000, Texts::AllEqual},
      {20000, 20000, Texts::ReversedPairs}, {1, 100000, Texts::AllEqual},   {100000, 1, Texts::AllEqual},
      {30000, 7000, Texts::ReversedPairs}, {7000, 30000, Texts::ReversedPairs}, {0, 1000, Texts::Distinct},
      {1000, 0, Texts::Distinct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} spans, {} leaves, texts {}", c.spans, c.leaves, static_cast<int>(c.texts)));
    std::vector<SlotSpan> spans;
    std::vector<std::string> leaves;
    for (size_t i = 0; i < c.spans; ++i) {
      spans.push_back(span_of(c.texts == Texts::Distinct   ? fmt::format("s{}", i)
                              : c.texts == Texts::AllEqual ? std::string("2024-05")
                                                           : fmt::format("INV-{}", i)));
    }
    // Leaf k of the pairs is span (leaves - 1 - k)'s text in another case.
    for (size_t k = 0; k < c.leaves; ++k) {
      leaves.push_back(c.texts == Texts::Distinct   ? fmt::format("l{}", k)
                       : c.texts == Texts::AllEqual ? std::string("2024-05")
                                                    : fmt::format("inv-{}", c.leaves - 1 - k));
    }
    size_t compared = 0;
    const SlotBinding b = bind_slots(spans, leaves, &compared);
    EXPECT_LE(compared, c.spans + c.leaves);

    std::vector<size_t> slot_spans;
    std::vector<size_t> claimed_by(c.leaves, SlotBinding::kUnclaimed);
    switch (c.texts) {
      case Texts::Distinct: break;
      case Texts::AllEqual:
        // The first span claims every leaf; each later one is a slot of its own that feeds none.
        for (size_t i = 0; i < c.spans && c.leaves > 0; ++i) slot_spans.push_back(i);
        if (c.spans > 0) claimed_by.assign(c.leaves, 0);
        break;
      case Texts::ReversedPairs:
        for (size_t i = 0; i < std::min(c.spans, c.leaves); ++i) slot_spans.push_back(i);
        for (size_t k = 0; k < c.leaves; ++k) {
          if (c.leaves - 1 - k < c.spans) claimed_by[k] = c.leaves - 1 - k;
        }
        break;
    }
    EXPECT_EQ(b.slot_spans, slot_spans);
    EXPECT_EQ(b.claimed_by, claimed_by);
  }
}

// On mixed texts (repeats, letter case, bytes past ASCII, numbers) the
// binding is the pairwise one.
TEST(SlotBinding, BindsAsEverySpanAgainstEveryLeaf) {
  const std::vector<std::string> pool = {"Paris", "PARIS", "paris", "3", "3.0", "Zürich", "ZÜRICH", "zürich", "INV-7",
                                         "inv-7", "",      " ",     "x"};
  std::vector<SlotSpan> spans;
  std::vector<std::string> leaves;
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(seed >> 33);
  };
  for (int round = 0; round < 50; ++round) {
    spans.clear();
    leaves.clear();
    const size_t n_spans = next() % 12, n_leaves = next() % 12;
    for (size_t i = 0; i < n_spans; ++i) spans.push_back(span_of(pool[next() % pool.size()]));
    for (size_t k = 0; k < n_leaves; ++k) leaves.push_back(pool[next() % pool.size()]);
    const SlotBinding want = bind_slots_by_pairs(spans, leaves);
    const SlotBinding got = bind_slots(spans, leaves);
    EXPECT_EQ(got.slot_spans, want.slot_spans) << "round " << round;
    EXPECT_EQ(got.claimed_by, want.claimed_by) << "round " << round;
  }
}

// A turn of hundreds of values, every one an argument, learns one slot each,
// and a question of that shape is filled with its own; a turn of twenty
// thousand is over the bounds of a route and is not learned at all.
TEST(SlotBinding, ATurnOfManyValuesIsLearnedAndMatchedWithinTheRouteBounds) {
  ManualClock clock;
  LearnedRouteSettings settings;
  settings.min_observations = 1;
  LearnedRouteMemory memory(std::move(settings), clock);
  auto turn = [&](size_t values, size_t base) {
    std::string question = "status of";
    boost::json::object args;
    for (size_t i = 0; i < values; ++i) {
      const std::string code = fmt::format("INV-{}", base + i);
      question += " " + code;
      args[fmt::format("a{}", i)] = code;
    }
    return std::pair{question, boost::json::serialize(args)};
  };
  constexpr size_t kValues = 500;
  const auto [question, arguments] = turn(kValues, 0);
  const std::optional<std::string> shape = memory.learn(kScope, question, "t", arguments, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(shape);
  std::string want_shape = "status of";
  for (size_t i = 0; i < kValues; ++i) want_shape += " <code>";
  EXPECT_EQ(*shape, want_shape);

  const auto [asked, filled] = turn(kValues, kValues);
  std::optional<RouteMatch> m = memory.match_request(kScope, asked, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->arguments, filled);

  const auto [huge, huge_arguments] = turn(20000, 0);
  EXPECT_FALSE(memory.learn(kScope, huge, "t", huge_arguments, std::nullopt, false, std::nullopt));
}

TEST(RouteKey, PinnedHash) {
  EXPECT_EQ(route_key(12929672057053959886ull, "weather in <text> for <num> days"), 11542885128598301409ull);
}

TEST_F(RouteMemoryTest, LearnsTemplatesShapesAndSlotTypes) {
  struct Case {
    const char* question;
    const char* args;
    std::optional<std::string> shape;
    std::string args_template;
    std::vector<SlotType> kinds;
  };
  const SlotType T = SlotType::Text, N = SlotType::Num, D = SlotType::Date, C = SlotType::Code;
  const std::vector<Case> cases = {
      {"Weather in Paris for 3 days", R"({"city":"Paris","days":3})", "weather in <text> for <num> days",
       R"({"city":"{{s0}}","days":"{{s1}}"})", {T, N}},
      {"Orders of ACME on 2024-05-01", R"({"customer":"acme","date":"2024-05-01"})", "orders of <text> on <date>",
       R"({"customer":"{{s0}}","date":"{{s1}}"})", {T, D}},
      {"Invoices of ACME on 2024-05-01", R"({"date":"2024-05-01"})", "invoices of acme on <date>",
       R"({"date":"{{s0}}"})", {D}},
      {"Compare 2024 and 2024", R"({"a":2024,"b":2024})", "compare <num> and <num>",
       R"({"a":"{{s0}}","b":"{{s0}}"})", {N, N}},
      {"status of INV-7", R"({"filter":{"ids":["INV-7"]},"n":1e2,"s":"é/\u0001"})", "status of <code>",
       "{\"filter\":{\"ids\":[\"{{s0}}\"]},\"n\":100.0,\"s\":\"\xC3\xA9/\\u0001\"}", {C}},
      {"lookup of INV-8", R"({"a/b":"INV-8","a":"x","a~1":"INV-8"})", "lookup of <code>",
       R"({"a/b":"{{s0}}","a":"x","a~1":"{{s0}}"})", {C}},
      {"hello there", R"({"x":"hello"})", std::nullopt, "", {}},
      {"stay for 3 days", R"({"days":3.0})", std::nullopt, "", {}},
      {"Weather in Oslo", "not json", std::nullopt, "", {}},
  };
  memory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(learn(c.question, c.args), c.shape);
    if (!c.shape) continue;
    const LearnedRoute r = route(*c.shape);
    EXPECT_EQ(r.args_template, c.args_template);
    EXPECT_EQ(r.slot_types, c.kinds);
    EXPECT_EQ(r.scope, kScope);
    EXPECT_EQ(r.observations, 1u);
    EXPECT_EQ(r.created_at, clock.now());
  }
  // Turns that gave no route left the counters alone.
  EXPECT_EQ(memory_->stats().learned, 6u);
  EXPECT_EQ(memory_->stats().routes, 6u);
}

TEST_F(RouteMemoryTest, LearningAgainUpdatesTheRoute) {
  memory();
  const std::string q = "Weather in Paris for 3 days";
  ASSERT_TRUE(learn(q, R"({"city":"Paris","days":3})", "old", "{{a}} {{b}}", false, std::vector<float>{1, 0}));
  clock.advance(5s);
  // Fewer "{{" than held: tool and arguments change, the template stays.
  ASSERT_TRUE(learn("Weather in Rome for 4 days", R"({"days":4,"where":"Rome"})", "new", "{{c}}", true));
  LearnedRoute r = route("weather in <text> for <num> days");
  EXPECT_EQ(r.observations, 2u);
  EXPECT_EQ(r.tool, "new");
  EXPECT_EQ(r.args_template, R"({"days":"{{s1}}","where":"{{s0}}"})");
  EXPECT_EQ(r.answer_template, "{{a}} {{b}}");
  EXPECT_FALSE(r.needs_analysis);
  EXPECT_EQ(r.vector, (std::vector<float>{1, 0}));
  EXPECT_EQ(r.created_at, clock.now() - 5s);
  // A tie replaces, and needs_analysis comes with it; a new vector replaces.
  ASSERT_TRUE(learn(q, R"({"city":"Paris","days":3})", "new", "{{x}}{{y}}", true, std::vector<float>{0, 1}));
  r = route("weather in <text> for <num> days");
  EXPECT_EQ(r.answer_template, "{{x}}{{y}}");
  EXPECT_TRUE(r.needs_analysis);
  EXPECT_EQ(r.vector, (std::vector<float>{0, 1}));
  EXPECT_EQ(memory_->stats().learned, 3u);
  EXPECT_EQ(memory_->stats().routes, 1u);
}

// Learning from a question without the rest of its request (the miner)
// knows where a constant came from only when the question writes it: then
// it takes the question's run, as a served turn would; a held route learned
// again with the same arguments keeps the runs its served turns taught; any
// other constant stays unknown, and its route serves no call.
TEST_F(RouteMemoryTest, LearningWithoutTheLearnersTextsKeepsTheRunsItKnows) {
  const std::vector<std::string> vocab;
  struct Case {
    const char* question;
    const char* arguments;
    std::optional<ContextRuns> runs;
  } cases[] = {
      {"Weather in Rome in celsius", R"({"city":"Rome","unit":"celsius"})",
       ContextRuns{{TextKind::Question, "celsius"}}},
      {"Weather in Rome in degrees celsius", R"({"city":"Rome","unit":"degrees celsius"})",
       ContextRuns{{TextKind::Question, "degrees celsius"}}},
      {"Weather in Rome", R"({"city":"Rome","unit":"celsius"})", std::nullopt},
      {"Weather in Rome in degrees", R"({"city":"Rome","unit":"degrees celsius"})", std::nullopt},
      {"Forecast for Rome for three days", R"({"city":"Rome","days":3})", std::nullopt},
      {"Weather in Rome", R"({"city":"Rome"})", ContextRuns{}},
      {"Weather in Rome", "not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question + std::string(" ") + c.arguments);
    EXPECT_EQ(question_argument_context(c.question, vocab, c.arguments), c.runs);
  }

  memory();
  const ContextRuns taught{{TextKind::System, "celsius"}};
  auto mined = [&](const char* question, const char* arguments) {
    LearnContext context;
    context.arguments = question_argument_context(question, vocab, arguments);
    context.question_only = true;
    return memory_->learn(kScope, question, "t", arguments, std::nullopt, false, std::nullopt, {}, std::nullopt,
                          std::move(context));
  };
  ASSERT_TRUE(memory_->learn(kScope, "Weather in Paris", "t", R"({"city":"Paris","unit":"celsius"})", std::nullopt,
                             false, std::nullopt, {}, std::nullopt, LearnContext{taught, {}}));
  ASSERT_TRUE(mined("Weather in Rome", R"({"city":"Rome","unit":"celsius"})"));
  auto served = memory_->match_request(kScope, "Weather in Oslo");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->argument_context, taught);
  // Other arguments: what the turns taught does not hold for them.
  ASSERT_TRUE(mined("Weather in Rome", R"({"city":"Rome","unit":"kelvin"})"));
  EXPECT_FALSE(memory_->match_request(kScope, "Weather in Oslo"));
  // A question that writes the constant gives its own run.
  ASSERT_TRUE(mined("Weather in Lima in kelvin", R"({"city":"Lima","unit":"kelvin"})"));
  served = memory_->match_request(kScope, "Weather in Oslo in kelvin");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->argument_context, (ContextRuns{{TextKind::Question, "kelvin"}}));
}

TEST_F(RouteMemoryTest, EvictionNeverTakesTheRouteJustLearned) {
  memory(/*min_observations=*/1, /*max_routes=*/1);
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  EXPECT_EQ(learn("orders of INV-2", R"({"id":"INV-2"})"), "orders of <code>");
  auto routes = memory_->snapshot_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].shape, "orders of <code>");
  EXPECT_EQ(memory_->stats().learned, 2u);

  // With room for two, the route with the fewest hits, then the fewest
  // observations, goes.
  memory(1, 2);
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  ASSERT_TRUE(learn("orders of INV-2", R"({"id":"INV-2"})"));
  ASSERT_TRUE(learn("orders of INV-2", R"({"id":"INV-2"})"));
  ASSERT_TRUE(memory_->match_request(kScope, "status of INV-9"));  // one hit
  ASSERT_TRUE(learn("bills of INV-3", R"({"id":"INV-3"})"));
  std::vector<std::string> shapes;
  for (const LearnedRoute& r : memory_->snapshot_routes()) shapes.push_back(r.shape);
  std::sort(shapes.begin(), shapes.end());
  EXPECT_EQ(shapes, (std::vector<std::string>{"bills of <code>", "status of <code>"}));
}

TEST_F(RouteMemoryTest, ExpiredRoutesArePurgedByTheNextLearn) {
  memory(1, 100, /*ttl_secs=*/1);
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  clock.advance(999ms);
  EXPECT_TRUE(memory_->match_request(kScope, "status of INV-2"));
  ASSERT_TRUE(memory_->record_outcome(route_key(kScope, "status of <code>"), false, 1));
  clock.advance(1ms);
  EXPECT_FALSE(memory_->match_request(kScope, "status of INV-2"));  // skipped, not removed
  EXPECT_EQ(memory_->len(), 1u);
  ASSERT_TRUE(learn("status of INV-3", R"({"id":"INV-3"})"));
  const LearnedRoute r = route("status of <code>");
  EXPECT_EQ(r.observations, 1u);
  EXPECT_EQ(r.hits, 0u);
  EXPECT_FALSE(r.quarantined);
  EXPECT_EQ(r.failures, 0u);
}

TEST_F(RouteMemoryTest, ATtlPastTheClockRangeNeverExpires) {
  for (uint64_t ttl : {uint64_t{9'223'372'037}, UINT64_MAX}) {
    memory(1, 100, ttl);
    ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
    clock.advance(std::chrono::hours(24 * 365 * 200));
    EXPECT_TRUE(memory_->match_request(kScope, "status of INV-2")) << ttl;
  }
}

TEST_F(RouteMemoryTest, ExactMatchFillsArgumentsAndCounts) {
  memory(/*min_observations=*/2);
  ASSERT_TRUE(learn("Weather in Oslo for 7 days", R"({"days":7,"city":"Oslo"})", "get_weather", "{{x}}", true));
  // Seen once: not served yet, and the miss counts.
  EXPECT_FALSE(memory_->match_request(kScope, "Weather in Rome for 3 days"));
  EXPECT_EQ(memory_->stats().rejected_shape, 1u);
  ASSERT_TRUE(learn("Weather in Bern for 2 days", R"({"days":2,"city":"Bern"})", "get_weather"));

  auto m = memory_->match_request(kScope, "Weather in Rome for 3 days");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->similarity, std::nullopt);
  EXPECT_EQ(m->tool, "get_weather");
  EXPECT_EQ(m->arguments, R"({"days":"3","city":"Rome"})");
  EXPECT_EQ(m->shape, "weather in <text> for <num> days");
  EXPECT_EQ(m->answer_template, "{{x}}");
  EXPECT_TRUE(m->needs_analysis);
  EXPECT_EQ(m->key, route_key(kScope, m->shape));
  EXPECT_EQ(route(m->shape).hits, 1u);
  EXPECT_EQ(memory_->stats().served, 1u);

  // Another scope never matches; a question without spans does not count.
  EXPECT_FALSE(memory_->match_request(kScope + 1, "Weather in Rome for 3 days"));
  EXPECT_FALSE(memory_->match_request(kScope, "hello there"));
  EXPECT_EQ(memory_->stats().rejected_shape, 2u);
}

TEST_F(RouteMemoryTest, SecondListWithoutTextSpans) {
  memory();
  ASSERT_EQ(learn("Weather in Paris on 2024-06-01", R"({"date":"2024-06-01"})"), "weather in paris on <date>");
  auto m = memory_->match_request(kScope, "Weather in Paris on 2024-07-01");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->arguments, R"({"date":"2024-07-01"})");
  EXPECT_FALSE(memory_->match_request(kScope, "Weather in Rome on 2024-07-01"));
}

TEST_F(RouteMemoryTest, QuarantinedRoutesAreSkippedForTheSecondList) {
  memory();
  ASSERT_TRUE(learn("Weather in Paris on 2024-06-01", R"({"city":"Paris","date":"2024-06-01"})"));
  ASSERT_TRUE(learn("Weather in Paris on 2024-06-01", R"({"date":"2024-06-01"})"));
  ASSERT_TRUE(memory_->record_outcome(route_key(kScope, "weather in <text> on <date>"), false, 1));
  auto m = memory_->match_request(kScope, "Weather in Paris on 2024-07-01");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->shape, "weather in paris on <date>");
}

TEST(FillArgsTemplate, EscapesWholeAndInnerPlaceholders) {
  const std::vector<SlotSpan> spans = {{"say \"hi\"\\", 0, 1, SlotType::Text}, {"Zürich\n", 0, 1, SlotType::Text}};
  EXPECT_EQ(fill_args_template(R"({"q":"{{s0}}","note":"about {{s0}} in {{s1}}","c":"{{s1}}","d":"{{s2}}"})", spans),
            "{\"q\":\"say \\\"hi\\\"\\\\\",\"note\":\"about say \\\"hi\\\"\\\\ in Zürich\\n\",\"c\":\"Zürich\\n\","
            "\"d\":\"{{s2}}\"}");
  auto parsed = parse_json(fill_args_template(R"({"note":"x {{s0}} y"})", spans).value());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->at("note").as_string(), "x say \"hi\"\\ y");
}

// The template is read once, left to right: what a value brings in is never
// read as a placeholder, and only a slot number as placeholders write it is one.
TEST(FillArgsTemplate, OnePassOverTheTemplate) {
  const std::vector<SlotSpan> spans = {span_of("{{s1}}"), span_of("b")};
  struct Case {
    const char* tmpl;
    const char* filled;
  } cases[] = {
      {R"({"x":"{{s0}}","y":"{{s1}}"})", R"({"x":"{{s1}}","y":"b"})"},
      {R"(["{{s1}}"{{s1}}"])", R"(["b"b"])"},
      {R"(["{{s01}}","{{s}}","{{s1","{{s99999999999999999999999}}","{{s2}}"])",
       R"(["{{s01}}","{{s}}","{{s1","{{s99999999999999999999999}}","{{s2}}"])"},
      {R"({{s{{s1}})", R"({{sb)"},
      {R"("{{s1}})", R"("b)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_args_template(c.tmpl, spans), c.filled) << c.tmpl;
}

// A slot named in many places of a template, filled with a long value, would
// multiply the question's size: past the template, four times the values and
// 64 KiB, it is no fill at all.
TEST(FillArgsTemplate, AFillThatWouldMultiplyTheValueIsNone) {
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) many += std::string(i ? "," : "") + "\"{{s0}}\"";
  many += "]";
  const std::vector<SlotSpan> small = {span_of("Paris")};
  const std::vector<SlotSpan> large = {span_of(std::string(100 * 1024, 'x'))};
  auto filled = fill_args_template(many, small);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->size(), many.size() + 2000 * (std::string("\"Paris\"").size() - std::string("\"{{s0}}\"").size()));
  EXPECT_FALSE(fill_args_template(many, large));
  EXPECT_TRUE(fill_args_template(R"({"a":"{{s0}}","b":"{{s0}}","c":"{{s0}}","d":"{{s0}}"})", large));
}

TEST_F(RouteMemoryTest, SimilarityPassAtTheLimit) {
  memory(1, 100, 3600, /*min_similarity=*/0.96);
  ASSERT_TRUE(learn("climate of INV-1", R"({"id":"INV-1"})", "a", std::nullopt, false, std::vector<float>{4, 3}));
  ASSERT_TRUE(learn("rainfall of INV-1", R"({"id":"INV-1"})", "b", std::nullopt, false, std::vector<float>{0, 1}));
  ASSERT_TRUE(learn("ice of INV-1", R"({"id":"INV-1"})", "c", std::nullopt, false, std::vector<float>{3, 4},
                    kScope + 1));
  const std::vector<float> emb = {3, 4};  // cosine 24/25 = 0.96 with {4, 3}

  // Without an embedding only the exact pass runs.
  EXPECT_FALSE(memory_->match_request(kScope, "weather of INV-2"));
  auto m = memory_->match_request(kScope, "weather of INV-2", &emb);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tool, "a");
  EXPECT_EQ(m->similarity, 0.96);
  EXPECT_EQ(m->arguments, R"({"id":"INV-2"})");
  EXPECT_EQ(memory_->stats().rejected_shape, 1u);

  // Just above the limit nothing is accepted; the route of the other scope
  // (cosine 1) is never considered.
  memory(1, 100, 3600, std::nextafter(0.96, 1.0));
  ASSERT_TRUE(learn("climate of INV-1", R"({"id":"INV-1"})", "a", std::nullopt, false, std::vector<float>{4, 3}));
  ASSERT_TRUE(learn("ice of INV-1", R"({"id":"INV-1"})", "c", std::nullopt, false, std::vector<float>{3, 4},
                    kScope + 1));
  EXPECT_FALSE(memory_->match_request(kScope, "weather of INV-2", &emb));

  // Different lengths give 0 and NaN never wins, even at a limit of -1.
  memory(1, 100, 3600, -1.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(learn("climate of INV-1", R"({"id":"INV-1"})", "nan", std::nullopt, false, std::vector<float>{nan, 1}));
  ASSERT_TRUE(learn("ice of INV-1", R"({"id":"INV-1"})", "short", std::nullopt, false, std::vector<float>{1}));
  m = memory_->match_request(kScope, "weather of INV-2", &emb);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tool, "short");
  EXPECT_EQ(m->similarity, 0.0);
}

TEST_F(RouteMemoryTest, QuarantineAfterFailures) {
  memory();
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  const uint64_t key = route_key(kScope, "status of <code>");
  EXPECT_EQ(memory_->record_outcome(key, false, 2), std::nullopt);
  EXPECT_EQ(memory_->record_outcome(key, false, 2), "status of <code>");
  EXPECT_EQ(route("status of <code>").quarantine_reason, "2 error results against 0 clean");
  EXPECT_EQ(memory_->record_outcome(key, false, 2), std::nullopt);  // counts, quarantines once
  EXPECT_EQ(route("status of <code>").failures, 3u);
  EXPECT_FALSE(memory_->match_request(kScope, "status of INV-2"));
  EXPECT_EQ(memory_->record_outcome(key + 1, false, 2), std::nullopt);

  ASSERT_TRUE(learn("orders of INV-1", R"({"id":"INV-1"})"));
  const uint64_t other = route_key(kScope, "orders of <code>");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(memory_->record_outcome(other, true, 2), std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(memory_->record_outcome(other, false, 2), std::nullopt);
  EXPECT_EQ(memory_->record_outcome(other, false, 2), "orders of <code>");
  EXPECT_EQ(route("orders of <code>").quarantine_reason, "4 error results against 3 clean");
}

}  // namespace
}  // namespace zelph

namespace zelph {
namespace {

// Learning, matching, counting and copying from several threads at once; a
// race shows under ThreadSanitizer, a lost update in the totals.
TEST_F(RouteMemoryTest, ConcurrentUseKeepsEveryCount) {
  memory(1, 3);
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string q = "status " + std::string(1, static_cast<char>('a' + t)) + " of INV-1";
      for (int i = 0; i < kRounds; ++i) {
        memory_->learn(kScope, q, "t", R"({"id":"INV-1"})", std::nullopt, false, std::nullopt);
        memory_->match_request(kScope, "status a of INV-" + std::to_string(i));
        memory_->record_outcome(route_key(kScope, "status a of <code>"), true, 2);
        (void)memory_->snapshot_routes();
      }
    });
  }
  for (auto& th : threads) th.join();
  const LearnStats s = memory_->stats();
  EXPECT_EQ(s.learned, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(s.served + s.rejected_shape, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_LE(s.routes, 3u);
}

}  // namespace
}  // namespace zelph

namespace zelph {
namespace {

LearnedRoute stored_route(const std::string& shape, uint64_t hits, uint64_t observations) {
  LearnedRoute r;
  r.shape = shape;
  r.slot_types = {SlotType::Code};
  r.tool = "t";
  r.args_template = R"({"id":"{{s0}}"})";
  r.scope = kScope;
  r.hits = hits;
  r.observations = observations;
  return r;
}

std::vector<std::string> sorted_shapes(const std::vector<LearnedRoute>& routes) {
  std::vector<std::string> shapes;
  for (const LearnedRoute& r : routes) shapes.push_back(r.shape);
  std::sort(shapes.begin(), shapes.end());
  return shapes;
}

// A merge is trimmed to max_routes like learning: fewest hits, then fewest
// observations go first, whether held or just merged.
TEST_F(RouteMemoryTest, AMergeIsTrimmedToMaxRoutes) {
  memory(1, /*max_routes=*/3);
  EXPECT_EQ(memory_->merge_routes({stored_route("a of <code>", 5, 1), stored_route("b of <code>", 0, 9)}), 2u);
  EXPECT_EQ(memory_->merge_routes({stored_route("c of <code>", 0, 2), stored_route("d of <code>", 7, 1),
                                   stored_route("e of <code>", 0, 3), stored_route("b of <code>", 1, 1)}),
            3u);
  // Held b now has 1 hit; c (0 hits, 2 observations) and e (0, 3) go.
  EXPECT_EQ(sorted_shapes(memory_->snapshot_routes()),
            (std::vector<std::string>{"a of <code>", "b of <code>", "d of <code>"}));
  EXPECT_EQ(memory_->stats().routes, 3u);
}

// The eviction order follows hits counted after insertion (an index that
// missed an update would pick the wrong route), and expiry goes by age.
TEST_F(RouteMemoryTest, EvictionAndExpiryFollowTheCountsAsTheyChange) {
  memory(1, /*max_routes=*/3, /*ttl_secs=*/10);
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  clock.advance(2s);
  ASSERT_TRUE(learn("orders of INV-1", R"({"id":"INV-1"})"));
  ASSERT_TRUE(learn("bills of INV-1", R"({"id":"INV-1"})"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(memory_->match_request(kScope, "status of INV-9"));
  ASSERT_TRUE(memory_->match_request(kScope, "bills of INV-9"));
  ASSERT_TRUE(learn("orders of INV-1", R"({"id":"INV-1"})"));  // 2 observations, 0 hits
  ASSERT_TRUE(learn("notes of INV-1", R"({"id":"INV-1"})"));   // orders goes: fewest hits
  EXPECT_EQ(sorted_shapes(memory_->snapshot_routes()),
            (std::vector<std::string>{"bills of <code>", "notes of <code>", "status of <code>"}));
  // The oldest route (status, 10 s old) expires at the next learn; the
  // others are 8 s old and stay.
  clock.advance(8s);
  ASSERT_TRUE(learn("notes of INV-1", R"({"id":"INV-1"})"));
  EXPECT_EQ(sorted_shapes(memory_->snapshot_routes()),
            (std::vector<std::string>{"bills of <code>", "notes of <code>"}));
}

// Successive snapshots show every change made between them: inserted,
// updated, served, quarantined and removed routes.
TEST_F(RouteMemoryTest, EachSnapshotShowsTheMemoryAsItIsNow) {
  memory(1, /*max_routes=*/2);
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  ASSERT_TRUE(learn("orders of INV-1", R"({"id":"INV-1"})"));
  ASSERT_EQ(memory_->snapshot_routes().size(), 2u);
  ASSERT_TRUE(memory_->match_request(kScope, "status of INV-2"));
  memory_->quarantine_shape("status of <code>", "by hand");
  ASSERT_TRUE(learn("bills of INV-1", R"({"id":"INV-1"})"));  // orders goes
  std::vector<LearnedRoute> routes = memory_->snapshot_routes();
  EXPECT_EQ(sorted_shapes(routes), (std::vector<std::string>{"bills of <code>", "status of <code>"}));
  const LearnedRoute status = route("status of <code>");
  EXPECT_EQ(status.hits, 1u);
  EXPECT_TRUE(status.quarantined);
  // A route removed and learned again between two snapshots shows once,
  // fresh; the text form holds the same routes.
  memory(1, 1);
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  ASSERT_EQ(memory_->snapshot_routes().size(), 1u);
  ASSERT_TRUE(learn("orders of INV-1", R"({"id":"INV-1"})"));
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  routes = memory_->snapshot_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].shape, "status of <code>");
  EXPECT_EQ(routes[0].observations, 1u);
  EXPECT_EQ(memory_->snapshot_text(), RouteSnapshot::serialize(routes));
}

// Staged learning changes nothing until it is applied, and then counts as
// the same learns would have.
TEST_F(RouteMemoryTest, StagedLearningWaitsForApply) {
  memory();
  std::vector<PreparedLearn> steps;
  {
    LearnStaging staging(*memory_);
    EXPECT_EQ(learn("status of INV-1", R"({"id":"INV-1"})"), "status of <code>");
    EXPECT_EQ(learn("status of INV-2", R"({"id":"INV-2"})"), "status of <code>");
    EXPECT_EQ(learn("hello there", R"({"id":"INV-2"})"), std::nullopt);
    steps = staging.take();
    // Learning after take() is direct again.
    ASSERT_TRUE(learn("orders of INV-1", R"({"id":"INV-1"})"));
  }
  EXPECT_EQ(memory_->stats().routes, 1u);
  EXPECT_EQ(memory_->stats().learned, 1u);
  ASSERT_EQ(steps.size(), 2u);
  memory_->apply_learned(std::move(steps));
  EXPECT_EQ(memory_->stats().learned, 3u);
  EXPECT_EQ(route("status of <code>").observations, 2u);
}

// Routes another process stored: a quarantine mark and a new route come
// in; hits and the rest of a held route stay.
TEST_F(RouteMemoryTest, AdoptingStoredRoutesTakesMarksAndNewRoutes) {
  memory(1, /*max_routes=*/3);
  ASSERT_TRUE(learn("status of INV-1", R"({"id":"INV-1"})"));
  ASSERT_TRUE(memory_->match_request(kScope, "status of INV-2"));
  LearnedRoute marked = stored_route("status of <code>", 40, 5);
  marked.quarantined = true;
  marked.quarantine_reason = "miner: 3 errors vs 0 clean";
  marked.tool = "other";
  LearnedRoute fresh = stored_route("orders of <code>", 0, 2);
  EXPECT_EQ(memory_->adopt_stored_routes({marked, fresh}), 2u);
  const LearnedRoute status = route("status of <code>");
  EXPECT_TRUE(status.quarantined);
  EXPECT_EQ(status.quarantine_reason, "miner: 3 errors vs 0 clean");
  EXPECT_EQ(status.hits, 1u);
  EXPECT_EQ(status.observations, 5u);
  EXPECT_EQ(status.tool, "t");
  EXPECT_FALSE(memory_->match_request(kScope, "status of INV-3"));
  EXPECT_EQ(route("orders of <code>").observations, 2u);
  // The same text again changes nothing.
  EXPECT_EQ(memory_->adopt_stored_routes({marked, fresh}), 0u);
}

// A clock that runs a hook the first time it is read, on the reading thread
// (which may hold the memory lock then).
class HookedClock final : public Clock {
 public:
  std::function<void()> on_first_read;
  MonoTime now() const override {
    if (!fired_.exchange(true) && on_first_read) on_first_read();
    return base_.now();
  }
  int64_t wall_ms() const override { return base_.wall_ms(); }

 private:
  ManualClock base_;
  mutable std::atomic<bool> fired_{false};
};

// A request that waits for the memory lock while a large import merges gets
// it between two groups of the import, not after the whole list: the
// counters it reads show the import part-way. The lock alone is not fair,
// and the merge would take it straight back from a waiter still waking.
TEST(RouteMemoryImport, AWaiterIsLetInBetweenTwoGroupsOfAMerge) {
  HookedClock clock;
  LearnedRouteSettings settings;
  settings.ttl_secs = 3600;
  settings.max_routes = 100000;
  LearnedRouteMemory memory(std::move(settings), clock);
  constexpr size_t kRoutes = 20000;
  std::vector<LearnedRoute> routes;
  for (size_t i = 0; i < kRoutes; ++i) routes.push_back(stored_route("r" + std::to_string(i) + " of <code>", 0, 1));

  std::optional<uint64_t> seen;
  std::thread reader;
  // Read by the merge with the lock held for its first group: the reader
  // starts and is waiting for the lock before that group ends.
  clock.on_first_read = [&] {
    reader = std::thread([&] { seen = memory.stats().routes; });
    for (int i = 0; i < 100000 && memory.lock_waiters() == 0; ++i) std::this_thread::sleep_for(100us);
  };
  EXPECT_EQ(memory.merge_routes(std::move(routes)), kRoutes);
  ASSERT_TRUE(reader.joinable());
  reader.join();
  ASSERT_TRUE(seen);
  EXPECT_GT(*seen, 0u);
  EXPECT_LT(*seen, kRoutes);
  EXPECT_EQ(memory.stats().routes, kRoutes);
}

}  // namespace
}  // namespace zelph
