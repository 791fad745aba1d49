// The two clocks of the process behind one small interface, so that tests can
// replace time (TTLs, cooldowns, budgets). Implementations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelph {

using MonoTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for durations, deadlines and expiry.
  virtual MonoTime now() const = 0;
  // Wall-clock milliseconds since the Unix epoch, for timestamps.
  virtual int64_t wall_ms() const = 0;
};

// The real clocks. Lives for the whole process.
Clock& system_clock();

// A clock that moves only when told to. For tests.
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
