// The outcome of one model attempt, shared by route execution, model health
// and the writers of attempts. Plain value; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace zelph {

enum class AttemptOutcome { Ok, Error, Refusal, LowConfidence, Empty };

// "ok", "error", "refusal", "low_confidence", "empty".
std::string_view attempt_outcome_name(AttemptOutcome o);

}  // namespace zelph
