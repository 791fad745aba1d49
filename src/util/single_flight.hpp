// One run of a blocking job at a time, shared by the callers that wait for
// the same state: a reload that eight clients ask for at once is done once,
// not eight times side by side, and no caller is handed a run that began
// before it asked (it might have read what the caller has since changed).
// Callable from any Asio worker; waiting callers hold no thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/async.hpp"

namespace zelph {

template <typename T>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `job` on the blocking pool and returns its result (its exception
  // is rethrown). When a run is under way, the caller does not take that
  // run's result: it waits for the run to end and then for the next one,
  // which starts at once and is shared by every caller that came during the
  // run before (the job of the first of them is the one run). A caller that
  // is cancelled (a request time-out) resumes at once with
  // operation_aborted; a run goes on to its end for the others, and a next
  // run that every caller gave up on before it started is not run.
  //
  // So, as for run_blocking_detachable, `job` must own what it touches and
  // be copyable; the job held for a run must keep this object alive (let it
  // hold its owner), and so must a caller while it waits. A waiting caller
  // keeps its executor's io_context from running out of work until its run
  // ends.
  template <typename F>
  asio::awaitable<T> run(F& job) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex, 1);
    std::shared_ptr<Flight> flight;
    bool start = false;
    {
      std::lock_guard lk(mu_);
      if (!current_) {
        flight = current_ = std::make_shared<Flight>();
        flight->job = std::move(job);
        start = true;
      } else {
        if (!next_) {
          next_ = std::make_shared<Flight>();
          next_->job = std::move(job);
        }
        flight = next_;
      }
      flight->waiters.push_back(Waiter{channel, ex, asio::make_work_guard(ex)});
    }
    if (start) {
      asio::post(blocking_pool(), [this, flight] { drive(flight); });
    }
    co_return co_await wait(std::move(flight), std::move(channel));
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    std::shared_ptr<Channel> channel;
    asio::any_io_executor ex;
    asio::executor_work_guard<asio::any_io_executor> work;
  };
  struct Flight {
    std::function<T()> job;  // taken by the run
    // Written once, under mu_, before any waiter is woken.
    std::optional<T> value;
    std::exception_ptr error;
    std::list<Waiter> waiters;  // guarded by mu_
  };

  // On a pool thread: runs `flight`, wakes its callers, and goes on with
  // the next run while callers wait for one.
  void drive(std::shared_ptr<Flight> flight) {
    while (flight) {
      // Holds this object's owner until the iteration ends; nothing below
      // touches `this` once the last run's job is gone.
      std::function<T()> job = std::move(flight->job);
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(job());
      } catch (...) {
        error = std::current_exception();
      }
      std::list<Waiter> waiters;
      std::shared_ptr<Flight> following;
      std::shared_ptr<Flight> abandoned;  // released outside the lock: its job may hold our owner
      {
        std::lock_guard lk(mu_);
        flight->value = std::move(value);
        flight->error = error;
        waiters.swap(flight->waiters);
        current_.reset();
        if (next_ && !next_->waiters.empty()) {
          following = current_ = std::move(next_);
        } else {
          abandoned = std::move(next_);
        }
        next_.reset();
      }
      // Each waiter is woken on its own executor; its work guard goes with
      // the wake-up and dies there.
      for (Waiter& w : waiters) {
        detail::post_back(w.ex, [channel = std::move(w.channel), work = std::move(w.work)]() mutable {
          channel->try_send(boost::system::error_code{});
          work.reset();
        });
      }
      waiters.clear();
      abandoned.reset();
      flight = std::move(following);
    }
  }

  asio::awaitable<T> wait(std::shared_ptr<Flight> flight, std::shared_ptr<Channel> channel) {
    auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Given up: the run must not wake (or keep alive) this executor.
      std::list<Waiter> gone;  // released outside the lock
      {
        std::lock_guard lk(mu_);
        auto it = std::find_if(flight->waiters.begin(), flight->waiters.end(),
                               [&](const Waiter& w) { return w.channel == channel; });
        if (it != flight->waiters.end()) gone.splice(gone.begin(), flight->waiters, it);
      }
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (flight->error) std::rethrow_exception(flight->error);
    co_return *flight->value;
  }

  std::mutex mu_;
  std::shared_ptr<Flight> current_;  // the run under way, if any; guarded by mu_
  std::shared_ptr<Flight> next_;     // the run its latecomers wait for; guarded by mu_
};

}  // namespace zelph
