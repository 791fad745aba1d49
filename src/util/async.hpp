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

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/error.hpp"
#include "util/semaphore.hpp"

namespace zelph {

namespace asio = boost::asio;

// The pool for blocking work (SQLite, file I/O, flushes). Created on first
// use with a few threads; lives for the whole process.
asio::thread_pool& blocking_pool();

// g++ 12 miscompiles braced temporaries and capturing lambdas written inside
// a co_await expression (they are destroyed twice). In coroutines, bind such
// values to a named local first and co_await with std::move(local). The
// g++ AddressSanitizer test build catches slips.
//
// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result. Exceptions thrown by `f` propagate to the caller. `f` is
// moved to the pool thread and destroyed there after it ran.
//
// `f` is taken by reference and moved from inside: g++ 12 copies by-value
// coroutine parameters bytewise in some cases, which breaks types that point
// into themselves (a short std::string captured by a lambda).
template <typename F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>>> run_blocking(F&& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn>;
  using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
  // Nothing that tracks work on the caller's io_context is left on the pool
  // thread once the result is posted back: the caller may complete, stop and
  // destroy its io_context right after that. The work guard travels with the
  // result and dies on the caller's side; the callable dies before the post.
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
      asio::post(ex, [handler = std::move(handler), ep, value = std::move(value), work = std::move(work)]() mutable {
        work.reset();
        std::move(handler)(ep, std::move(value));
      });
    });
  };
  std::optional<Value> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
          initiation, asio::use_awaitable, Fn(std::forward<F>(f)));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace zelph
