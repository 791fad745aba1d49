/*
 * Feeds hand-built model lists to select_candidates and checks which models survive, in what
 * order, and the reasons given. model() and inputs() supply roomy defaults so that a test varies
 * just the limit it studies, and run() makes the call and returns the filled explanation. Models
 * that fail a filter land in rejected with a reason and an estimated cost; the others are ranked
 * by tier distance and then by cost. No router, configuration text or clock is involved, as
 * cooldown comes in through a callback.
 */
#include "router/candidates.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zelph {
namespace {

// The default window of 200000 and the default prices keep a model clear of the context and budget
// filters unless a test sets them. Provider and upstream model are fixed fillers.
ModelConfig model(std::string name, Tier tier, uint32_t context_window = 200000, Cost cost = {}) {
  ModelConfig m;
  m.name = std::move(name);
  m.provider = "p";
  m.model = "m";
  m.tier = tier;
  m.context_window = context_window;
  m.cost = cost;
  return m;
}

// With these defaults the needed context is 3352 tokens, and no budget, tags or forced model are
// set.
CandidateInputs inputs(Tier target, uint32_t total_input = 1000, uint32_t out = 2048) {
  CandidateInputs in;
  in.target_tier = target;
  in.total_input_tokens = total_input;
  in.requested_output_tokens = out;
  return in;
}

// Names in cooling count as being in error cooldown. The reason "earlier" is put in first so that
// tests can show that selection appends to existing reasons instead of replacing them.
RouteExplanation run(const std::vector<ModelConfig>& models, const CandidateInputs& in,
                     std::set<std::string> cooling = {}) {
  RouteExplanation e;
  e.reasons.push_back("earlier");
  // The callback receives a string_view, but this set looks up std::string keys, hence the
  // conversion.
  select_candidates(models, in, [&](std::string_view n) { return cooling.count(std::string(n)) > 0; }, e);
  return e;
}

std::vector<std::string> names(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

TEST(SelectCandidates, NeededContextIsCutNotRounded) {
  // (1000 + 2048) * 1.1 = 3352.8 -> 3352; an equal window passes.
  auto e = run({model("ok", Tier::Fast, 3352), model("short", Tier::Fast, 3351)}, inputs(Tier::Fast));
  EXPECT_EQ(names(e.candidates), std::vector<std::string>{"ok"});
  ASSERT_EQ(e.rejected.size(), 1u);
  EXPECT_EQ(e.rejected[0].reason, "context window 3351 < needed 3352");
  // The model's max_output caps the output part.
  ModelConfig small_out = model("capped", Tier::Fast, 1210);
  small_out.max_output = 100;  // (1000 + 100) * 1.1 = 1210
  EXPECT_TRUE(run({small_out}, inputs(Tier::Fast)).rejected.empty());
}

TEST(SelectCandidates, BudgetWithFiveDecimalMoney) {
  // out 2048 -> estimated output 512: (1000*3 + 512*15) / 1e6 = 0.01068.
  std::vector<ModelConfig> models = {model("m", Tier::Fast, 200000, Cost{3.0, 15.0})};
  CandidateInputs in = inputs(Tier::Fast);
  in.budget_usd = 0.01;
  auto e = run(models, in);
  ASSERT_EQ(e.rejected.size(), 1u);
  EXPECT_EQ(e.rejected[0].reason, "estimated cost $0.01068 exceeds budget $0.01000");
  EXPECT_DOUBLE_EQ(e.rejected[0].estimated_cost_usd, 0.01068);
  // The budget now equals the estimate. Only a cost above the budget is rejected, so the model
  // passes.
  in.budget_usd = 0.01068;
  EXPECT_EQ(run(models, in).candidates.size(), 1u);
  // Out 100 -> estimated output raised to 64.
  auto low = run(models, inputs(Tier::Fast, 0, 100));
  // There are no input tokens here, so the cost is output alone: 64 * 15 / 1e6 = 0.00096. A
  // quarter of 100 would be just 25, below the minimum.
  EXPECT_DOUBLE_EQ(low.candidates.at(0).estimated_cost_usd, 64 * 15.0 / 1e6);
  // Without prices nothing is rejected by a zero budget.
  in.budget_usd = 0.0;
  EXPECT_EQ(run({model("free", Tier::Fast)}, in).candidates.size(), 1u);
}

TEST(SelectCandidates, RanksByTierDistanceThenCost) {
  // Prices are per million tokens, so a price of usd * 1000 on 1000 input tokens costs exactly
  // usd: for 0.005 that is 5 * 1000 / 1e6.
  auto cost = [](double usd) { return Cost{usd * 1000.0, 0.0}; };  // 1000 input tokens
  std::vector<ModelConfig> models = {model("fast", Tier::Fast, 200000, cost(0.001)),
                                     model("reasoning", Tier::Reasoning, 200000, cost(0.01)),
                                     model("bal-5", Tier::Balanced, 200000, cost(0.005)),
                                     model("bal-2", Tier::Balanced, 200000, cost(0.002))};
  auto e = run(models, inputs(Tier::Balanced));
  // The tier outweighs the price: "reasoning" costs ten times as much as "fast" but comes first,
  // because a model above the target is preferred to one below it. Cost decides just between the
  // two balanced models.
  EXPECT_EQ(names(e.candidates), (std::vector<std::string>{"bal-2", "bal-5", "reasoning", "fast"}));
  EXPECT_EQ(e.candidates[2].reason, "above target tier (escalation path)");
  EXPECT_EQ(e.candidates[3].reason, "below target tier (last resort)");
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"earlier", "selected bal-2 (matches target tier)"}));

  // Two below: one tier down (101) before two down (102).
  auto down = run({model("f", Tier::Fast), model("b", Tier::Balanced)}, inputs(Tier::Reasoning));
  EXPECT_EQ(names(down.candidates), (std::vector<std::string>{"b", "f"}));
  // Costs within a billionth of a dollar keep configuration order.
  auto tie = run({model("x", Tier::Fast, 200000, Cost{0.0000004, 0}), model("y", Tier::Fast)}, inputs(Tier::Fast));
  // The cost of "x" is 1000 * 0.0000004 / 1e6 = 4e-10 and that of "y" is 0. The gap is under 1e-9,
  // so the cheaper "y" does not move ahead.
  EXPECT_EQ(names(tie.candidates), (std::vector<std::string>{"x", "y"}));
}

TEST(SelectCandidates, FiltersInOrderWithReasons) {
  // It has a price so that the check on the estimated cost of a rejected model has something to
  // find: 1000 * 1 / 1e6 = 0.001.
  ModelConfig embed = model("embed", Tier::Fast, 200000, Cost{1.0, 0});
  embed.kind = ModelKind::Embedding;
  ModelConfig hidden = model("hidden", Tier::Fast);
  hidden.routable = false;
  ModelConfig one_tag = model("one-tag", Tier::Fast);
  one_tag.tags = {"a"};
  ModelConfig both = model("both", Tier::Fast);
  // The tags are in the opposite order to the required ones, which must not matter.
  both.tags = {"b", "a"};
  CandidateInputs in = inputs(Tier::Fast);
  in.required_tags = {"a", "b"};
  auto e = run({embed, hidden, one_tag, model("none", Tier::Fast), both}, in);
  ASSERT_EQ(e.rejected.size(), 4u);
  EXPECT_EQ(e.rejected[0].reason, "not routable (routable: false or kind: embedding)");
  EXPECT_DOUBLE_EQ(e.rejected[0].estimated_cost_usd, 0.001);  // filled for rejected models too
  EXPECT_EQ(e.rejected[1].reason, "not routable (routable: false or kind: embedding)");
  // The first missing tag in the required order is named: "one-tag" has "a" and so lacks "b",
  // while "none" lacks both and is reported for "a".
  EXPECT_EQ(e.rejected[2].reason, "missing required tag 'b'");
  EXPECT_EQ(e.rejected[3].reason, "missing required tag 'a'");
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"earlier", "required tags [\"a\", \"b\"]",
                                                 "selected both (matches target tier)"}));
}

TEST(SelectCandidates, ForcedModelAndCooldown) {
  std::vector<ModelConfig> models = {model("a", Tier::Fast), model("b", Tier::Balanced)};
  CandidateInputs in = inputs(Tier::Fast);
  in.forced_model = "nope";
  // A forced model replaces the tag filter, so this tag must show up neither in the rejections nor
  // in the reasons.
  in.required_tags = {"ignored"};
  auto e = run(models, in);
  EXPECT_TRUE(e.candidates.empty());
  for (const auto& c : e.rejected) EXPECT_EQ(c.reason, "not the forced model");
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"earlier", "model forced to nope",
                                                 "no model satisfies the constraints"}));

  // The forced model passes its own filter and then meets the cooldown.
  in.forced_model = "b";
  in.required_tags.clear();
  // "a" is rejected first for not being the forced model, so "b" with its cooldown reason is at
  // index 1. Forcing a model does not override its cooldown.
  auto cooled = run(models, in, {"b"});
  ASSERT_EQ(cooled.rejected.size(), 2u);
  EXPECT_EQ(cooled.rejected[1].reason, "in error cooldown");
  auto served = run(models, in);
  // Forcing does not change how the choice is described: "b" is balanced and the target is fast,
  // so it is still reported as above the target tier.
  EXPECT_EQ(served.reasons.back(), "selected b (above target tier (escalation path))");
}

}  // namespace
}  // namespace zelph
