// The operation decision over a small catalog: the external engine (a
// loopback fake) scripts the answers; the native plan model scores by bias.
#include "decide/operation_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decide/decide.hpp"
#include "execution/route_fixture.hpp"
#include "native/features.hpp"
#include "support/fake_upstream.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

using test::CannedResponse;

// count_orders fits a question without numbers; top_n one with one number;
// the sales operations leave their enum parameters open unless named.
constexpr const char* kPlanner =
    "planner:\n  enabled: true\n  model: fast-1\n  executor: {url: 'http://127.0.0.1:1'}\n"
    "  operations:\n"
    "    - {name: count_orders, description: Counts orders}\n"
    "    - {name: top_n, description: '', params: {n: {type: integer}}}\n"
    "    - {name: sales_by_region, description: Sales, params: {region: {type: enum, values: [north, south]}}}\n"
    "    - name: sales_split\n      description: Split\n      params:\n"
    "        region: {type: enum, values: [north, south]}\n"
    "        channel: {type: enum, values: [web_shop, store]}\n";

NativeModel operation_bias_model(const std::vector<std::string>& labels, const std::vector<float>& bias) {
  NativeModel m;
  m.labels = labels;
  for (float w : bias) {
    WeightTable t;
    if (w != 0.0f) t.emplace_back(native_feature_id("__bias__"), w);
    m.weights.push_back(t);
  }
  index_native_model(m);
  return m;
}

class OperationDecisionTest : public test::RouteFixture {
 protected:
  std::shared_ptr<Router> external(const std::string& extra = "") {
    return make("", std::string(kPlanner) + "decisions: {engine: external, url: '" + engine.base_url() +
                        "', timeout_ms: 3000, consensus_confidence: 0.6" + extra + "}\n");
  }
  void answer(const std::string& name, const std::string& label, double confidence) {
    engine.push(CannedResponse::json(
        200, "{\"" + name + "\":{\"choice\":\"" + label + "\",\"confidence\":" + std::to_string(confidence) + "}}"));
  }
  OperationDecision decide_op(Router& router, std::string question) {
    return test::run(ioc, decide_operation(router, std::move(question)));
  }
  // "outcome: detail", the detail being the plan, the reason or nothing.
  static std::string text(const OperationDecision& d) {
    switch (d.outcome) {
      case OperationDecision::Outcome::Decided: return "decided: " + d.plan.op + " " + write_json(d.plan.params);
      case OperationDecision::Outcome::Unsupported: return "unsupported";
      case OperationDecision::Outcome::Fallback: return "fallback: " + d.reason;
    }
    return "";
  }
  test::FakeUpstream engine;
};

TEST_F(OperationDecisionTest, DecisionsOffAskNothing) {
  for (const std::string section : {"", "decisions: {planner: false}\n"}) {
    auto router = make("", std::string(kPlanner) + section);
    OperationDecision d = decide_op(*router, "top 5 products");
    EXPECT_EQ(text(d), "fallback: decisions off");
    EXPECT_FALSE(d.decision);
  }
}

TEST_F(OperationDecisionTest, OutcomesAndFallbackTexts) {
  auto router = external();
  struct Step {
    const char* name;
    const char* label;
    double confidence;
  };
  struct Case {
    const char* question;
    std::vector<Step> answers;  // in the order the questions are asked
    const char* want;
  } cases[] = {
      {"top 5 products", {{"operation", "top_n", 0.9}}, R"(decided: top_n {"n":5})"},
      // confidence equal to the threshold stands
      {"top 5 products", {{"operation", "top_n", 0.6}}, R"(decided: top_n {"n":5})"},
      {"top 5 products", {{"operation", "top_n", 0.5}}, "fallback: top_n at 0.50 below 0.60"},
      {"top 5 products", {{"operation", "UNSUPPORTED", 0.97}}, "fallback: unsupported at 0.97 with 1 structural fits"},
      // Two numbers: nothing fits, so every operation is offered.
      {"why 5 or 7", {{"operation", "UNSUPPORTED", 0.85}}, "unsupported"},
      {"why 5 or 7", {{"operation", "UNSUPPORTED", 0.84}}, "fallback: unsupported at 0.84 with 0 structural fits"},
      // A label outside the fits is reported before a low confidence.
      {"why 5 or 7", {{"operation", "top_n", 0.1}}, "fallback: top_n does not fit the question's structure"},
      // Open enum parameters are asked one by one.
      {"sales in the south", {{"operation", "sales_by_region", 0.9}}, R"(decided: sales_by_region {"region":"south"})"},
      {"how are sales",
       {{"operation", "sales_split", 0.9}, {"channel", "store", 0.9}, {"region", "north", 0.6}},
       R"(decided: sales_split {"channel":"store","region":"north"})"},
      {"how are sales",
       {{"operation", "sales_split", 0.9}, {"channel", "store", 0.9}, {"region", "north", 0.5}},
       "fallback: could not resolve every unnamed parameter"},
      {"how are sales",
       {{"operation", "sales_split", 0.9}, {"channel", "nowhere", 0.9}, {"region", "north", 0.9}},
       "fallback: could not resolve every unnamed parameter"},
  };
  for (const Case& c : cases) {
    for (const Step& s : c.answers) answer(s.name, s.label, s.confidence);
    const size_t before = engine.request_count();
    OperationDecision d = decide_op(*router, c.question);
    EXPECT_EQ(text(d), c.want) << c.question;
    // Every scripted answer was asked for: no consensus question here.
    EXPECT_EQ(engine.request_count() - before, c.answers.size()) << c.question;
    ASSERT_TRUE(d.decision) << c.question;
    EXPECT_EQ(d.decision->label, c.answers[0].label);
    EXPECT_DOUBLE_EQ(d.decision->confidence, c.answers[0].confidence);
  }

  // What the operation question offers: the fits (descriptions as stored,
  // even empty) and UNSUPPORTED last, described.
  answer("operation", "top_n", 0.9);
  decide_op(*router, "top 5 products");
  EXPECT_NE(engine.requests().back().body.find(
                R"("criteria":{"top_n":"","UNSUPPORTED":"None of these operations answers it exactly, or it asks why, )"
                R"(for an explanation, a judgement or a prediction."}})"),
            std::string::npos)
      << engine.requests().back().body;
  // An enum question: the values, described with blanks for underscores.
  answer("operation", "sales_split", 0.9);
  answer("channel", "web_shop", 0.9);
  answer("region", "south", 0.9);
  EXPECT_EQ(text(decide_op(*router, "how are sales")), R"(decided: sales_split {"channel":"web_shop","region":"south"})");
  const auto sent = engine.requests();
  EXPECT_NE(sent[sent.size() - 2].body.find(R"("channel":{"type":"choice","instructions":"Which channel does the )"
                                             R"(request ask about?","criteria":{"web_shop":"web shop","store":"store"}})"),
            std::string::npos)
      << sent[sent.size() - 2].body;

  // No answer at all.
  engine.push(CannedResponse::json(500, "{}"));
  OperationDecision none = decide_op(*router, "top 5 products");
  EXPECT_EQ(text(none), "fallback: no decision model available");
  EXPECT_FALSE(none.decision);
}

TEST_F(OperationDecisionTest, NativeConsensusRejectsAnOperationOutsideTheFits) {
  auto router = make("", std::string(kPlanner) + "decisions: {}\n");
  // The operation question offers top_n and UNSUPPORTED only; across the
  // whole catalog count_orders scores higher.
  router->plan_model.replace(operation_bias_model({"UNSUPPORTED", "count_orders", "top_n"}, {0, 4, 3}));
  OperationDecision d = decide_op(*router, "top 5 products");
  EXPECT_EQ(d.outcome, OperationDecision::Outcome::Fallback);
  EXPECT_TRUE(d.reason.starts_with("model prefers count_orders (0.7")) << d.reason;
  EXPECT_TRUE(d.reason.ends_with("), which the question does not fit")) << d.reason;
  ASSERT_TRUE(d.decision);
  EXPECT_EQ(d.decision->label, "top_n");

  // A consensus agreeing with the first label lets it stand.
  router->plan_model.replace(operation_bias_model({"UNSUPPORTED", "count_orders", "top_n"}, {0, 1, 3}));
  EXPECT_EQ(text(decide_op(*router, "top 5 products")), R"(decided: top_n {"n":5})");
}

}  // namespace
}  // namespace zelph
