// One-line debug forms of attempts, as error messages embed them:
//   [Attempt { model: "small", outcome: Error, detail: "timed out",
//     latency_ms: 1500, usage: Usage { input_tokens: 0, output_tokens: 0,
//     cost_usd: 0.0 } }]
// (on one line). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/route_result.hpp"

namespace zelph {

// "Ok", "Error", "Refusal", "LowConfidence", "Empty".
std::string_view attempt_outcome_debug(AttemptOutcome o);

std::string debug_usage(const Usage& usage);
std::string debug_attempt(const Attempt& attempt);
// The attempts between square brackets, separated by a comma and a blank;
// "[]" for none.
std::string fmt_attempt_list(const std::vector<Attempt>& attempts);

}  // namespace zelph
