// Configured times as durations of the monotonic clock. Every time the
// configuration gives (time-outs, cooldowns, intervals, TTLs, delays) is an
// unsigned count of seconds or milliseconds; converted here, a count beyond
// the clock's range becomes the longest duration the clock can hold rather
// than wrapping around to a short or negative one, which would make a timer
// fire at once or a deadline lie in the past.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.hpp"

namespace zelph {

// `secs` seconds; saturates at the longest duration.
std::chrono::nanoseconds duration_from_secs(uint64_t secs);
// `ms` milliseconds; saturates at the longest duration.
std::chrono::nanoseconds duration_from_ms(uint64_t ms);

// `t + d` (a negative `d` counts as zero), saturating at the clock's last
// instant instead of overflowing.
MonoTime saturating_add(MonoTime t, std::chrono::nanoseconds d);

// What is left of the time until `deadline` at `now`; zero once it passed.
std::chrono::nanoseconds time_left(MonoTime deadline, MonoTime now);

}  // namespace zelph
