/*
 * Gives each outcome its lower-case name; a value outside the enum leaves the switch and is named
 * "error".
 */
#include "api/attempt_outcome.hpp"

namespace zelph {

std::string_view attempt_outcome_name(AttemptOutcome o) {
  switch (o) {
    case AttemptOutcome::Ok: return "ok";
    case AttemptOutcome::Error: return "error";
    case AttemptOutcome::Refusal: return "refusal";
    case AttemptOutcome::LowConfidence: return "low_confidence";
    case AttemptOutcome::Empty: return "empty";
  }
  return "error";
}

}  // namespace zelph
