// The decision call over both engines, and the external engine's protocol
// against a loopback fake engine.
#include "decide/decide.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "decide/operation_decision.hpp"
#include "decide/stages.hpp"
#include "execution/route_fixture.hpp"
#include "learn/shapes.hpp"
#include "native/features.hpp"
#include "providers/http_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/refusing_port.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace json = boost::json;
using test::CannedResponse;

// A model whose labels score the given bias weights whatever the text, so a
// prediction's winner and probability follow from the biases alone.
NativeModel bias_model(const std::vector<std::string>& labels, const std::vector<float>& bias,
                       std::optional<double> recommended = std::nullopt, std::vector<std::string> known = {}) {
  // Weight tables run parallel to `labels`: one is pushed per bias, so `bias` must be as long as
  // `labels` for every label to have its table.
  NativeModel m;
  m.labels = labels;
  for (float w : bias) {
    WeightTable t;
    // A zero bias leaves the table empty instead of storing a zero entry; the label then scores 0
    // and still takes part in the prediction.
    if (w != 0.0f) t.emplace_back(native_feature_id("__bias__"), w);
    m.weights.push_back(t);
  }
  m.recommended_threshold = recommended;
  for (const std::string& w : known) m.known_words.push_back(unigram_feature_id(w));
  // Feature ids do not follow the order of the words, so sorting here lets callers list `known` in
  // any order.
  std::sort(m.known_words.begin(), m.known_words.end());
  // Indexing comes last, once labels, weights and known words are in place; a change to them
  // afterwards would need it again.
  index_native_model(m);
  return m;
}

// The "about ..." descriptions are not filler: the external engine test expects them word for word
// as the criteria in the request body.
std::vector<DecisionOption> options(const std::vector<std::string>& labels) {
  std::vector<DecisionOption> out;
  for (const std::string& l : labels) out.push_back(DecisionOption{l, "about " + l});
  return out;
}

// Each test builds its own router from a `decisions` section and drives the decision coroutine to
// its end on the fixture's `ioc`. Tests of the native engine put a hand-made model into the
// router's tool or plan slot; tests of the external one queue replies on `engine` and then look at
// what it received.
class DecideTest : public test::RouteFixture {
 protected:
  // Passes no deadline, so only the engine's own time-out applies. The default question has four
  // words, a count the coverage test relies on.
  std::optional<Decision> ask_decide(Router& router, std::string kind, const std::vector<std::string>& labels,
                                     std::string question = "where is my parcel") {
    return test::run(ioc, decide(options(labels), router, std::move(kind), std::move(question), "Which one?"));
  }
  // `extra` is spliced in before the closing brace, so it must start with a comma, as in ", model:
  // m-1".
  std::string engine_section(const std::string& extra = "") {
    return "decisions: {engine: external, url: '" + engine.base_url() + "/decide', timeout_ms: 3000" + extra + "}\n";
  }
  // gtest constructs the fixture anew for each test, so request and connection counts start at
  // zero and no queued reply carries over.
  test::FakeUpstream engine;
};

// The two models share no label, so the winner tells which one was asked: "lookup" can only come
// from the tool model and "b" only from the plan model.
TEST_F(DecideTest, OnlyTheExactKindToolAsksTheToolModel) {
  auto router = make("", "decisions: {}\n");
  router->tool_model.replace(bias_model({"NO_TOOL", "lookup"}, {0, 2}));
  router->plan_model.replace(bias_model({"a", "b", "UNSUPPORTED"}, {0, 1, 0}));
  // A wrong kind shows up as no decision. "Tool" goes to the plan model, which knows neither
  // "lookup" nor "NO_TOOL", while "tool" with a and b reaches a model that knows neither of those.
  struct Case {
    const char* kind;
    std::vector<std::string> labels;
    const char* want;  // "" for none
  } cases[] = {
      {"tool", {"lookup", "NO_TOOL"}, "lookup"},
      {"Tool", {"lookup", "NO_TOOL"}, ""},
      {"tools", {"lookup", "NO_TOOL"}, ""},
      {"plan", {"a", "b", "UNSUPPORTED"}, "b"},
      {"tool", {"a", "b"}, ""},
      {"enum:region", {"a", "b"}, "b"},
      {"enum:", {"a", "b"}, "b"},
      {"anything", {"b", "a"}, "b"},
      {"enum:region", {"a", "zzz"}, ""},  // fewer than two labels of the model
      {"plan", {}, ""},
  };
  for (const Case& c : cases) {
    auto d = ask_decide(*router, c.kind, c.labels);
    // No decision is turned into the empty text, so one comparison covers both outcomes.
    EXPECT_EQ(d ? d->label : "", c.want) << c.kind;
  }
  auto d = ask_decide(*router, "tool", {"lookup", "NO_TOOL"});
  ASSERT_TRUE(d);
  // The confidence is the softmax share of the winner: biases 0 and 2 give e^2 / (1 + e^2), about
  // 0.88.
  EXPECT_NEAR(d->confidence, std::exp(2.0) / (1 + std::exp(2.0)), 1e-6);

  // Without a decisions section nothing is decided, whatever the models.
  auto off = make();
  off->tool_model.replace(bias_model({"NO_TOOL", "lookup"}, {0, 2}));
  EXPECT_FALSE(ask_decide(*off, "tool", {"lookup", "NO_TOOL"}));
  // An empty slot decides nothing.
  auto empty = make("", "decisions: {}\n");
  EXPECT_FALSE(ask_decide(*empty, "tool", {"lookup", "NO_TOOL"}));
}

TEST_F(DecideTest, NativeThresholdFollowsTheModelButNeverFallsBelowConsensus) {
  auto router = make("", "decisions: {}\n");
  struct Case {
    std::optional<double> recommended;
    double want;
  } cases[] = {{std::nullopt, 0.55}, {0.72, 0.72}, {0.4, 0.55}};
  for (const Case& c : cases) {
    router->tool_model.replace(bias_model({"NO_TOOL", "lookup"}, {0, 2}, c.recommended));
    auto d = ask_decide(*router, "tool", {"lookup", "NO_TOOL"});
    ASSERT_TRUE(d);
    EXPECT_DOUBLE_EQ(d->threshold, c.want);
  }
}

// Too many unknown words do not suppress the decision. The label is still returned, but an
// ordinary one gets an infinite threshold that no confidence can reach. NO_TOOL and UNSUPPORTED
// keep the usual 0.55, since declining stays possible on an unfamiliar question.
TEST_F(DecideTest, LowCoverageMakesOrdinaryLabelsUnreachable) {
  // Three of the four words known: coverage 0.75, just below 0.8.
  auto router = make("", "decisions: {min_known_words: 0.8}\n");
  const std::vector<std::string> known = {"where", "is", "my"};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<std::string> labels;
    std::vector<float> bias;
    const char* kind;
    const char* want_label;
    double want_threshold;
  } cases[] = {
      {{"NO_TOOL", "lookup"}, {0, 2}, "tool", "lookup", inf},
      {{"NO_TOOL", "lookup"}, {2, 0}, "tool", "NO_TOOL", 0.55},
      {{"UNSUPPORTED", "op"}, {2, 0}, "plan", "UNSUPPORTED", 0.55},
      {{"UNSUPPORTED", "op"}, {0, 2}, "plan", "op", inf},
  };
  for (const Case& c : cases) {
    NativeModel m = bias_model(c.labels, c.bias, std::nullopt, known);
    // The kind picks the slot that will be asked; a model put in the other slot would leave this
    // case without a decision, or with the one of an earlier case.
    if (std::string_view(c.kind) == "tool") {
      router->tool_model.replace(std::move(m));
    } else {
      router->plan_model.replace(std::move(m));
    }
    auto d = ask_decide(*router, c.kind, c.labels, "where is my parcel");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->label, c.want_label);
    EXPECT_EQ(d->threshold, c.want_threshold) << c.want_label;
  }
  // At the minimum itself the ordinary threshold holds.
  router->tool_model.replace(bias_model({"NO_TOOL", "lookup"}, {0, 2}, std::nullopt, {"where", "is", "my", "parcel"}));
  EXPECT_DOUBLE_EQ(ask_decide(*router, "tool", {"lookup", "NO_TOOL"})->threshold, 0.55);
}

// A model whose labels weigh `w` on every feature of `question`'s shape (0:
// no entries), so that weights of 3e38 overflow a label's score.
NativeModel shape_weight_model(const std::vector<std::string>& labels, const std::vector<float>& w,
                               std::string_view question) {
  // Weights are keyed by the features of the question's shape, with its slots scanned, not by the
  // raw text. They take effect only when a question sharing those features is asked, so a test
  // must build the model from the question it will ask.
  const std::vector<uint32_t> features = native_features(shape_of(question, scan_slots(question, {})));
  NativeModel m;
  m.labels = labels;
  for (float x : w) {
    WeightTable t;
    if (x != 0.0f) {
      for (uint32_t f : features) t.emplace_back(f, x);
    }
    // Pushed even when empty, so that the tables stay aligned with `labels`.
    m.weights.push_back(t);
  }
  index_native_model(m);
  return m;
}

// Scores that overflow decide neither the operation nor the tool: the plan
// falls back as without a model and no tool call is served; a detail or
// reason never shows a NaN.
TEST_F(DecideTest, OverflowingScoresDecideNothingInEitherDecision) {
  // The planner section is there to give the decision its operations. `top_n` takes an integer
  // parameter, so a successful decision also has to fill `n` from the question.
  auto router = make("",
                     "planner:\n  enabled: true\n  model: fast-1\n  executor: {url: 'http://127.0.0.1:1'}\n"
                     "  operations:\n"
                     "    - {name: count_orders, description: Counts orders}\n"
                     "    - {name: top_n, description: '', params: {n: {type: integer}}}\n"
                     "decisions: {tools: true}\n");
  // The 5 in the text is what becomes {"n":5} in the last case.
  const std::string plan_question = "top 5 products";
  const std::string tool_question = "where is order ORD-1234?";
  // The tool requires `order_id` and the question carries ORD-1234, so in the overflow cases the
  // scores, not a missing argument, are what keeps the tool from being served.
  RouteRequest tool_request;
  tool_request.messages.push_back(ChatMessage::user(tool_question));
  tool_request.tools = {ToolSpec{"order_status", "Looks an order up",
                                 json::parse(R"({"type":"object","properties":{"order_id":{"type":"string"}},)"
                                             R"("required":["order_id"]})")}};
  RouteExplanation tool_phase;
  // Set by hand because the test calls `choose_tool` directly, without the routing that would
  // otherwise work out the phase.
  tool_phase.signals.phase = Phase::ToolSelect;

  // Still finite, but close to the float maximum of about 3.4e38: two such weights added together
  // already leave the float range. The cases thus reach infinity both by summing and by starting
  // from it.
  const float big = 3e38f;
  const float inf = std::numeric_limits<float>::infinity();
  // The same reason is expected for every overflow, so a caller cannot tell an unusable score from
  // an absent model.
  const std::string no_plan = "fallback: no decision model available";
  struct Case {
    const char* name;
    std::vector<float> plan_weights;  // count_orders, top_n, UNSUPPORTED
    std::vector<float> tool_weights;  // order_status, NO_TOOL
    std::string want_plan;
    const char* want_tool;  // "" for not served
  } cases[] = {
      {"finite huge weights on one label", {0, big, 0}, {big, 0}, no_plan, ""},
      {"finite huge negative weights on every label", {-big, -big, -big}, {-big, -big}, no_plan, ""},
      {"every label equal and huge", {big, big, big}, {big, big}, no_plan, ""},
      {"plus infinity on one label", {0, inf, 0}, {inf, 0}, no_plan, ""},
      {"minus infinity on every label", {-inf, -inf, -inf}, {-inf, -inf}, no_plan, ""},
      {"ordinary weights", {0, 5, 0}, {5, 0}, R"(decided: top_n {"n":5})", "decision-tool:order_status"},
  };
  for (const Case& c : cases) {
    // The label order here must match the order of the weights in the cases, and each model is
    // built from the question it is asked below.
    router->plan_model.replace(shape_weight_model({"count_orders", "top_n", "UNSUPPORTED"}, c.plan_weights,
                                                  plan_question));
    router->tool_model.replace(shape_weight_model({"order_status", "NO_TOOL"}, c.tool_weights, tool_question));

    OperationDecision d = test::run(ioc, decide_operation(*router, plan_question));
    // Flattens the three possible outcomes into one text, so that a failing case shows the
    // operation and its parameters or the reason for falling back.
    std::string plan = d.outcome == OperationDecision::Outcome::Decided
                           ? "decided: " + d.plan.op + " " + write_json(d.plan.params)
                           : d.outcome == OperationDecision::Outcome::Unsupported ? "unsupported"
                                                                                  : "fallback: " + d.reason;
    EXPECT_EQ(plan, c.want_plan) << c.name;
    EXPECT_EQ(plan.find("nan"), std::string::npos) << c.name;

    // `MonoTime::max()` stands for no deadline, which leaves the scores as the only thing that
    // differs between the cases.
    std::optional<RouteResult> served = test::run(ioc, choose_tool(MonoTime::max(), *router, tool_request, tool_phase));
    EXPECT_EQ(served ? served->served_by : "", c.want_tool) << c.name;
    // Reached only with ordinary weights. A weight of 5 on several features gives a wide lead: two
    // of them make 10, and 1 / (1 + e^-10) is 0.99995, printed as 1.00.
    if (served) {
      ASSERT_EQ(served->attempts.size(), 1u);
      EXPECT_TRUE(served->attempts[0].detail.starts_with("decided at 1.00 in ")) << served->attempts[0].detail;
      EXPECT_TRUE(std::isfinite(served->confidence.score));
    }
  }
}

// Only "plan" is renamed and only the "enum:" prefix is cut off, even when nothing is left after
// it. Other kinds pass through unchanged and with their letter case.
TEST(EngineQuestionName, KindsMapToQuestionNames) {
  EXPECT_EQ(engine_question_name("plan"), "operation");
  EXPECT_EQ(engine_question_name("tool"), "tool");
  EXPECT_EQ(engine_question_name("enum:region"), "region");
  EXPECT_EQ(engine_question_name("enum:"), "");
  EXPECT_EQ(engine_question_name("Tool"), "Tool");
}

TEST_F(DecideTest, ExternalAnswersAreHeldAgainstConsensusAlone) {
  auto router = make("", engine_section(", consensus_confidence: 0.6, model: m-1"));
  // This model would pick "b" with high confidence, so a silent fall-back to the native engine
  // would change the results below.
  router->plan_model.replace(bias_model({"a", "b"}, {0, 5}));  // never asked
  engine.push(CannedResponse::json(200, R"({"answers":{"region":{"choice":"north","confidence":0.2}}})"));
  auto d = ask_decide(*router, "enum:region", {"north", "south"}, "sales up north");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->label, "north");
  EXPECT_DOUBLE_EQ(d->confidence, 0.2);
  EXPECT_DOUBLE_EQ(d->threshold, 0.6);
  // The external engine's elapsed time is counted in whole milliseconds, so in microseconds it is
  // a multiple of 1000.
  EXPECT_EQ(d->elapsed_us % 1000, 0u);

  // An assertion rather than an expectation, because the next line reads the first request.
  ASSERT_EQ(engine.request_count(), 1u);
  const test::ReceivedRequest sent = engine.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/decide");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("authorization"));
  // Compared as text to pin the member order too: state, questions, then the model. The criteria
  // keep the order of the options.
  EXPECT_EQ(sent.body,
            R"({"state":"sales up north","questions":{"region":{"type":"choice","instructions":"Which one?",)"
            R"("criteria":{"north":"about north","south":"about south"}}},"model":"m-1"})");

  // Kind "plan" is asked as "operation"; an answer under another name is none.
  engine.push(CannedResponse::json(200, R"({"plan":{"choice":"a"}})"));
  EXPECT_FALSE(ask_decide(*router, "plan", {"a", "b"}));
  engine.push(CannedResponse::json(200, R"({"operation":{"choice":"a"}})"));
  EXPECT_EQ(ask_decide(*router, "plan", {"a", "b"})->label, "a");
  // Checks the sending side of the same rename: the request carries "operation", not "plan".
  EXPECT_NE(engine.requests().back().body.find(R"("questions":{"operation":)"), std::string::npos);
}

// Each failure ends as an absent decision, not as an error the caller has to handle. The replies
// are queued one per call, so every push must be used up by the call after it.
TEST_F(DecideTest, ExternalFailuresAreNoDecision) {
  auto router = make("", engine_section());
  // Usable as it stands, which makes the status the only possible cause when it is refused under
  // 500 and 503.
  const std::string valid = R"({"tool":{"choice":"lookup","confidence":0.9}})";
  // A valid body under a failing status.
  engine.push(CannedResponse::json(500, valid));
  EXPECT_FALSE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  engine.push(CannedResponse::json(503, valid));
  EXPECT_FALSE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  // A label that is not an option, or a different letter case.
  engine.push(CannedResponse::json(200, R"({"tool":{"choice":"other"}})"));
  EXPECT_FALSE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  engine.push(CannedResponse::json(200, R"({"tool":{"choice":"Lookup"}})"));
  EXPECT_FALSE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  engine.push(CannedResponse::json(200, "not json"));
  EXPECT_FALSE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  // An empty option list asks nothing.
  const size_t before = engine.request_count();
  EXPECT_FALSE(ask_decide(*router, "tool", {}));
  EXPECT_EQ(engine.request_count(), before);
  // The same body is accepted under status 200, which also shows that the failures before it do
  // not stop the router from asking again.
  engine.push(CannedResponse::json(200, valid));
  EXPECT_EQ(ask_decide(*router, "tool", {"lookup", "NO_TOOL"})->label, "lookup");

  // The engine down.
  test::RefusingPort gone;
  auto down = make("", "decisions: {engine: external, url: '" + gone.base_url() + "/d'}\n");
  EXPECT_FALSE(ask_decide(*down, "tool", {"lookup", "NO_TOOL"}));
}

// One decision, one request at the engine: an engine that reads a decision
// on a reused connection and closes it unanswered gets no second copy; the
// decision is simply not taken.
TEST_F(DecideTest, AnEngineThatClosesAfterReadingGetsTheDecisionOnce) {
  auto router = make("", engine_section());
  engine.push(CannedResponse::json(200, R"({"tool":{"choice":"lookup","confidence":0.9}})"));
  // Opens the connection and leaves it idle, so that the next decision is sent on a reused one.
  ASSERT_TRUE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  EXPECT_EQ(engine.connections_accepted(), 1u);

  CannedResponse unanswered;
  unanswered.end = CannedResponse::End::Unanswered;
  engine.push(unanswered);
  EXPECT_FALSE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  // Two requests in total: a retry of the unanswered one would have made it three.
  EXPECT_EQ(engine.request_count(), 2u);
  EXPECT_EQ(engine.connections_accepted(), 1u);  // the second went on the first connection

  // The next decision goes on a new connection, once.
  engine.push(CannedResponse::json(200, R"({"tool":{"choice":"lookup","confidence":0.9}})"));
  // Waits until the engine's side has really closed the connection, so that the connection counts
  // below do not depend on timing.
  ASSERT_TRUE(test::FakeUpstream::wait_until([&] { return engine.connections_closed() == 1; }));
  EXPECT_TRUE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
  EXPECT_EQ(engine.request_count(), 3u);
  EXPECT_EQ(engine.connections_accepted(), 2u);
}

TEST_F(DecideTest, ASlowEngineHitsTheTimeOut) {
  // 100 ms against a reply held back for 60 s; the 30 s bound below separates the two outcomes
  // with plenty of room on both sides.
  auto router = make("", "decisions: {engine: external, url: '" + engine.base_url() + "', timeout_ms: 100}\n");
  CannedResponse slow = CannedResponse::json(200, R"({"tool":{"choice":"lookup","confidence":0.9}})");
  slow.delay_before_headers = std::chrono::seconds(60);
  engine.push(slow);
  // On driven time, which the engine's delay keeps too: the decision ends
  // at its own time-out, not at the engine's answer.
  const MonoTime start = test::DrivenClock::now();
  EXPECT_FALSE(run_driven(decide(options({"lookup", "NO_TOOL"}), *router, "tool", "where is my parcel", "Which one?")));
  EXPECT_LT(test::DrivenClock::now() - start, std::chrono::seconds(30));

  // The limit covers the body too: headers at once, the body's end too late.
  CannedResponse slow_body;
  slow_body.status = 200;
  slow_body.headers = {{"content-type", "application/json"}};
  // Put together, the chunks form a valid answer, but the 2000 ms pause between them is far longer
  // than the 100 ms limit. A limit on the headers alone would let this decision through.
  slow_body.chunks = {R"({"tool":{"choice":)", R"("lookup"}})"};
  slow_body.delay_between_chunks = std::chrono::milliseconds(2000);
  engine.push(slow_body);
  EXPECT_FALSE(ask_decide(*router, "tool", {"lookup", "NO_TOOL"}));
}

// The request's deadline bounds a decision as the engine's own time-out does,
// whichever comes first; one already past asks nothing.
TEST_F(DecideTest, TheRequestsDeadlineBoundsTheEngine) {
  auto router = make("", engine_section());
  CannedResponse slow = CannedResponse::json(200, R"({"tool":{"choice":"lookup","confidence":0.9}})");
  slow.delay_before_headers = std::chrono::milliseconds(5000);
  engine.push(slow);
  // On driven time, which the engine's delay keeps too.
  const MonoTime now = router->health().clock().now();
  EXPECT_FALSE(run_driven(decide(options({"lookup", "NO_TOOL"}), *router, "tool", "where is my parcel", "Which one?",
                                 now + std::chrono::milliseconds(100))));
  // The engine's time-out is 3 s.
  EXPECT_LT(test::DrivenClock::now() - now, std::chrono::milliseconds(2500));

  // Read after the first decision, whose request may already have been counted.
  const auto asked = engine.request_count();
  engine.push(CannedResponse::json(200, R"({"tool":{"choice":"lookup","confidence":0.9}})"));
  // A deadline equal to the present moment already counts as past. The valid reply queued above
  // would have produced a decision if the engine had been asked.
  EXPECT_FALSE(test::run(ioc, decide(options({"lookup", "NO_TOOL"}), *router, "tool", "where is my parcel",
                                     "Which one?", router->health().clock().now())));
  EXPECT_EQ(engine.request_count(), asked);
}

TEST_F(DecideTest, EngineClientKeyAndTimeOut) {
  ::setenv("ZELPH_DECIDE_TEST_KEY", "k-1", 1);
  ::setenv("ZELPH_DECIDE_TEST_BAD_KEY", "k\x01", 1);
  ::unsetenv("ZELPH_DECIDE_TEST_UNSET");
  DecisionConfig config;
  config.url = engine.base_url();
  // A time-out of 0 is raised to 1 ms, as checked below, and does not mean unlimited. With no key
  // variable configured, no bearer key is set either.
  config.timeout_ms = 0;
  auto client = make_decision_engine_client(config, ioc.get_executor());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->http->options().request_timeout, std::chrono::milliseconds(1));
  EXPECT_FALSE(client->bearer_key);

  config.timeout_ms = 3000;
  const std::vector<DecisionQuestion> questions = {{"tool", "i", options({"lookup", "NO_TOOL"})}};
  const std::string valid = R"({"tool":{"choice":"lookup"}})";
  // An unset variable means the request goes out without an authorization header. A key holding a
  // control character makes the call fail instead, before anything is sent.
  struct Case {
    const char* env;
    std::optional<std::string> header;  // none: no header sent
    bool ok;
  } cases[] = {
      {"ZELPH_DECIDE_TEST_KEY", "Bearer k-1", true},
      {"ZELPH_DECIDE_TEST_UNSET", std::nullopt, true},
      {"ZELPH_DECIDE_TEST_BAD_KEY", std::nullopt, false},  // never sent
  };
  for (const Case& c : cases) {
    config.api_key_env = c.env;
    auto k = make_decision_engine_client(config, ioc.get_executor());
    // Building the client succeeds even with the unusable key; the error only appears once a
    // question is asked.
    ASSERT_TRUE(k.ok());
    const size_t before = engine.request_count();
    // A default reply rather than a queued one: the refused key never fetches it, and a queued
    // reply would be left over.
    engine.set_default(CannedResponse::json(200, valid));
    auto r = test::run(ioc, ask_decision_engine(*k, "q", questions));
    EXPECT_EQ(r.ok(), c.ok) << c.env;
    if (!c.ok) {
      EXPECT_EQ(engine.request_count(), before);
      continue;
    }
    ASSERT_EQ(engine.request_count(), before + 1);
    EXPECT_EQ(engine.requests().back().header("authorization"), c.header) << c.env;
    EXPECT_EQ(r->answers.at("tool").label, "lookup");
  }
}

// A label given twice keeps its first position but takes the last description: b, a, b becomes
// "b":"second b" followed by "a". A question without options still gets an empty criteria object,
// and without a configured model the "model" member is left out.
TEST(DecisionRequest, CriteriaModelAndOrder) {
  DecisionConfig config;
  std::vector<DecisionQuestion> qs = {
      {"operation", "Which?", {{"b", "first b"}, {"a", "a"}, {"b", "second b"}}},
      {"region", "", {}},
  };
  EXPECT_EQ(write_json(build_decision_request(config, "q \"1\"", qs)),
            R"({"state":"q \"1\"","questions":{"operation":{"type":"choice","instructions":"Which?",)"
            R"("criteria":{"b":"second b","a":"a"}},"region":{"type":"choice","instructions":"","criteria":{}}}})");
  config.model = "m";
  // No questions still yields an empty object, and the model comes after it.
  EXPECT_TRUE(write_json(build_decision_request(config, "q", {})).ends_with(R"("questions":{},"model":"m"})"));
}

// Feeds replies straight to the parser, without HTTP. Members of the wrong type are skipped in
// favour of the next source: choice 3 gives way to label "b", and a confidence of "0.9" to the
// number 0.7. Among equal probabilities the later label wins, so b and c at 0.4 give c.
TEST(DecisionReply, WrapperLabelAndConfidenceRules) {
  const std::vector<DecisionQuestion> qs = {{"tool", "", options({"a", "b", "c"})}};
  struct Case {
    const char* reply;
    const char* want;  // "label confidence", or "" for no answer
  } cases[] = {
      {R"({"answers":{"tool":{"choice":"a","confidence":0.5}}})", "a 0.50"},
      {R"({"tool":{"choice":"a","confidence":0.5}})", "a 0.50"},
      // "answers" wins over the top level, even when it holds nothing usable
      {R"({"answers":{"tool":{"choice":"b"}},"tool":{"choice":"a"}})", "b 0.00"},
      {R"({"answers":null,"tool":{"choice":"a"}})", ""},
      {R"({"answers":[1],"tool":{"choice":"a"}})", ""},
      {R"({"answers":"x","tool":{"choice":"a"}})", ""},
      {R"(["tool"])", ""},
      {R"({"tool":"a"})", ""},
      {R"({"tool":null})", ""},
      // choice, then label, then answer, then the largest probability
      {R"({"tool":{"label":"b","answer":"c"}})", "b 0.00"},
      {R"({"tool":{"answer":"c","label":"b","choice":"a"}})", "a 0.00"},
      {R"({"tool":{"choice":3,"label":"b"}})", "b 0.00"},
      {R"({"tool":{"probabilities":{"a":0.2,"b":0.4,"c":0.4}}})", "c 0.40"},
      {R"({"tool":{"probabilities":{"a":0.2,"b":"0.9"}}})", "a 0.20"},
      {R"({"tool":{"probabilities":{}}})", ""},
      // the confidence: answer_confidence, the label's probability, confidence, else 0; clamped
      {R"({"tool":{"choice":"a","answer_confidence":1.4,"confidence":0.1}})", "a 1.00"},
      {R"({"tool":{"choice":"a","probabilities":{"a":0.3},"confidence":0.1}})", "a 0.30"},
      {R"({"tool":{"choice":"a","confidence":-0.2}})", "a 0.00"},
      {R"({"tool":{"choice":"a","confidence":1}})", "a 1.00"},
      {R"({"tool":{"choice":"a","answer_confidence":"0.9","confidence":0.7}})", "a 0.70"},
      {R"({"tool":{"choice":"A"}})", ""},
  };
  for (const Case& c : cases) {
    DecisionAnswers got = parse_decision_reply(json::parse(c.reply), qs);
    // Stays empty when the question has no entry in the answers, which is how the table writes "no
    // answer".
    std::string text;
    if (auto it = got.find("tool"); it != got.end()) {
      char buf[32];
      // Two decimals are enough to show the clamping: 1.4 prints as 1.00 and -0.2 as 0.00.
      std::snprintf(buf, sizeof buf, "%.2f", it->second.confidence);
      text = it->second.label + " " + buf;
    }
    EXPECT_EQ(text, c.want) << c.reply;
  }
}

}  // namespace
}  // namespace zelph
