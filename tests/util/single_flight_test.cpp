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

// A job whose run reads `state` when it starts and ends when the test lets
// it (each run has its own gate): the shape of a reload that reads a file
// and then takes its time.
struct GatedJobs {
  static constexpr int kRuns = 4;
  std::atomic<int> state{1};
  std::atomic<int> runs{0};
  std::promise<void> started[kRuns];
  std::promise<void> release[kRuns];
  std::shared_future<void> released[kRuns];
  GatedJobs() {
    for (int i = 0; i < kRuns; ++i) released[i] = release[i].get_future().share();
  }
  // The run's number times 100 plus the state it read.
  int operator()() {
    const int n = runs++;
    const int seen = state.load();
    started[n].set_value();
    released[n].wait();
    return (n + 1) * 100 + seen;
  }
  bool wait_started(int n) { return started[n].get_future().wait_for(30s) == std::future_status::ready; }
};

// A caller that comes while a run is under way is not handed that run's
// result, which was read before the caller changed the state: it waits for
// the run to end and then shares one new run with every other latecomer. A
// latecomer that gives up is told so at once and the others still get the
// new run's result; the next caller after that starts a run of its own.
TEST(SingleFlight, LatecomersShareOneNewRunAfterTheRunUnderWay) {
  asio::io_context ctx;
  SingleFlight<int> flight;
  GatedJobs jobs;
  auto call = [&]() -> asio::awaitable<int> {
    auto job = [&jobs] { return jobs(); };
    co_return co_await flight.run(job);
  };

  std::vector<std::future<int>> first;
  first.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  ctx.poll();
  ASSERT_TRUE(jobs.wait_started(0));
  jobs.state = 2;  // the models file is replaced while the first run reads on

  std::vector<std::future<int>> late;
  for (int i = 0; i < 6; ++i) late.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  asio::cancellation_signal give_up;
  std::vector<std::future<int>> cancelled;
  cancelled.push_back(
      asio::co_spawn(ctx, call(), asio::bind_cancellation_slot(give_up.slot(), asio::use_future)));
  ctx.poll();  // every latecomer has joined and waits
  give_up.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(drive(ctx, cancelled));
  EXPECT_THROW(cancelled[0].get(), boost::system::system_error);

  jobs.release[0].set_value();
  ASSERT_TRUE(drive(ctx, first));
  EXPECT_EQ(first[0].get(), 101);
  ASSERT_TRUE(jobs.wait_started(1));  // the latecomers' run starts at once
  jobs.release[1].set_value();
  ASSERT_TRUE(drive(ctx, late));
  for (auto& f : late) EXPECT_EQ(f.get(), 202);
  EXPECT_EQ(jobs.runs.load(), 2);

  jobs.release[2].set_value();
  std::vector<std::future<int>> again;
  again.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  ASSERT_TRUE(drive(ctx, again));
  EXPECT_EQ(again[0].get(), 302);
}

// The run that every latecomer gave up on before it began is not run: the
// next caller's run is the second.
TEST(SingleFlight, ANextRunNobodyWaitsForIsDropped) {
  asio::io_context ctx;
  SingleFlight<int> flight;
  GatedJobs jobs;
  auto call = [&]() -> asio::awaitable<int> {
    auto job = [&jobs] { return jobs(); };
    co_return co_await flight.run(job);
  };
  std::vector<std::future<int>> first;
  first.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  ctx.poll();
  ASSERT_TRUE(jobs.wait_started(0));
  asio::cancellation_signal give_up;
  std::vector<std::future<int>> cancelled;
  cancelled.push_back(
      asio::co_spawn(ctx, call(), asio::bind_cancellation_slot(give_up.slot(), asio::use_future)));
  ctx.poll();
  give_up.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(drive(ctx, cancelled));
  EXPECT_THROW(cancelled[0].get(), boost::system::system_error);

  jobs.release[0].set_value();
  jobs.release[1].set_value();
  ASSERT_TRUE(drive(ctx, first));
  EXPECT_EQ(first[0].get(), 101);
  std::vector<std::future<int>> again;
  again.push_back(asio::co_spawn(ctx, call(), asio::use_future));
  ASSERT_TRUE(drive(ctx, again));
  EXPECT_EQ(again[0].get(), 201);
}

// A run that throws gives its exception to every caller that shared it:
// the first caller's run and the latecomers' run both fail.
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
