// Learned routes: the in-memory route map of the Router with its settings and
// counters, and the persisted snapshot format. The memory is safe from any
// thread (one lock over the route map, atomic counters).
//
// Placeholder until learned routes land: a route carries nothing yet, a
// snapshot yields no routes, and merging adds none.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zelph {

// One learned route, as a snapshot holds it.
struct LearnedRoute {};

struct RouteSnapshot {
  // Parses the JSON text of a snapshot: an object whose key "routes" holds a
  // list of routes. Any other text fails with the JSON reader's message (an
  // empty text fails too).
  static Result<std::vector<LearnedRoute>> deserialize(std::string_view text);
};

// The fixed settings of the memory, already with their lower bounds applied.
struct LearnedRouteSettings {
  std::vector<std::string> vocab;
  uint64_t ttl_secs = 1;
  uint64_t max_routes = 1;
  double min_similarity = 0;
  uint64_t min_observations = 1;
};

class LearnedRouteMemory {
 public:
  explicit LearnedRouteMemory(LearnedRouteSettings settings) : settings_(std::move(settings)) {}
  LearnedRouteMemory(const LearnedRouteMemory&) = delete;
  LearnedRouteMemory& operator=(const LearnedRouteMemory&) = delete;

  const LearnedRouteSettings& settings() const { return settings_; }
  const std::vector<std::string>& vocab() const { return settings_.vocab; }

  // Merges `routes` into the memory under its lock; returns how many were
  // added under a new route key.
  size_t merge_routes(std::vector<LearnedRoute> routes);
  // Routes held right now.
  size_t len() const;

  std::atomic<uint64_t> learned{0};
  std::atomic<uint64_t> served{0};
  std::atomic<uint64_t> rejected_shape{0};

 private:
  const LearnedRouteSettings settings_;
  mutable std::mutex mu_;
  std::vector<LearnedRoute> routes_;  // guarded by mu_
};

}  // namespace zelph
