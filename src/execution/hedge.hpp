// The hedged first step shared by the plain cascade and the streamed route:
// the primary attempt starts at once, the hedge attempt only when `after` has
// passed without the primary ending, and the two then race. Both run in the
// caller's coroutine (as children on its executor) and have ended, finished
// or cancelled, when the race returns, so they may refer to anything the
// caller holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "util/race.hpp"

namespace zelph {

// How a hedged step ended. Index 0 is the primary, 1 the hedge. A branch that
// was cancelled (the hedge before its delay, or the loser of a decided race)
// holds operation_aborted in `error` or whatever it returned while stopping.
template <typename T>
struct HedgedOutcome {
  bool hedge_started = false;
  size_t first = 0;  // the branch that ended first
  std::exception_ptr error[2];
  std::optional<T> result[2];
};

namespace detail {

template <typename T>
boost::asio::awaitable<std::optional<T>> hedge_branch(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <typename T>
boost::asio::awaitable<std::optional<T>> delayed_branch(boost::asio::awaitable<T> op, std::chrono::milliseconds after,
                                                        bool& started, std::function<void()> on_start) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(after);
  co_await timer.async_wait(boost::asio::use_awaitable);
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
// started first is random. Throws operation_aborted when the caller is
// cancelled.
template <typename T, typename Decisive>
boost::asio::awaitable<HedgedOutcome<T>> run_hedged(boost::asio::awaitable<T> primary, boost::asio::awaitable<T> hedge,
                                                    std::chrono::milliseconds after, std::function<void()> on_hedge,
                                                    Decisive decisive) {
  namespace asio = boost::asio;
  HedgedOutcome<T> out;
  bool& started = out.hedge_started;
  auto condition = [&started, &decisive](const std::exception_ptr& e, const std::optional<T>& r) {
    if (!started || e || !r || decisive(*r)) return asio::cancellation_type::terminal;
    return asio::cancellation_type::none;
  };
  auto ex = co_await asio::this_coro::executor;
  auto p = asio::co_spawn(ex, detail::hedge_branch(std::move(primary)), asio::deferred);
  auto h = asio::co_spawn(ex, detail::delayed_branch(std::move(hedge), after, started, std::move(on_hedge)),
                          asio::deferred);
  if (random_coin()) {
    auto [order, e0, r0, e1, r1] =
        co_await asio::experimental::make_parallel_group(std::move(p), std::move(h))
            .async_wait(condition, asio::use_awaitable);
    out.first = order[0];
    out.error[0] = e0, out.result[0] = std::move(r0), out.error[1] = e1, out.result[1] = std::move(r1);
  } else {
    auto [order, e0, r0, e1, r1] =
        co_await asio::experimental::make_parallel_group(std::move(h), std::move(p))
            .async_wait(condition, asio::use_awaitable);
    out.first = 1 - order[0];
    out.error[1] = e0, out.result[1] = std::move(r0), out.error[0] = e1, out.result[0] = std::move(r1);
  }
  co_await throw_if_cancelled();
  co_return out;
}

}  // namespace zelph
