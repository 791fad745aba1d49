// Async helpers shared by every layer: the blocking pool and run_blocking,
// and a counting semaphore whose permits release themselves. Callable from
// any Asio worker; nothing here blocks a worker thread.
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

namespace zelph {

namespace asio = boost::asio;

// The pool for blocking work (SQLite, file I/O, flushes). Created on first
// use with a few threads; lives for the whole process.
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

class Semaphore;

// One permit of a Semaphore; released when destroyed. Movable, not copyable.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  bool held() const { return sem_ != nullptr; }
  void release();

 private:
  friend class Semaphore;
  explicit Permit(Semaphore* s) : sem_(s) {}
  Semaphore* sem_ = nullptr;
};

// A counting semaphore. The semaphore must outlive its permits.
class Semaphore {
 public:
  explicit Semaphore(size_t permits) : available_(permits), total_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit if one is free right now, otherwise none. Never waits.
  std::optional<Permit> try_acquire();
  size_t available() const;
  size_t total() const { return total_; }

 private:
  friend class Permit;
  void give_back();
  mutable std::mutex mu_;
  size_t available_;  // guarded by mu_
  const size_t total_;
};

}  // namespace zelph
