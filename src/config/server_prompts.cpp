/*
 * Turns configured server limits into values usable as they stand, without wraparound or a zero.
 */
#include "config/server_prompts.hpp"

#include <algorithm>
#include <limits>

namespace zelph {

// The enumerator's value is the index, so the name array must keep the enum's order.
std::string_view anonymous_policy_name(AnonymousPolicy p) { return kAnonymousPolicyNames[static_cast<size_t>(p)]; }

uint64_t ServerConfig::max_body_bytes() const {
  constexpr uint64_t kMiB = 1024 * 1024;
  const uint64_t mb = effective_max_body_mb();
  // The largest count that fits is 2^44 - 1; at 2^44 the product would wrap to 0.
  if (mb > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return mb * kMiB;
}

uint64_t ServerConfig::effective_request_timeout_ms(uint64_t routing_max_latency_ms) const {
  uint64_t ms = 0;
  if (request_timeout_ms) {
    ms = *request_timeout_ms;
  } else {
    constexpr uint64_t kSlack = 5000;
    ms = routing_max_latency_ms > std::numeric_limits<uint64_t>::max() - kSlack ? std::numeric_limits<uint64_t>::max()
                                                                                  : routing_max_latency_ms + kSlack;
  }
  // A configured time-out of 0 becomes 1 ms here.
  return std::max<uint64_t>(ms, 1);
}

}  // namespace zelph
