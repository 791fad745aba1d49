// One run of a blocking job at a time, shared by every caller that comes
// while it runs (a reload that eight clients ask for at once is done once,
// not eight times side by side). Callable from any Asio worker; waiting
// callers hold no thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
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
  // is rethrown), unless a run is under way: then waits for that run and
  // returns a copy of its result (or rethrows its exception) without running
  // `job`. A caller that is cancelled (a request time-out) resumes at once
  // with operation_aborted; the run goes on to its end for the others. So, as
  // for run_blocking_detachable, `job` must own what it touches, and this
  // object must outlive every run (let `job` hold its owner). A waiting
  // caller keeps its executor's io_context from running out of work until
  // the run ends.
  template <typename F>
  asio::awaitable<T> run(F& job) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Flight> joined;
    std::shared_ptr<Flight> led;
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lk(mu_);
      if (current_) {
        joined = current_;
        channel = std::make_shared<Channel>(ex, 1);
        joined->waiters.push_back(Waiter{channel, ex, asio::make_work_guard(ex)});
      } else {
        led = current_ = std::make_shared<Flight>();
      }
    }
    if (joined) co_return co_await wait(std::move(joined), std::move(channel));

    auto body = [this, flight = std::move(led), fn = std::move(job)]() mutable -> T {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      std::list<Waiter> waiters;
      {
        std::lock_guard lk(mu_);
        flight->value = value;
        flight->error = error;
        waiters.swap(flight->waiters);
        if (current_ == flight) current_.reset();
      }
      // Each waiter is woken on its own executor; its work guard goes with
      // the wake-up and dies there.
      for (Waiter& w : waiters) {
        detail::post_back(w.ex, [channel = std::move(w.channel), work = std::move(w.work)]() mutable {
          channel->try_send(boost::system::error_code{});
          work.reset();
        });
      }
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    };
    co_return co_await run_blocking_detachable(body);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    std::shared_ptr<Channel> channel;
    asio::any_io_executor ex;
    asio::executor_work_guard<asio::any_io_executor> work;
  };
  struct Flight {
    // Written once, under mu_, before any waiter is woken.
    std::optional<T> value;
    std::exception_ptr error;
    std::list<Waiter> waiters;  // guarded by mu_
  };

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
};

}  // namespace zelph
