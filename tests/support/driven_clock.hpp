// Driving the process's time from a test: time-outs, TTLs and delays that
// read GatewayClock (every Timer does) pass when the test says, not after
// real seconds. One DrivenClock at a time, made before the io_contexts it
// drives start waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/run_awaitable.hpp"
#include "util/clock.hpp"
#include "util/timer.hpp"

namespace zelph::test {

class DrivenClock {
 public:
  DrivenClock() { set_process_clock_driven(true); }
  ~DrivenClock() { set_process_clock_driven(false); }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;

  // Moves the process's time on by `d`; io_contexts on other threads see
  // the timers now due within a driven wait slice.
  void advance(std::chrono::nanoseconds d) { advance_process_clock(d); }

  // The process's time, as every timer reads it.
  static MonoTime now() { return GatewayClock::now(); }

  // While the returned thread runs, the time moves on by `step` every real
  // millisecond: for a test blocked on a socket while a server's time-out
  // falls due on the server's own threads.
  [[nodiscard]] std::jthread ticking(std::chrono::nanoseconds step) {
    return std::jthread([step](std::stop_token stop) {
      while (!stop.stop_requested()) {
        advance_process_clock(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Runs `aw` on `ioc` to its end (as test::run does), moving the time on by
  // `step` whenever the io_context has had nothing to do for a short real
  // while: a coroutine that waits only on timers finishes in no real time,
  // its timers firing in the order of their instants (to within a step).
  // Work the io_context waits for from elsewhere (a thread pool, a socket)
  // gets that short while before time moves on, so keep such work far from
  // any time-out the test looks at.
  template <typename T>
  T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw,
        std::chrono::nanoseconds step = std::chrono::milliseconds(50)) {
    using namespace std::chrono_literals;
    if constexpr (std::is_void_v<T>) {
      auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
      drive(ioc, fut, step);
      fut.get();
    } else {
      auto fut = boost::asio::co_spawn(ioc, wrapped(std::move(aw)), boost::asio::use_future);
      drive(ioc, fut, step);
      return std::move(*fut.get());
    }
  }

 private:
  template <typename F>
  void drive(boost::asio::io_context& ioc, F& fut, std::chrono::nanoseconds step) {
    using namespace std::chrono_literals;
    ioc.restart();
    size_t steps = 0;
    while (fut.wait_for(0s) != std::future_status::ready) {
      if (ioc.poll() > 0) continue;
      if (fut.wait_for(0s) == std::future_status::ready) break;
      if (ioc.run_one_for(1ms) > 0) continue;
      if (ioc.stopped()) ioc.restart();
      // A coroutine that never ends fails its test rather than hanging it.
      if (++steps > 100'000) throw std::runtime_error("still running after 100000 steps of driven time");
      advance(step);
      // A timer due at once makes the io_context look at all its timers on
      // its next turn, rather than when its current wait slice ends.
      Timer poke(ioc, GatewayClock::now());
      poke.async_wait([](boost::system::error_code) {});
      ioc.poll();
    }
  }
};

}  // namespace zelph::test
