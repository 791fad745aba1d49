// The records one routed turn produces for its callers: the attempts made
// with their usage, and the confidence of the answer. Plain values, copied
// between stages; read by the explanation writers. Any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "api/attempt_outcome.hpp"

namespace zelph {

// Tokens and cost of one call; the empty usage is all zero.
struct Usage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  double cost_usd = 0.0;
};

// One model attempt.
struct Attempt {
  std::string model;
  AttemptOutcome outcome = AttemptOutcome::Ok;
  std::string detail;
  uint64_t latency_ms = 0;  // whole milliseconds
  Usage usage;
};

// How far an answer can be relied on; the empty report is all zero/false.
struct ConfidenceReport {
  double score = 0.0;      // 0 to 1
  double grounding = 0.0;  // 0 to 1
  bool hedged = false;
  bool cited = false;
  bool ambiguous = false;
  std::optional<boost::json::value> verifier;  // the grader's verdict, when it ran
};

}  // namespace zelph
