// Racing two pending operations: both run concurrently on the caller's
// executor, the first to finish wins, the other is cancelled and awaited to
// its end (so it never outlives anything the caller owns). Which of the two
// is started, and so looked at, first is chosen at random on every race, so
// neither wins ties by position. For request coroutines on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelph {

// A fair coin from a per-thread generator seeded from the system.
bool random_coin();

// Waits `d` on the caller's executor; ends with operation_aborted when
// cancelled. The usual other side of a race that bounds a wait.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Waits `d` on the caller's executor; a cancelled wait ends early and
// quietly. Only for the timing side of a race: race() itself reports a
// cancelled caller, and a timer that lost needs no exception (thrown and
// caught on every request, it costs more than the rest of the timer).
boost::asio::awaitable<void> race_timer(std::chrono::steady_clock::duration d);

// Throws operation_aborted when the calling coroutine has been cancelled.
// Operations that report cancellation as a value (the HTTP client's
// "request cancelled") are followed by this check, so a cancelled caller
// never mistakes the abandoned call for an ordinary failure.
boost::asio::awaitable<void> throw_if_cancelled();

namespace detail {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wraps a result in an optional, because a spawned coroutine's result must
// be default-constructible.
template <typename T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_wrap(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

// The result of the first of `a` and `b` to finish. An exception of the
// winner is rethrown. When the caller itself was cancelled while waiting,
// throws operation_aborted after both have ended.
template <typename A, typename B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                                     boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using VA = detail::RaceValue<A>;
  using VB = detail::RaceValue<B>;
  auto ex = co_await asio::this_coro::executor;
  auto sa = asio::co_spawn(ex, detail::race_wrap(std::move(a)), asio::deferred);
  auto sb = asio::co_spawn(ex, detail::race_wrap(std::move(b)), asio::deferred);
  std::exception_ptr ea, eb;
  std::optional<VA> va;
  std::optional<VB> vb;
  bool a_first = true;
  if (random_coin()) {
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(sa), std::move(sb))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    a_first = order[0] == 0;
    ea = e0, va = std::move(r0), eb = e1, vb = std::move(r1);
  } else {
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(sb), std::move(sa))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    a_first = order[0] == 1;
    eb = e0, vb = std::move(r0), ea = e1, va = std::move(r1);
  }
  co_await throw_if_cancelled();
  if (a_first) {
    if (ea) std::rethrow_exception(ea);
    co_return std::variant<VA, VB>(std::in_place_index<0>, std::move(*va));
  }
  if (eb) std::rethrow_exception(eb);
  co_return std::variant<VA, VB>(std::in_place_index<1>, std::move(*vb));
}

}  // namespace zelph
