#include "util/single_flight.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

namespace zelph {
namespace {

using namespace std::chrono_literals;

// Runs `ctx` until every future is ready; false when that takes longer than
// a generous bound (the test would otherwise hang).
template <typename T>
bool drive(asio::io_context& ctx, std::vector<std::future<T>>& futures) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (auto& f : futures) {
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      ctx.restart();
      ctx.run_one_for(10ms);
    }
  }
  return true;
}

// Callers that come while a run is under way share it: the job runs once for
// all of them, a caller that gives up is told so at once and the others still
// get the result; the next caller after the run starts a new one.
TEST(SingleFlight, CallersDuringARunShareIt) {
  asio::io_context ctx;
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto call = [&]() -> asio::awaitable<int> {
    auto job = [&runs, released] {
      const int n = ++runs;
      released.wait();
      return n * 10;
    };
    co_return co_await flight.run(job);
  };

  std::vector<std::future<int>> futures;
  for (int i = 0; i < 7; ++i) futures.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  asio::cancellation_signal give_up;
  std::vector<std::future<int>> cancelled;
  cancelled.push_back(
      asio::co_spawn(ctx, call(), asio::bind_cancellation_slot(give_up.slot(), asio::use_future)));
  ctx.poll();  // every caller has started and waits

  give_up.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(drive(ctx, cancelled));
  EXPECT_THROW(cancelled[0].get(), boost::system::system_error);

  release.set_value();
  ASSERT_TRUE(drive(ctx, futures));
  for (auto& f : futures) EXPECT_EQ(f.get(), 10);
  EXPECT_EQ(runs.load(), 1);

  std::vector<std::future<int>> again;
  again.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  ASSERT_TRUE(drive(ctx, again));
  EXPECT_EQ(again[0].get(), 20);
  EXPECT_EQ(runs.load(), 2);
}

// A run that throws gives its exception to every caller that shared it.
TEST(SingleFlight, AFailedRunFailsEveryoneWhoSharedIt) {
  asio::io_context ctx;
  SingleFlight<int> flight;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto call = [&]() -> asio::awaitable<int> {
    auto job = [released]() -> int {
      released.wait();
      throw std::runtime_error("no");
    };
    co_return co_await flight.run(job);
  };
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  ctx.poll();
  release.set_value();
  ASSERT_TRUE(drive(ctx, futures));
  for (auto& f : futures) EXPECT_THROW(f.get(), std::runtime_error);
}

}  // namespace
}  // namespace zelph
