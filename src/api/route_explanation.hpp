// The routing decision record that request analysis builds for every
// request, its candidate models and signals, and the cache information of
// an answer served from the response cache. Plain values, copied between
// stages; read by the explanation writers. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/intent.hpp"

namespace zelph {

// Agent-loop phase of a request: no tools offered; tools offered and the
// model is to choose one; the last message is a tool result.
enum class Phase : uint8_t { Plain, ToolSelect, AfterToolResult };

inline constexpr std::array<std::string_view, 3> kPhaseJsonNames = {"plain", "tool_select", "after_tool_result"};
inline std::string_view phase_json_name(Phase p) { return kPhaseJsonNames[static_cast<size_t>(p)]; }

// Where the intent of a request came from.
enum class IntentSource : uint8_t { Override, Rule, Heuristic };

inline constexpr std::array<std::string_view, 3> kIntentSourceNames = {"override", "rule", "heuristic"};
inline std::string_view intent_source_text(IntentSource s) { return kIntentSourceNames[static_cast<size_t>(s)]; }

// One model in a decision, placed or ruled out.
struct Candidate {
  std::string name;  // the configured model name
  Tier tier = Tier::Fast;
  double estimated_cost_usd = 0.0;
  std::string reason;
};

// What the analysis measured about a request.
struct RouteSignals {
  Intent intent = Intent::Lookup;
  Phase phase = Phase::Plain;
  IntentSource intent_source = IntentSource::Heuristic;
  std::optional<std::string> matched_rule;
  uint32_t query_tokens = 0;
  uint32_t context_tokens = 0;
  uint32_t history_tokens = 0;
  uint32_t total_input_tokens = 0;
  uint64_t n_chunks = 0;
  std::optional<double> top_score;  // none when no chunk carries a score
  bool weak_retrieval = false;
  bool has_code = false;
  std::vector<std::string> required_tags;
  bool ambiguous = false;
};

struct RouteExplanation {
  Tier target_tier = Tier::Fast;
  std::vector<Candidate> candidates;  // in the order route execution tries them
  std::vector<Candidate> rejected;
  RouteSignals signals;
  std::vector<std::string> reasons;  // in the order they arose
  bool abstain = false;
  bool clarify = false;
  // The index in `routing.rules` of the rule named in signals.matched_rule,
  // so later steps need not match again. Not part of the written forms.
  std::optional<size_t> matched_rule_index;
};

// Carried by an answer that came from the response cache, and only then.
struct CacheInfo {
  bool hit = false;  // the cache lookups set it on every answer they return
  std::string kind;  // "exact" or "semantic"
  std::optional<double> similarity;  // semantic hits only
  uint64_t age_secs = 0;
};

}  // namespace zelph
