// The timer of every wait in the process: Asio's waitable timer on
// GatewayClock, so that a test that moves the process's time on fires what
// has fallen due. Used like asio::steady_timer, from the thread that runs
// its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <algorithm>
#include <chrono>

#include "util/clock.hpp"

namespace zelph {

// How long an io_context sleeps before it looks at its timers again. Only
// while the process's time is driven by a test is a wait cut short, so that
// an advance is seen within a slice; otherwise a wait lasts as long as its
// timer, with no polling.
struct GatewayWaitTraits {
  static constexpr GatewayClock::duration kDrivenSlice = std::chrono::milliseconds(1);

  static GatewayClock::duration to_wait_duration(const GatewayClock::duration& d) {
    if (!process_clock_driven()) return d;
    return std::min(d, kDrivenSlice);
  }

  static GatewayClock::duration to_wait_duration(const GatewayClock::time_point& t) {
    const GatewayClock::time_point now = GatewayClock::now();
    // Due already. Past this, `t - now` cannot overflow: the steady clock
    // counts up from a non-negative start.
    if (t <= now) return GatewayClock::duration::zero();
    return to_wait_duration(t - now);
  }
};

using Timer = boost::asio::basic_waitable_timer<GatewayClock, GatewayWaitTraits>;

}  // namespace zelph
