// Racing work against something else, in two forms: the first of two
// pending operations (race), and an operation bounded by a deadline
// (race_deadline, with an in-place form for a coroutine that owns its
// cancellation signal). The loser is cancelled and awaited to its end, so it
// never outlives anything the caller owns. For request coroutines on a strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/timer.hpp"

namespace zelph {

// A fair coin from a per-thread generator seeded from the system.
bool random_coin();

// Waits `d` on the caller's executor; ends with operation_aborted when
// cancelled. The usual other side of a race that bounds a wait.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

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

// A result that can be default-constructed is spawned as it is, which saves
// the wrapping coroutine; any other one is wrapped.
template <typename T>
inline constexpr bool kSpawnedAsIs = !std::is_void_v<T> && std::is_default_constructible_v<T>;

// What the spawned form of an awaitable<T> completes with.
template <typename T>
using Spawned = std::conditional_t<kSpawnedAsIs<T>, T, std::optional<RaceValue<T>>>;

template <typename T>
auto spawn_raced(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
  if constexpr (kSpawnedAsIs<T>) {
    return boost::asio::co_spawn(ex, std::move(op), boost::asio::deferred);
  } else {
    return boost::asio::co_spawn(ex, race_wrap(std::move(op)), boost::asio::deferred);
  }
}

// The awaitable spawn_raced() spawns.
template <typename T>
boost::asio::awaitable<Spawned<T>> spawn_form(boost::asio::awaitable<T> op) {
  if constexpr (kSpawnedAsIs<T>) {
    return op;
  } else {
    return race_wrap(std::move(op));
  }
}

template <typename T>
RaceValue<T> raced_value(Spawned<T>&& r) {
  if constexpr (kSpawnedAsIs<T>) {
    return std::move(r);
  } else {
    return std::move(*r);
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
  auto sa = detail::spawn_raced<A>(ex, std::move(a));
  auto sb = detail::spawn_raced<B>(ex, std::move(b));
  std::exception_ptr ea, eb;
  std::optional<detail::Spawned<A>> ra;
  std::optional<detail::Spawned<B>> rb;
  bool a_first = true;
  if (random_coin()) {
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(sa), std::move(sb))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    a_first = order[0] == 0;
    ea = e0, ra = std::move(r0), eb = e1, rb = std::move(r1);
  } else {
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(sb), std::move(sa))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    a_first = order[0] == 1;
    eb = e0, rb = std::move(r0), ea = e1, ra = std::move(r1);
  }
  co_await throw_if_cancelled();
  if (a_first) {
    if (ea) std::rethrow_exception(ea);
    co_return std::variant<VA, VB>(std::in_place_index<0>, detail::raced_value<A>(std::move(*ra)));
  }
  if (eb) std::rethrow_exception(eb);
  co_return std::variant<VA, VB>(std::in_place_index<1>, detail::raced_value<B>(std::move(*rb)));
}

namespace detail {

// Shared by a deadline race and its timer's handler, which may run after the
// race has ended.
}  // namespace detail

// Lets work raced against a deadline pass its point of no return: a handler
// that is about to change what it must then answer for calls hold(), and
// from then on the deadline no longer ends it (its own waits must be
// bounded). Used on the executor the race runs on; shared by the race and
// the work.
class DeadlineHold {
 public:
  // True, and the deadline is off for good, unless it has fired already.
  bool hold() {
    if (fired_) return false;
    held_ = true;
    return true;
  }
  bool held() const { return held_; }
  // Called by the race as its deadline fires; false when held, and the
  // deadline is then ignored.
  bool fire() {
    if (held_) return false;
    fired_ = true;
    return true;
  }

 private:
  bool fired_ = false;
  bool held_ = false;
};

namespace detail {

struct DeadlineTrigger {
  boost::asio::cancellation_signal signal;
  bool fired = false;
  bool done = false;
};

}  // namespace detail

// `op` bounded by `timer` as the caller armed it: the result of `op`, or none
// when the timer fired first (`op` is then cancelled and awaited to its end).
// The timer cancels `op` from its own handler, after calling `on_expiry()`
// there, so whatever the deadline must stop is stopped before `op` is
// cancelled; a firing whose handler runs only after the race has ended does
// nothing. When `op` ends first the timer's wait is cancelled and not
// awaited, so the caller goes on at once and may re-arm the timer for the
// next race. The caller's own cancellation reaches `op` as well. An exception
// of `op` is rethrown; when the caller itself was cancelled while waiting,
// throws operation_aborted once `op` has ended.
// With `hold`, a deadline that comes once the work has held it is ignored.
template <typename T, typename OnExpiry>
boost::asio::awaitable<std::optional<detail::RaceValue<T>>> race_deadline(boost::asio::awaitable<T> op,
                                                                        Timer& timer,
                                                                        OnExpiry on_expiry,
                                                                        std::shared_ptr<DeadlineHold> hold = {}) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto trigger = std::make_shared<detail::DeadlineTrigger>();
  timer.async_wait([trigger, on_expiry = std::move(on_expiry), hold](boost::system::error_code ec) mutable {
    if (ec || trigger->done) return;
    if (hold && !hold->fire()) return;
    trigger->fired = true;
    on_expiry();
    trigger->signal.emit(asio::cancellation_type::terminal);
  });
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller_slot = caller.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([trigger](asio::cancellation_type type) { trigger->signal.emit(type); });
  }
  auto [error, result] = co_await asio::co_spawn(
      ex, detail::spawn_form<T>(std::move(op)),
      asio::bind_cancellation_slot(trigger->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  trigger->done = true;
  if (caller_slot.is_connected()) caller_slot.clear();
  if (!trigger->fired) timer.cancel();
  co_await throw_if_cancelled();
  if (trigger->fired) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return detail::raced_value<T>(std::move(result));
}

// As above, with nothing to do on expiry but cancel `op`.
template <typename T>
boost::asio::awaitable<std::optional<detail::RaceValue<T>>> race_deadline(boost::asio::awaitable<T> op,
                                                                        Timer& timer) {
  return race_deadline(std::move(op), timer, [] {});
}

// `op` bounded by `d` from now: its result, or none when `d` passed first
// (and, with `hold`, before `op` held it).
template <typename T>
boost::asio::awaitable<std::optional<detail::RaceValue<T>>> race_deadline(boost::asio::awaitable<T> op,
                                                                        std::chrono::steady_clock::duration d,
                                                                        std::shared_ptr<DeadlineHold> hold = {}) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_return co_await race_deadline(std::move(op), timer, [] {}, std::move(hold));
}

// `op` bounded by `d` like race_deadline(), but awaited in the calling
// coroutine itself, with no coroutine spawned for it: `thread_signal` is the
// signal the caller's coroutine thread was spawned with, and the deadline
// cancels `op` by emitting it. When the deadline came first the thread's
// cancellation state is reset before this returns none. Only for a caller
// whose thread nothing else cancels through that signal in the meantime but
// a party that checks for itself afterwards (the HTTP/1.1 client watch).
// With `hold`, a deadline that comes once `op` has held it is ignored.
template <typename T>
boost::asio::awaitable<std::optional<detail::RaceValue<T>>> race_deadline_in_place(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::duration d,
    std::shared_ptr<boost::asio::cancellation_signal> thread_signal, std::shared_ptr<DeadlineHold> hold = {}) {
  namespace asio = boost::asio;
  struct State {
    bool fired = false;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  Timer timer(co_await asio::this_coro::executor, d);
  timer.async_wait([state, signal = std::move(thread_signal), hold = std::move(hold)](boost::system::error_code ec) {
    if (ec || state->done) return;
    if (hold && !hold->fire()) return;
    state->fired = true;
    signal->emit(asio::cancellation_type::terminal);
  });
  std::optional<detail::RaceValue<T>> out;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace();
    } else {
      T value = co_await std::move(op);
      out.emplace(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->done = true;
  if (!state->fired) {
    timer.cancel();
    if (error) std::rethrow_exception(error);
    co_return out;
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_return std::nullopt;
}

}  // namespace zelph
