#include "util/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelph {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

asio::awaitable<bool> wait_idle(const TaskTracker& tracker, std::chrono::milliseconds limit) {
  // Polled: the tasks end on whatever thread they run, and a short sleep
  // costs nothing at shutdown, the only time this waits.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (tracker.running() > 0) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace zelph
