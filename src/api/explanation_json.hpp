// JSON writers of the explanation records carried with every answer: route
// decision, candidates, confidence, cache information and attempts. Each
// builds a value (or writes its text) with its keys in a fixed order; none
// fails. Pure; any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <vector>

#include "api/route_explanation.hpp"
#include "api/route_result.hpp"
#include "util/json_write.hpp"

namespace zelph {

// score, grounding, hedged, cited, ambiguous, then verifier (copied
// unchanged) only when the report holds a verdict.
boost::json::value confidence_to_json(const ConfidenceReport& c);

// null without cache information; else hit, kind, similarity (null when
// absent), age_secs.
boost::json::value cache_info_to_json(const std::optional<CacheInfo>& c);

// name, tier, estimated_cost_usd, reason.
boost::json::value to_json(const Candidate& c);

// target_tier, candidates, rejected, signals (fourteen keys; matched_rule
// and top_score null when absent), reasons, abstain, clarify.
boost::json::value to_json(const RouteExplanation& e);

// One object per attempt in order: model, outcome, detail, latency_ms,
// usage (input_tokens, output_tokens, cost_usd).
boost::json::value attempts_to_json(const std::vector<Attempt>& attempts);

// The same texts written straight into `w`, for the answers on the request
// path: each writes exactly what `append_json` writes for the value built
// above, without building it.
void write_confidence_json(JsonTextWriter& w, const ConfidenceReport& c);
void write_cache_info_json(JsonTextWriter& w, const std::optional<CacheInfo>& c);
void write_explanation_json(JsonTextWriter& w, const RouteExplanation& e);
void write_attempts_json(JsonTextWriter& w, const std::vector<Attempt>& attempts);

}  // namespace zelph
