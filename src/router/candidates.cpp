/*
 * Splits the configured models into candidates and rejected ones, each with a cost estimate and a
 * reason, then ranks the candidates by tier and cost. The core works on plain inputs and a
 * cooldown function; the Router overload only supplies the configured models and live cooldown
 * state. Results are appended to the explanation and the sort covers its whole candidate list, so
 * entries already there would be ranked too.
 */
#include "router/candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "router/router.hpp"
#include "util/json_debug.hpp"

namespace zelph {

namespace {

constexpr uint32_t kCandidateU32Max = std::numeric_limits<uint32_t>::max();

uint32_t saturate_u32(double x) {
  // The negated comparison sends NaN to 0 along with negatives. Both bounds are tested before the
  // cast because converting an out-of-range double is undefined.
  if (!(x >= 0)) return 0;
  if (x >= static_cast<double>(kCandidateU32Max)) return kCandidateU32Max;
  return static_cast<uint32_t>(x);
}

// Fast 0, balanced 1, reasoning 2: the target first, then upwards (the
// escalation path), then downwards.
uint32_t tier_distance(Tier model, Tier target) {
  auto m = static_cast<uint32_t>(model);
  auto t = static_cast<uint32_t>(target);
  // For a Balanced target, Balanced gives 0, Reasoning 1 and Fast 101; the 100 keeps lower tiers
  // behind all higher ones.
  return m >= t ? m - t : 100 + t - m;
}

// Costs within a billionth of a dollar rank as equal, so configuration order
// decides between them.
int64_t cost_key(double usd) {
  // NaN needs a fixed key, since comparing it directly would break the consistent order the sort
  // relies on.
  if (std::isnan(usd)) return 0;
  double scaled = usd * 1e9;
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

// The result points into `required` and is valid only as long as that list; tags must match
// exactly.
const std::string* missing_tag(const std::vector<std::string>& required, const std::vector<std::string>& have) {
  for (const std::string& tag : required) {
    if (std::find(have.begin(), have.end(), tag) == have.end()) return &tag;
  }
  return nullptr;
}

}  // namespace

std::string money_text(double usd) { return fmt::format("{:.5f}", usd); }

void select_candidates(const std::vector<ModelConfig>& models, const CandidateInputs& in,
                       const CooldownTest& in_cooldown, RouteExplanation& explanation) {
  for (const ModelConfig& m : models) {
    // Input 10000, requested output 4000 and a model maximum of 2000 give out = 2000, needed =
    // 13200 and est_output = 500. The window must hold the full output plus a tenth, while the
    // cost assumes a quarter of it, at least 64 tokens. At rates of 2 and 8 the cost is 0.024.
    uint32_t out = std::min(m.max_output, in.requested_output_tokens);
    uint64_t wanted = uint64_t{in.total_input_tokens} + out;
    uint32_t needed = saturate_u32(static_cast<double>(wanted) * 1.1);
    uint32_t est_output = std::max<uint32_t>(out / 4, 64);
    double cost = (static_cast<double>(in.total_input_tokens) * m.cost.input +
                   static_cast<double>(est_output) * m.cost.output) /
                  1'000'000.0;

    Candidate c{m.name, m.tier, cost, {}};
    // The first failing test supplies the reason, and a forced model must still pass the others. A
    // window equal to `needed` or a cost equal to the budget passes.
    if (in.forced_model && *in.forced_model != m.name) {
      c.reason = "not the forced model";
    } else if (!m.routable || m.kind == ModelKind::Embedding) {
      c.reason = "not routable (routable: false or kind: embedding)";
    } else if (const std::string* tag = missing_tag(in.required_tags, m.tags)) {
      c.reason = "missing required tag " + shown_value(*tag, "'", "'");
    } else if (m.context_window < needed) {
      c.reason = fmt::format("context window {} < needed {}", m.context_window, needed);
    } else if (in.budget_usd && cost > *in.budget_usd) {
      c.reason = fmt::format("estimated cost ${} exceeds budget ${}", money_text(cost), money_text(*in.budget_usd));
    } else if (in_cooldown && in_cooldown(m.name)) {
      c.reason = "in error cooldown";
    }
    // An empty reason marks acceptance, so each rejecting branch has to set some text.
    if (!c.reason.empty()) {
      explanation.rejected.push_back(std::move(c));
      continue;
    }
    if (m.tier == in.target_tier) {
      c.reason = "matches target tier";
    } else if (m.tier > in.target_tier) {
      c.reason = "above target tier (escalation path)";
    } else {
      c.reason = "below target tier (last resort)";
    }
    explanation.candidates.push_back(std::move(c));
  }

  // Tier comes before cost, so a cheap model of another tier stays behind a dearer one of the
  // target tier.
  std::stable_sort(explanation.candidates.begin(), explanation.candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     uint32_t da = tier_distance(a.tier, in.target_tier);
                     uint32_t db = tier_distance(b.tier, in.target_tier);
                     if (da != db) return da < db;
                     return cost_key(a.estimated_cost_usd) < cost_key(b.estimated_cost_usd);
                   });

  if (in.forced_model) {
    explanation.reasons.push_back("model forced to " + shown_value(*in.forced_model));
  } else if (!in.required_tags.empty()) {
    explanation.reasons.push_back("required tags " + debug_str_list_input(in.required_tags));
  }
  if (!explanation.candidates.empty()) {
    // Read after the sort, when the front is the best-ranked model.
    const Candidate& first = explanation.candidates.front();
    explanation.reasons.push_back(fmt::format("selected {} ({})", first.name, first.reason));
  } else {
    explanation.reasons.push_back("no model satisfies the constraints");
  }
}

void select_candidates(const Router& router, const CandidateInputs& in, RouteExplanation& explanation) {
  // Holds the router by reference, which is enough because the test is used only during the call
  // below.
  CooldownTest cooldown = [&router](std::string_view name) { return router.in_cooldown(name); };
  select_candidates(router.config.models, in, cooldown, explanation);
}

}  // namespace zelph
