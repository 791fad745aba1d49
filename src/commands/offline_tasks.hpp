// The work pool of the offline commands that run one task per input line
// (label's teacher, warm's replays): permits that bound how many tasks run
// at once, where taking one waits, and handles through which the command
// collects each task's result in start order. Thread-safe; the tasks run on
// strands of their own on the command's io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/race.hpp"
#include "util/semaphore.hpp"

namespace zelph {

// The most tasks an offline command lets run at once, whatever it is asked
// for: the pool's bookkeeping grows with the tasks running.
inline constexpr size_t kOfflineMaxConcurrency = size_t{1} << 20;

// The number of permits for a requested concurrency: at least 1, at most
// kOfflineMaxConcurrency.
inline size_t offline_permits(size_t requested) {
  return std::clamp<size_t>(requested, 1, kOfflineMaxConcurrency);
}

namespace detail {

// The permits of a WorkPermits: the count is util's Semaphore, and the
// channel only wakes a waiting acquire when a permit comes back. It holds at
// most one wake-up, so an acquire that takes a permit while more are free
// passes the wake-up on to the next waiter.
struct WorkPermitPool {
  WorkPermitPool(boost::asio::any_io_executor ex, size_t permits) : count(permits), returned(std::move(ex), 1) {}
  void wake_one() { returned.try_send(boost::system::error_code{}); }

  Semaphore count;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> returned;
};

}  // namespace detail

// One permit of a WorkPermits; given back when destroyed. Movable only. It
// keeps the pool alive, so a task may end after the command's WorkPermits.
class WorkPermit {
 public:
  WorkPermit() = default;
  WorkPermit(std::shared_ptr<detail::WorkPermitPool> pool, Permit permit)
      : pool_(std::move(pool)), permit_(std::move(permit)) {}
  WorkPermit(WorkPermit&&) noexcept = default;
  WorkPermit& operator=(WorkPermit&& o) noexcept {
    if (this != &o) {
      release();
      pool_ = std::move(o.pool_);
      permit_ = std::move(o.permit_);
    }
    return *this;
  }
  ~WorkPermit() { release(); }
  void release() {
    if (!permit_.held()) return;
    permit_.release();
    pool_->wake_one();
  }

 private:
  std::shared_ptr<detail::WorkPermitPool> pool_;  // declared first: outlives permit_
  Permit permit_;
};

// A counting semaphore whose acquire waits until a holder gives its permit
// back.
class WorkPermits {
 public:
  WorkPermits(boost::asio::any_io_executor ex, size_t permits)
      : pool_(std::make_shared<detail::WorkPermitPool>(std::move(ex), permits)) {}

  // Waits until a permit is free and takes it. A permit given back between
  // the failed try and the wait leaves its wake-up in the channel, so it is
  // never missed; a stale wake-up costs one more try.
  boost::asio::awaitable<WorkPermit> acquire() {
    while (true) {
      if (std::optional<Permit> permit = pool_->count.try_acquire()) {
        if (pool_->count.available() > 0) pool_->wake_one();
        co_return WorkPermit(pool_, std::move(*permit));
      }
      co_await pool_->returned.async_receive(boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::WorkPermitPool> pool_;
};

// The result of one spawned task, taken once.
template <typename T>
class WorkHandle {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  WorkHandle(std::shared_ptr<Channel> result, std::shared_ptr<boost::asio::cancellation_signal> signal,
             boost::asio::strand<boost::asio::any_io_executor> strand)
      : result_(std::move(result)), signal_(std::move(signal)), strand_(std::move(strand)) {}

  // Waits for the task to end: its result, or none when it ended with an
  // exception (a cancelled task included).
  boost::asio::awaitable<std::optional<T>> join() {
    co_return co_await result_->async_receive(boost::asio::use_awaitable);
  }
  // Asks the task to stop at its next wait. The signal is emitted on the
  // task's own strand, so it cannot race the task's own progress.
  void cancel() {
    boost::asio::post(strand_, [s = signal_] { s->emit(boost::asio::cancellation_type::all); });
  }

 private:
  std::shared_ptr<Channel> result_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

// The executor under `ex` when `ex` is a strand of an io_context (the
// command's own), so that tasks spawned from the command do not queue
// behind it; `ex` itself otherwise.
inline boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// Starts `task` at once on a strand of its own over `ex` (unstranded); its
// result (or none, when it throws) is kept for the handle.
template <typename T>
WorkHandle<T> spawn_work(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
  using Channel = typename WorkHandle<T>::Channel;
  auto result = std::make_shared<Channel>(ex, 1);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto strand = boost::asio::make_strand(unstranded(ex));
  // A spawned coroutine's result must be default-constructible: the task's
  // result is spawned wrapped in an optional, as a raced operation's is.
  boost::asio::co_spawn(strand, detail::race_wrap(std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            signal->slot(), [result, signal](std::exception_ptr e, std::optional<T> value) {
                              if (e) value.reset();
                              result->try_send(boost::system::error_code{}, std::move(value));
                            }));
  return WorkHandle<T>(std::move(result), std::move(signal), std::move(strand));
}

// For a command that ends early: cancels the tasks of `handles` from
// position `from` on and waits until each has ended, so none outlives the
// command (a task holds the Router, and the Router's clients may hold the
// task). Tasks wind down at their next wait; a blocking step they are in
// (a store write, at most its own time limit) ends first.
template <typename T>
boost::asio::awaitable<void> stop_work(std::vector<WorkHandle<T>>& handles, size_t from = 0) {
  for (size_t i = from; i < handles.size(); ++i) handles[i].cancel();
  for (size_t i = from; i < handles.size(); ++i) (void)co_await handles[i].join();
}

}  // namespace zelph
