// The record of one decision call, shared by the stages that take decisions
// and the table that parks a shadow decision until the model has answered.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zelph {

// A decision: the chosen label (one of the options), its confidence in [0, 1],
// the confidence the caller must reach to act on it (possibly +inf), and how
// long the decision call took.
struct Decision {
  std::string label;
  double confidence = 0;
  double threshold = 0;
  uint64_t elapsed_us = 0;
};

}  // namespace zelph
