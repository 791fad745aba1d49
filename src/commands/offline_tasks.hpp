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
using PermitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace detail

// One permit of a WorkPermits; given back when destroyed. Movable only.
class WorkPermit {
 public:
  WorkPermit() = default;
  explicit WorkPermit(std::shared_ptr<detail::PermitChannel> slots) : slots_(std::move(slots)) {}
  WorkPermit(WorkPermit&&) noexcept = default;
  WorkPermit& operator=(WorkPermit&& o) noexcept {
    if (this != &o) {
      release();
      slots_ = std::move(o.slots_);
    }
    return *this;
  }
  ~WorkPermit() { release(); }
  void release() {
    if (auto s = std::exchange(slots_, nullptr)) s->try_receive([](boost::system::error_code) {});
  }

 private:
  std::shared_ptr<detail::PermitChannel> slots_;
};

// A counting semaphore whose acquire waits: each permit held is one message
// in a channel of `permits` places, so a full channel makes the next
// acquire wait until a holder gives its place back.
class WorkPermits {
 public:
  WorkPermits(boost::asio::any_io_executor ex, size_t permits)
      : slots_(std::make_shared<detail::PermitChannel>(ex, permits)) {}

  // Waits until a permit is free and takes it.
  boost::asio::awaitable<WorkPermit> acquire() {
    co_await slots_->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return WorkPermit(slots_);
  }

 private:
  std::shared_ptr<detail::PermitChannel> slots_;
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

// A spawned coroutine's result must be default-constructible.
template <typename T>
boost::asio::awaitable<std::optional<T>> wrap_work(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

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
  boost::asio::co_spawn(strand, wrap_work(std::move(task)),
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
