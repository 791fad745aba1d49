/*
 * Turns unsigned counts into nanoseconds and does deadline arithmetic that clamps at its limits.
 */
#include "util/duration.hpp"

#include <limits>

namespace zelph {

namespace {

// `count` units of `per_unit_ns` nanoseconds each, saturating.
std::chrono::nanoseconds saturating_ns(uint64_t count, uint64_t per_unit_ns) {
  constexpr uint64_t kMaxNs = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // Dividing first keeps the product from wrapping: for seconds the quotient is 9,223,372,036, so
  // one second more saturates.
  if (count > kMaxNs / per_unit_ns) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(count * per_unit_ns));
}

}  // namespace

std::chrono::nanoseconds duration_from_secs(uint64_t secs) { return saturating_ns(secs, 1'000'000'000); }

std::chrono::nanoseconds duration_from_ms(uint64_t ms) { return saturating_ns(ms, 1'000'000); }

MonoTime saturating_add(MonoTime t, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return t;
  const auto room = MonoTime::max() - t;
  // The sum is formed only when d is smaller than the room left, so a saturated duration added to
  // a later deadline can't wrap into the past.
  if (d >= room) return MonoTime::max();
  return t + std::chrono::duration_cast<MonoTime::duration>(d);
}

std::chrono::nanoseconds time_left(MonoTime deadline, MonoTime now) {
  if (deadline <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

}  // namespace zelph
