#include "util/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "util/timer.hpp"

namespace zelph {

namespace {
std::atomic<bool> g_blocking_pool_made{false};
}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  static const bool made = (g_blocking_pool_made.store(true, std::memory_order_release), true);
  (void)made;
  return pool;
}

void join_blocking_pool() {
  if (g_blocking_pool_made.load(std::memory_order_acquire)) blocking_pool().join();
}

asio::awaitable<bool> wait_idle(const TaskTracker& tracker, std::chrono::milliseconds limit) {
  // Polled: the tasks end on whatever thread they run, and a short sleep
  // costs nothing at shutdown, the only time this waits.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto until = GatewayClock::now() + limit;
  Timer timer(co_await asio::this_coro::executor);
  while (tracker.running() > 0) {
    if (GatewayClock::now() >= until) co_return false;
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace zelph
