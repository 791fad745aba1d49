// Async helpers shared by every layer: the blocking pool, run_blocking and
// its detachable form, and a counter of background tasks that shutdown waits
// for (the semaphore with self-releasing permits is util/semaphore.hpp,
// included here). Callable from any Asio worker; nothing here blocks a worker
// thread.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/error.hpp"
#include "util/free_memory.hpp"
#include "util/semaphore.hpp"
#include "util/task_tracker.hpp"

namespace zelph {

namespace asio = boost::asio;

// The pool for blocking work (SQLite, file I/O, flushes, and the steps the
// work estimate sends off the shards): an io_context a few threads of its
// own run. Created on first use; the process entry joins it once the command
// has ended and its io_context has stopped, before destroying that
// io_context. A pool thread gives its free memory back once it has had no
// large work for a while (util/free_memory.hpp).
asio::io_context& blocking_pool();
// Joins the pool if anything has created it; a process that never ran
// blocking work starts no threads for it here.
void join_blocking_pool();

namespace detail {

// Runs `fn` once (taking it by value, so it is destroyed here, on the pool
// thread, right after it ran) and keeps its result or its exception.
template <typename R, typename Value, typename Fn>
void invoke_into(Fn fn, std::optional<Value>& value, std::exception_ptr& ep) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      value.emplace();
    } else {
      value.emplace(fn());
    }
  } catch (...) {
    ep = std::current_exception();
  }
}

// Posts `fn` to `ex` from a pool thread and lets go of the executor only once
// the post has returned (see run_blocking: the wake-up of the post must end
// before the caller's io_context may be destroyed).
template <typename Executor, typename Fn>
void post_back(Executor ex, Fn fn) {
  auto posted = std::make_shared<std::atomic<bool>>(false);
  {
    auto target = std::move(ex);
    asio::post(target, [fn = std::move(fn), posted]() mutable {
      posted->wait(false);
      std::move(fn)();
    });
  }
  posted->store(true);
  posted->notify_one();
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result. Exceptions thrown by `f` propagate to the caller. `f` is
// moved to the pool thread (the caller's object is left moved-from) and
// destroyed there after it ran.
//
// `f` must be a named object that lives until the returned awaitable has
// started (co_await it at once): an rvalue argument does not compile (the
// deleted overload below). Built with g++ 12 and AddressSanitizer, a lambda
// that captured a short std::string by value and was written in place inside
// `co_await run_blocking(...)` made ASan report a free of an address inside
// the coroutine frame. Naming the callable first avoids that pattern.
template <typename F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>>> run_blocking(F& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn>;
  using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
  // The post back wakes the io_context after queueing the result, so the
  // caller could complete, see no work left and destroy its io_context while
  // that wake-up still runs on the pool thread. So the result waits, before
  // it resumes the caller, until the post has returned and the pool thread
  // has let go of its copy of the caller's executor (a strand owns state in
  // the io_context); the wait lasts only as long as that wake-up. The
  // caller's work guard travels with the result and dies on the caller's
  // side; the callable dies before the post.
  auto initiation = [](auto handler, Fn fn) {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(ex);
    asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), work = std::move(work),
                                 ex]() mutable {
      std::exception_ptr ep;
      std::optional<Value> value;
      detail::invoke_into<R>(std::move(fn), value, ep);
      detail::post_back(std::move(ex), [handler = std::move(handler), ep, value = std::move(value),
                                        work = std::move(work)]() mutable {
        work.reset();
        std::move(handler)(ep, std::move(value));
      });
    });
  };
  // A named local, not a temporary inside the co_await expression.
  Fn fn(std::move(f));
  std::optional<Value> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
          initiation, asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs `f` where the one rule of util/work_estimate.hpp placed its step: on
// the blocking pool (run_blocking, with its requirements) when `on_pool`,
// else here at once. A step placed on the pool is large work: the pool
// thread that ran it gives its memory back once it has had no more for a
// while.
template <typename F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>>> run_placed(bool on_pool, F& f) {
  using R = std::invoke_result_t<std::decay_t<F>>;
  if (on_pool) {
    auto large = [step = std::move(f)]() mutable -> R {
      struct Noted {
        ~Noted() { note_large_work_here(); }
      } noted;
      return step();
    };
    co_return co_await run_blocking(large);
  }
  co_return f();
}

// A callable written in place (or passed with std::move) is refused: name
// it in the coroutine first and pass the name.
template <typename F>
  requires(!std::is_lvalue_reference_v<F>)
void run_blocking(F&& f) = delete;


// As run_blocking, but the caller may stop waiting: when the calling
// coroutine is cancelled (a request time-out), it resumes at once with
// operation_aborted, while `f` runs on to its end on the pool and its result
// is dropped there. `f` is never abandoned half-way; it is destroyed on the
// pool thread after it ran, so it releases what it holds when it ends.
//
// So `f` must own everything it touches (shared_ptr handles, moved-in
// values): no reference to the caller's locals or frame. The caller's
// io_context is kept from running out of work until `f` has ended.
template <typename F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>>> run_blocking_detachable(F& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn>;
  using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
  auto initiation = [](auto handler, Fn fn) {
    using Handler = decltype(handler);
    using Executor = asio::associated_executor_t<Handler>;
    // Shared by the pool job and the cancellation handler; the one that
    // takes `handler` out completes the caller. Guarded by `mu`.
    struct Op {
      std::mutex mu;
      std::optional<Handler> handler;
      std::optional<Executor> ex;
      std::optional<asio::executor_work_guard<Executor>> work;
    };
    auto op = std::make_shared<Op>();
    Executor ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    op->work.emplace(asio::make_work_guard(ex));
    op->ex.emplace(ex);
    op->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      // Runs where the cancellation is emitted (the caller's executor);
      // completes the caller through a post, never inline.
      slot.assign([op](asio::cancellation_type_t) {
        std::optional<Handler> h;
        std::optional<Executor> target;
        {
          std::lock_guard lk(op->mu);
          if (!op->handler) return;
          h.emplace(std::move(*op->handler));
          op->handler.reset();
          target = op->ex;
        }
        asio::post(*target, [h = std::move(*h)]() mutable {
          asio::get_associated_cancellation_slot(h).clear();
          auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
          std::move(h)(aborted, std::optional<Value>());
        });
      });
    }
    asio::post(blocking_pool(), [op = std::move(op), fn = std::move(fn)]() mutable {
      std::exception_ptr ep;
      std::optional<Value> value;
      detail::invoke_into<R>(std::move(fn), value, ep);
      std::optional<Handler> h;
      std::optional<Executor> target;
      std::optional<asio::executor_work_guard<Executor>> work;
      {
        std::lock_guard lk(op->mu);
        if (op->handler) {
          h.emplace(std::move(*op->handler));
          op->handler.reset();
        }
        target = std::move(op->ex);
        op->ex.reset();
        if (op->work) work.emplace(std::move(*op->work));  // a guard is not assignable
        op->work.reset();
      }
      // The caller stopped waiting: the result is dropped here.
      if (!h) {
        value.reset();
        ep = nullptr;
      }
      // Nothing of the caller's executor stays on this thread: the handler,
      // the work guard and the executor all travel back.
      Executor back = std::move(*target);
      target.reset();
      detail::post_back(std::move(back), [h = std::move(h), ep, value = std::move(value), work = std::move(work),
                                          op = std::move(op)]() mutable {
        work.reset();
        if (!h) return;
        // The caller's cancellation slot still holds the handler above; it
        // is on this executor, so clearing it here cannot race an emit.
        asio::get_associated_cancellation_slot(*h).clear();
        std::move(*h)(ep, std::move(value));
      });
    });
  };
  Fn fn(std::move(f));
  std::optional<Value> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
          initiation, asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <typename F>
  requires(!std::is_lvalue_reference_v<F>)
void run_blocking_detachable(F&& f) = delete;

// Waits, on the caller's executor, until no task of `tracker` runs or
// `limit` has passed; true when none runs.
asio::awaitable<bool> wait_idle(const TaskTracker& tracker, std::chrono::milliseconds limit);

}  // namespace zelph
