/*
 * Builds the debug text of attempts by plain appending, from the inside out: the list form calls
 * the form of one attempt, which calls those of its outcome and usage. Model and detail go through
 * the string helper and the cost through the float helper.
 */
#include "api/attempt_debug.hpp"

#include <array>

#include "util/json_debug.hpp"

namespace zelph {

std::string_view attempt_outcome_debug(AttemptOutcome o) {
  static constexpr std::array<std::string_view, 5> kNames = {"Ok", "Error", "Refusal", "LowConfidence", "Empty"};
  // The names follow the order of the enum, so a new outcome needs its name at the same position;
  // the index is not checked.
  return kNames[static_cast<size_t>(o)];
}

std::string debug_usage(const Usage& usage) {
  std::string out = "Usage { input_tokens: ";
  out += std::to_string(usage.input_tokens);
  out += ", output_tokens: ";
  out += std::to_string(usage.output_tokens);
  out += ", cost_usd: ";
  out += debug_f64(usage.cost_usd);
  out += " }";
  return out;
}

std::string debug_attempt(const Attempt& attempt) {
  std::string out = "Attempt { model: ";
  append_debug_str(out, attempt.model);
  out += ", outcome: ";
  out += attempt_outcome_debug(attempt.outcome);
  out += ", detail: ";
  append_debug_str(out, attempt.detail);
  out += ", latency_ms: ";
  out += std::to_string(attempt.latency_ms);
  out += ", usage: ";
  out += debug_usage(attempt.usage);
  out += " }";
  return out;
}

std::string fmt_attempt_list(const std::vector<Attempt>& attempts) {
  std::string out = "[";
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_attempt(attempts[i]);
  }
  out += "]";
  return out;
}

}  // namespace zelph
