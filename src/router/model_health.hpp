// Runtime health of the configured models: per-model call statistics, error
// cooldowns and concurrency slots, plus the request deadline and the hedge
// phrase test. Owned by the Router; every operation is safe from any thread,
// never waits and takes at most one lock for one map operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/attempt_outcome.hpp"
#include "util/clock.hpp"
#include "util/random_hash.hpp"
#include "util/semaphore.hpp"

namespace zelph {

struct ModelStats {
  uint64_t calls = 0;
  uint64_t ok = 0;
  uint64_t errors = 0;
  uint64_t refusals = 0;
  uint64_t low_confidence = 0;
  uint64_t timeouts = 0;
  double ewma_latency_ms = 0.0;
  double total_cost_usd = 0.0;
  uint64_t in_flight = 0;  // only filled in snapshots
  bool operator==(const ModelStats&) const = default;
};

// The answer of ModelHealth::try_acquire_slot.
struct SlotGrant {
  enum class Kind { Unlimited, Granted, Refused };
  Kind kind = Kind::Unlimited;
  Permit permit;  // held while kind is Granted
  bool allowed() const { return kind != Kind::Refused; }
};

class ModelHealth {
 public:
  // `slot_limits`: model name → max_concurrency for the models that set it
  // (0 counts as 1). `error_cooldown_secs`: the cooldown length.
  ModelHealth(const std::vector<std::pair<std::string, uint64_t>>& slot_limits, uint64_t error_cooldown_secs,
              std::vector<std::string> hedge_phrases, const Clock& clock = system_clock());

  void record_call(std::string_view model, AttemptOutcome outcome, uint64_t latency_ms, double cost_usd,
                   bool timed_out);
  // A copy of the statistics; models with a slot limit are always listed, with
  // `in_flight` the number of permits currently held.
  std::map<std::string, ModelStats> stats_snapshot() const;

  void start_cooldown(std::string_view model);
  bool in_cooldown(std::string_view model) const;
  // How long the model's cooldown still runs; none when it is not cooling down.
  std::optional<std::chrono::nanoseconds> cooldown_left(std::string_view model) const;

  // Unlimited when the model has no limit; otherwise a permit if one is free
  // right now, else refused. Never waits.
  SlotGrant try_acquire_slot(std::string_view model);

  // True when one of the phrases occurs in the answer with ASCII letters
  // lowered (the phrases themselves are not lowered).
  bool has_hedge_phrase(std::string_view text) const;

  // now + max(ms, 1) milliseconds on the monotonic clock, saturating.
  MonoTime deadline_after_ms(uint64_t ms) const;

  const Clock& clock() const { return clock_; }

 private:
  struct Slots {
    uint64_t limit;
    std::unique_ptr<Semaphore> sem;
  };
  mutable std::mutex stats_mu_;
  StringMap<ModelStats> stats_;  // guarded by stats_mu_
  mutable std::mutex cooldown_mu_;
  StringMap<MonoTime> cooldowns_;  // guarded by cooldown_mu_
  StringMap<Slots> slots_;        // built once, read without a lock
  uint64_t error_cooldown_secs_;
  std::vector<std::string> hedge_phrases_;
  const Clock& clock_;
};

}  // namespace zelph
