// The miner's measured tuning, stored as JSON text under the kv key "tuning"
// by `mine --apply` and read back at start-up. Plain value; the reader is a
// pure function callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

inline constexpr std::string_view kTuningKvKey = "tuning";

struct Tuning {
  std::optional<uint64_t> hedge_after_ms;         // null or missing: none
  std::optional<double> decision_min_confidence;  // null or missing: none
  std::map<std::string, uint64_t> timeouts_secs;  // required: model name -> seconds
  uint64_t measured_at_ms = 0;                    // required

  bool operator==(const Tuning&) const = default;

  // Reads the JSON text of a Tuning: an object (keys of other names are
  // ignored; a repeated key fails) or an array of the four values in field
  // order. Only white space may follow. Fails with the JSON reader's message.
  static Result<Tuning> parse(std::string_view text);
};

}  // namespace zelph
