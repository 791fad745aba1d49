// Candidate selection, the last step of request analysis: which configured
// models may serve a request, in the order route execution tries them, with
// one reason per model. Reads the configuration and the cooldown state only;
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/intent.hpp"
#include "api/route_explanation.hpp"
#include "config/providers.hpp"

namespace zelph {

class Router;

struct CandidateInputs {
  Tier target_tier = Tier::Fast;
  uint32_t total_input_tokens = 0;
  uint32_t requested_output_tokens = 0;
  std::optional<double> budget_usd;
  std::optional<std::string> forced_model;
  std::vector<std::string> required_tags;
};

// Whether the model of that configured name is in error cooldown now.
using CooldownTest = std::function<bool(std::string_view)>;

// Walks `models` once in order: every model goes either into
// `explanation.candidates` (ranked: target tier first, then the tiers above,
// then those below; cheaper first within a tier; ties keep configuration
// order) or into `explanation.rejected` (configuration order) with the first
// filter it failed. Appends the closing reasons to `explanation.reasons`.
// Never fails.
void select_candidates(const std::vector<ModelConfig>& models, const CandidateInputs& in,
                       const CooldownTest& in_cooldown, RouteExplanation& explanation);

// The same over the Router's models and its cooldown map.
void select_candidates(const Router& router, const CandidateInputs& in, RouteExplanation& explanation);

// Money in reason texts: five digits after the decimal point.
std::string money_text(double usd);

}  // namespace zelph
