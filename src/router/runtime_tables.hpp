// The Router's runtime tables: small maps each under its own lock, empty at
// start, and the records they hold that belong to no other unit. Any thread
// may use a table through `with`; the lock is held only for the callback,
// never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "router/random_hash.hpp"
#include "util/clock.hpp"

namespace zelph {

// A map under one mutual-exclusion lock.
template <typename Map>
class LockedTable {
 public:
  // Runs `fn(map)` under the lock and returns its result. `fn` must not wait.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(map_);
  }
  template <typename F>
  auto with(F&& fn) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(map_);
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  Map map_;  // guarded by mu_
};

// A tool decision parked in shadow mode until the model's own answer shows
// which tool it called.
struct ShadowToolDecision {
  std::optional<std::string> label;  // the tool the decision step chose, if any
  double confidence = 0;
  uint64_t decide_us = 0;  // the decision step's own time
  MonoTime parked_at{};
};

// A learned-route call served to the client, waiting for its tool result.
struct ServedRouteCall {
  uint64_t route_key = 0;
  MonoTime served_at{};
};

// One user's budget bucket (owned by the HTTP server's budget test).
struct UserBucket {
  double tokens = 0;     // requests the user may make now, 0 to the bucket size
  uint64_t day = 0;      // the UTC day `spent_usd` belongs to, in days since the Unix epoch
  double spent_usd = 0;  // model spend on `day`
  MonoTime last_refill{};
};

// The shared notifier of one in-flight request; defined by route execution.
struct InflightNotifier;

// Low 64 bits of a request's keyed cache digest -> the notifier its followers wait on.
using InflightMap = LockedTable<U64Map<std::shared_ptr<InflightNotifier>>>;

}  // namespace zelph
