// The hedged first step shared by the plain cascade and the streamed route:
// the primary attempt starts at once, the hedge attempt only when `after` has
// passed without the primary ending, and the two then race. Both run in the
// caller's coroutine (as children on its executor) and have ended, finished
// or cancelled, when the race returns, so they may refer to anything the
// caller holds.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "util/race.hpp"
#include "util/timer.hpp"

namespace zelph {

// How a hedged step ended, decided once here so that every caller reads it
// the same way.
//
// - `hedged` false: the primary ended before the hedge was due (or on the
//   very turn it fell due); the hedge was never started and `result` is the
//   primary's.
// - `hedged` true: both attempts ran; `winner` (0 the primary, 1 the hedge)
//   ended first and `result` is its result. `other` holds the other
//   attempt's result when it was awaited to its end (the winner was not
//   decisive); it is absent when the other attempt was cancelled because the
//   winner was decisive: it lost the race.
template <typename T>
struct HedgeDecision {
  bool hedged = false;
  size_t winner = 0;
  T result;
  std::optional<T> other;

  bool other_cancelled() const { return hedged && !other.has_value(); }
};

namespace detail {

template <typename T>
boost::asio::awaitable<std::optional<T>> hedge_branch(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Waits `after`, then starts `op` unless the branch has been called off by
// then; ends empty when it never started. The check after the wait matters:
// when the primary ends on the same turn as the timer fires, the race
// cancels this branch after the timer's completion is already queued, and
// that completion still arrives as a success.
template <typename T>
boost::asio::awaitable<std::optional<T>> delayed_branch(boost::asio::awaitable<T> op,
                                                        std::chrono::steady_clock::duration after, bool& started,
                                                        std::function<void()> on_start) {
  {
    // A wait that ends early when the branch is called off; the check below
    // tells the two apart without an exception.
    Timer timer(co_await boost::asio::this_coro::executor, after);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  started = true;
  on_start();
  co_return co_await std::move(op);
}

}  // namespace detail

// Runs `primary` and, after `after` unless the primary has ended by then,
// `hedge` (calling `on_hedge` as it starts). The primary ending before the
// hedge started ends the step. Once both run, a result for which `decisive`
// holds (success, or a failure that ends everything) cancels the other
// branch; any other result lets the other run to its end. Which branch is
// looked at first is random. Rethrows an exception of the winner or of an
// attempt that was awaited to its end; what a cancelled attempt ended with
// is dropped. Throws operation_aborted when the caller is cancelled.
template <typename T, typename Decisive>
boost::asio::awaitable<HedgeDecision<T>> run_hedged(boost::asio::awaitable<T> primary, boost::asio::awaitable<T> hedge,
                                                    std::chrono::steady_clock::duration after,
                                                    std::function<void()> on_hedge, Decisive decisive) {
  namespace asio = boost::asio;
  bool started = false;
  auto condition = [&started, &decisive](const std::exception_ptr& e, const std::optional<T>& r) {
    if (!started || e || !r || decisive(*r)) return asio::cancellation_type::terminal;
    return asio::cancellation_type::none;
  };
  auto ex = co_await asio::this_coro::executor;
  auto p = asio::co_spawn(ex, detail::hedge_branch(std::move(primary)), asio::deferred);
  auto h = asio::co_spawn(ex, detail::delayed_branch(std::move(hedge), after, started, std::move(on_hedge)),
                          asio::deferred);
  size_t first = 0;
  std::exception_ptr error[2];
  std::optional<T> result[2];
  if (random_coin()) {
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(p), std::move(h))
                                       .async_wait(condition, asio::use_awaitable);
    first = order[0];
    error[0] = e0, result[0] = std::move(r0), error[1] = e1, result[1] = std::move(r1);
  } else {
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(h), std::move(p))
                                       .async_wait(condition, asio::use_awaitable);
    first = 1 - order[0];
    error[1] = e0, result[1] = std::move(r0), error[0] = e1, result[0] = std::move(r1);
  }
  co_await throw_if_cancelled();

  // Only a started hedge can end first; the primary always ends with a
  // result or an exception.
  if (!started) {
    if (error[0]) std::rethrow_exception(error[0]);
    co_return HedgeDecision<T>{false, 0, std::move(*result[0]), std::nullopt};
  }
  if (error[first]) std::rethrow_exception(error[first]);
  const size_t second = 1 - first;
  if (decisive(*result[first])) co_return HedgeDecision<T>{true, first, std::move(*result[first]), std::nullopt};
  if (error[second]) std::rethrow_exception(error[second]);
  co_return HedgeDecision<T>{true, first, std::move(*result[first]), std::move(result[second])};
}

}  // namespace zelph
