// Driving the process's time from a test: time-outs, TTLs and delays that
// read GatewayClock (every Timer does) pass when the test says, not after
// real seconds. Time that moves on by itself (run, ticking) moves only while
// every other thread of the process sleeps and no loopback packet waits in
// the kernel, so that work on the test's own threads (a fake upstream, a
// server, a pool) is done first however slowly a loaded machine runs it.
// Driven time runs on from real time, never slower: a time-out that the
// test's work must beat is set long (seconds, not milliseconds), which
// costs nothing where the test means it to pass. One DrivenClock at a time,
// made before the io_contexts it drives start waiting.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/run_awaitable.hpp"
#include "util/clock.hpp"
#include "util/timer.hpp"

namespace zelph::test {

namespace detail {

// Whether the task whose stat file is at `path` is runnable or in an
// uninterruptible wait (false when it is gone or cannot be read).
inline bool task_busy(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "tid (name) state ...": the name may hold spaces and parentheses.
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) return false;
  const char state = stat[close_paren + 2];
  return state == 'R' || state == 'D';
}

// The stat files of the kernel's softirq threads, where they can be seen: a
// packet between two loopback sockets waits for one of them when the
// sender's own context leaves it to them, as it does on a busy machine.
inline const std::vector<std::string>& softirq_threads() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> found;
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr) return found;
    while (const dirent* e = ::readdir(procs)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string dir = "/proc/" + std::string(e->d_name);
      const int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char name[32];
      const ssize_t n = ::read(fd, name, sizeof name);
      ::close(fd);
      if (n > 0 && std::string_view(name, static_cast<size_t>(n)).starts_with("ksoftirqd/")) {
        found.push_back(dir + "/stat");
      }
    }
    ::closedir(procs);
    return found;
  }();
  return paths;
}

}  // namespace detail

// True when every thread of the process but the caller sleeps (waits on a
// socket, a timer slice, a lock or a condition) and no packet between
// sockets waits in the kernel: no thread is runnable, or in an
// uninterruptible wait, with work still to do. Data written to a loopback
// socket or a condition notified makes its waiter runnable at once, or
// leaves a softirq thread runnable until it is delivered.
inline bool other_threads_asleep() {
  const pid_t self = ::gettid();
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  bool asleep = true;
  while (asleep) {
    const dirent* e = ::readdir(tasks);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::atoi(e->d_name) == self) continue;
    asleep = !detail::task_busy("/proc/self/task/" + std::string(e->d_name) + "/stat");
  }
  ::closedir(tasks);
  if (!asleep) return false;
  for (const std::string& path : detail::softirq_threads()) {
    if (detail::task_busy(path)) return false;
  }
  return true;
}

// Whether time may move on now: once every other thread sleeps, or when
// one has stayed busy past a bound far beyond any scheduling delay (a test
// thread that never sleeps must not stop the time for good).
class QuietGate {
 public:
  bool open() {
    if (other_threads_asleep()) {
      busy_ = false;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!busy_) {
      busy_ = true;
      busy_since_ = now;
    }
    if (now - busy_since_ < kBusyBound) return false;
    busy_ = false;
    return true;
  }

 private:
  static constexpr std::chrono::seconds kBusyBound{10};
  bool busy_ = false;
  std::chrono::steady_clock::time_point busy_since_{};
};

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
  // millisecond in which the process's other threads sleep: for a test
  // blocked on a socket while a server's time-out falls due on the server's
  // own threads.
  [[nodiscard]] std::jthread ticking(std::chrono::nanoseconds step) {
    return std::jthread([step](std::stop_token stop) {
      QuietGate quiet;
      while (!stop.stop_requested()) {
        if (quiet.open()) advance_process_clock(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Runs `aw` on `ioc` to its end (as test::run does), moving the time on by
  // `step` whenever the io_context has had nothing to do for a short real
  // while and every other thread of the process sleeps: a coroutine that
  // waits only on timers finishes in no real time, its timers firing in the
  // order of their instants (to within a step). Work the io_context waits
  // for from the process's other threads (a thread pool, a fake upstream)
  // is done before time moves on; work in another process is not waited
  // for, so keep such work far from any time-out the test looks at.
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
    QuietGate quiet;
    while (fut.wait_for(0s) != std::future_status::ready) {
      if (ioc.poll() > 0) continue;
      if (fut.wait_for(0s) == std::future_status::ready) break;
      if (ioc.run_one_for(1ms) > 0) continue;
      if (ioc.stopped()) ioc.restart();
      if (!quiet.open()) continue;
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
