// Async helpers shared by every layer: the blocking pool and run_blocking,
// and a counting semaphore whose permits release themselves. Callable from
// any Asio worker; nothing here blocks a worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelph {

namespace asio = boost::asio;

// The pool for blocking work (SQLite, file I/O, flushes). Created on first
// use with a few threads; lives for the whole process.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result. Exceptions thrown by `f` propagate to the caller.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool(), [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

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
