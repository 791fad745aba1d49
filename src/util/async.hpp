// Async helpers shared by every layer: the blocking pool and run_blocking
// (the semaphore with self-releasing permits is util/semaphore.hpp, included
// here). Callable from any Asio worker; nothing here blocks a worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/error.hpp"
#include "util/semaphore.hpp"

namespace zelph {

namespace asio = boost::asio;

// The pool for blocking work (SQLite, file I/O, flushes). Created on first
// use with a few threads; the process entry joins it once the command has
// ended and its io_context has stopped, before destroying that io_context.
asio::thread_pool& blocking_pool();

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
      {
        Fn local = std::move(fn);
        try {
          if constexpr (std::is_void_v<R>) {
            local();
            value.emplace();
          } else {
            value.emplace(local());
          }
        } catch (...) {
          ep = std::current_exception();
        }
      }
      auto posted = std::make_shared<std::atomic<bool>>(false);
      {
        auto target = std::move(ex);
        asio::post(target, [handler = std::move(handler), ep, value = std::move(value), work = std::move(work),
                            posted]() mutable {
          posted->wait(false);
          work.reset();
          std::move(handler)(ep, std::move(value));
        });
      }
      posted->store(true);
      posted->notify_one();
    });
  };
  // A named local, not a temporary inside the co_await expression.
  Fn fn(std::move(f));
  std::optional<Value> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
          initiation, asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// A callable written in place (or passed with std::move) is refused: name
// it in the coroutine first and pass the name.
template <typename F>
  requires(!std::is_lvalue_reference_v<F>)
void run_blocking(F&& f) = delete;

}  // namespace zelph
