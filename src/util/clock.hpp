// The time of the process, for timers and TTLs alike, behind one small
// interface so that tests can replace it (TTLs, cooldowns, budgets) or move
// it on (time-outs). Everything here is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelph {

using MonoTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

namespace detail {
// How far a test has moved the process's time on; zero in production.
extern std::atomic<int64_t> g_clock_offset_ns;
// Whether a test drives the process's time (see set_process_clock_driven).
extern std::atomic<bool> g_clock_driven;
}  // namespace detail

// The monotonic clock every timer and deadline of the process reads: the
// steady clock, moved on by what advance_process_clock() added. Its time
// points are the steady clock's, so deadlines mix freely with MonoTime.
struct GatewayClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return std::chrono::steady_clock::now() + duration(detail::g_clock_offset_ns.load(std::memory_order_relaxed));
  }
};

// Moves the process's time on by `d` (a negative `d` counts as zero): every
// timer, deadline and TTL that reads GatewayClock or system_clock() sees it
// at once; an io_context notices the timers now due within its wait bound
// (see util/timer.hpp). For tests; time never moves back.
void advance_process_clock(std::chrono::nanoseconds d);

// While set, every timer wait of the process is cut into short slices, so
// that an advance is noticed promptly; unset (production), a wait lasts
// exactly as long as its timer. For tests, set before the io_contexts of
// the test start waiting.
void set_process_clock_driven(bool driven);
inline bool process_clock_driven() { return detail::g_clock_driven.load(std::memory_order_relaxed); }

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for durations, deadlines and expiry.
  virtual MonoTime now() const = 0;
  // Wall-clock milliseconds since the Unix epoch, for timestamps.
  virtual int64_t wall_ms() const = 0;
};

// The real clocks; the monotonic one is GatewayClock, so it moves on with
// the timers. Lives for the whole process.
Clock& system_clock();

// A clock that moves only when told to, apart from the process's time. For
// tests of TTLs that run no timers.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}
  MonoTime now() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }
  int64_t wall_ms() const override { return wall_ms_.load(); }
  void advance(std::chrono::nanoseconds d) {
    mono_ns_ += d.count();
    wall_ms_ += std::chrono::duration_cast<Millis>(d).count();
  }
  void set_wall_ms(int64_t ms) { wall_ms_ = ms; }

 private:
  // Starts well after the epoch so that "now minus a TTL" never underflows.
  std::atomic<int64_t> mono_ns_{int64_t{1'000'000} * 1'000'000'000};
  std::atomic<int64_t> wall_ms_;
};

}  // namespace zelph
