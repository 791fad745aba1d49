/*
 * Supplies race() with its coin toss, the races with their closing cancellation check, and callers
 * with a cancellable wait.
 */
#include "util/race.hpp"

#include "util/timer.hpp"


#include <random>

namespace zelph {

bool random_coin() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> throw_if_cancelled() {
  // An awaited coroutine shares its awaiter's cancellation state, so this sees a cancellation that
  // reached the caller.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace zelph
