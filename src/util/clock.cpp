#include "util/clock.hpp"

namespace zelph {

namespace detail {
std::atomic<int64_t> g_clock_offset_ns{0};
std::atomic<bool> g_clock_driven{false};
}  // namespace detail

void advance_process_clock(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  detail::g_clock_offset_ns.fetch_add(d.count(), std::memory_order_relaxed);
}

void set_process_clock_driven(bool driven) { detail::g_clock_driven.store(driven, std::memory_order_relaxed); }

namespace {
class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return GatewayClock::now(); }
  // Timestamps stay the real wall time: what a test moves on is the time
  // that time-outs and TTLs count.
  int64_t wall_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zelph
