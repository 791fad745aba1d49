/*
 * Keeps what is learned about models while they serve calls, in three independent parts:
 * statistics and cooldown ends, each behind its own mutex, and slot semaphores in a map that is
 * fixed after construction and so is searched without a lock. Names are not checked against a
 * configuration; a model gets its statistics or cooldown entry when it is first recorded.
 */
#include "router/model_health.hpp"

#include <algorithm>
#include <limits>

#include "util/duration.hpp"
#include "util/text.hpp"

namespace zelph {

ModelHealth::ModelHealth(const std::vector<std::pair<std::string, uint64_t>>& slot_limits,
                         uint64_t error_cooldown_secs, std::vector<std::string> hedge_phrases, const Clock& clock)
    : error_cooldown_secs_(error_cooldown_secs), hedge_phrases_(std::move(hedge_phrases)), clock_(clock) {
  for (const auto& [name, limit] : slot_limits) {
    uint64_t permits = std::max<uint64_t>(limit, 1);
    // A name listed twice keeps the limit and semaphore of its last entry.
    slots_[name] = Slots{permits, std::make_unique<Semaphore>(static_cast<size_t>(permits))};
  }
}

void ModelHealth::record_call(std::string_view model, AttemptOutcome outcome, uint64_t latency_ms, double cost_usd,
                              bool timed_out) {
  std::lock_guard lk(stats_mu_);
  // Looks up by view first, so a key string is built just for a model's first call.
  auto it = stats_.find(model);
  if (it == stats_.end()) it = stats_.emplace(std::string(model), ModelStats{}).first;
  ModelStats& s = it->second;
  uint64_t old_calls = s.calls;
  s.calls += 1;
  switch (outcome) {
    case AttemptOutcome::Ok: s.ok += 1; break;
    case AttemptOutcome::Error:
    // An empty answer counts as an error. A timeout is counted on top of the outcome, not in place
    // of it.
    case AttemptOutcome::Empty: s.errors += 1; break;
    case AttemptOutcome::Refusal: s.refusals += 1; break;
    case AttemptOutcome::LowConfidence: s.low_confidence += 1; break;
  }
  if (timed_out) s.timeouts += 1;
  double x = static_cast<double>(latency_ms);
  // The first call sets the average, so it does not start from a false zero. After 100 ms, a call
  // of 200 ms gives 0.2 * 200 + 0.8 * 100 = 120.
  s.ewma_latency_ms = old_calls == 0 ? x : 0.2 * x + 0.8 * s.ewma_latency_ms;
  s.total_cost_usd += cost_usd;
}

std::map<std::string, ModelStats> ModelHealth::stats_snapshot() const {
  std::map<std::string, ModelStats> out;
  {
    std::lock_guard lk(stats_mu_);
    for (const auto& [name, s] : stats_) out.emplace(name, s);
  }
  for (const auto& [name, slots] : slots_) {
    // Creates a zeroed entry for a limited model that has had no call yet.
    ModelStats& s = out[name];
    // The min keeps the unsigned subtraction from wrapping. A limit of 4 with 1 permit available
    // gives 3 in flight.
    s.in_flight = slots.limit - std::min<uint64_t>(slots.limit, slots.sem->available());
  }
  return out;
}

void ModelHealth::start_cooldown(std::string_view model) {
  const MonoTime until = saturating_add(clock_.now(), duration_from_secs(error_cooldown_secs_));
  std::lock_guard lk(cooldown_mu_);
  // A new error during a cooldown replaces the end, so the full length runs again from now.
  cooldowns_[std::string(model)] = until;
}

bool ModelHealth::in_cooldown(std::string_view model) const {
  std::lock_guard lk(cooldown_mu_);
  // Most models are in no cooldown: no clock reading for them.
  if (cooldowns_.empty()) return false;
  auto it = cooldowns_.find(model);
  // The end itself is outside the cooldown. Entries that have run out stay in the map and simply
  // fail this test.
  return it != cooldowns_.end() && clock_.now() < it->second;
}

std::optional<std::chrono::nanoseconds> ModelHealth::cooldown_left(std::string_view model) const {
  MonoTime now = clock_.now();
  std::lock_guard lk(cooldown_mu_);
  auto it = cooldowns_.find(model);
  if (it == cooldowns_.end() || !(now < it->second)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(it->second - now);
}

SlotGrant ModelHealth::try_acquire_slot(std::string_view model) {
  auto it = slots_.find(model);
  if (it == slots_.end()) return SlotGrant{};
  auto permit = it->second.sem->try_acquire();
  // Having no permit is a normal answer here, which the caller reads through allowed().
  if (!permit) return SlotGrant{SlotGrant::Kind::Refused, Permit()};
  return SlotGrant{SlotGrant::Kind::Granted, std::move(*permit)};
}

bool ModelHealth::has_hedge_phrase(std::string_view text) const {
  std::string lowered = ascii_lower(text);
  for (const auto& phrase : hedge_phrases_) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

MonoTime ModelHealth::deadline_after_ms(uint64_t ms) const {
  return saturating_add(clock_.now(), duration_from_ms(std::max<uint64_t>(ms, 1)));
}

}  // namespace zelph
