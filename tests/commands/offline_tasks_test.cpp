#include "commands/offline_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zelph {
namespace {

namespace asio = boost::asio;

// How many tasks hold a permit at once, and the most that ever did.
struct PoolGauge {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> over_limit{0};
};

// Holds its permit across a few turns of the io_context, so tasks overlap.
asio::awaitable<int> gauged_task(WorkPermit permit, std::shared_ptr<PoolGauge> gauge, int limit, int id) {
  WorkPermit held = std::move(permit);
  const int n = gauge->now.fetch_add(1) + 1;
  if (n > limit) gauge->over_limit.fetch_add(1);
  int peak = gauge->peak.load();
  while (n > peak && !gauge->peak.compare_exchange_weak(peak, n)) {
  }
  for (int turn = 0; turn < 3; ++turn) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  gauge->now.fetch_sub(1);
  co_return id;
}

// One command that takes a permit per task, as label and warm do; the
// results in start order.
asio::awaitable<std::vector<int>> start_gauged(WorkPermits& permits, std::shared_ptr<PoolGauge> gauge, int limit,
                                               int first, int tasks) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<WorkHandle<int>> handles;
  for (int i = 0; i < tasks; ++i) {
    WorkPermit permit = co_await permits.acquire();
    handles.push_back(spawn_work(ex, gauged_task(std::move(permit), gauge, limit, first + i)));
  }
  std::vector<int> ids;
  for (WorkHandle<int>& handle : handles) ids.push_back((co_await handle.join()).value_or(-1));
  co_return ids;
}

// Runs `acquirers` commands at once over one pool of `limit` permits on four
// threads; every task must end (a lost wake-up hangs) and none may run over
// the limit.
void run_pool(size_t limit, int acquirers, int tasks_each) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ioc] { ioc.run(); });

  WorkPermits permits(ioc.get_executor(), limit);
  auto gauge = std::make_shared<PoolGauge>();
  std::vector<std::future<std::vector<int>>> done;
  for (int a = 0; a < acquirers; ++a) {
    done.push_back(asio::co_spawn(asio::make_strand(ioc),
                                  start_gauged(permits, gauge, static_cast<int>(limit), a * tasks_each, tasks_each),
                                  asio::use_future));
  }
  bool all_ended = true;
  for (int a = 0; a < acquirers; ++a) {
    // A generous "did not hang" bound, not a timing.
    if (done[a].wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      all_ended = false;
      break;
    }
    std::vector<int> ids = done[a].get();
    std::vector<int> expected;
    for (int i = 0; i < tasks_each; ++i) expected.push_back(a * tasks_each + i);
    EXPECT_EQ(ids, expected);
  }
  if (!all_ended) ioc.stop();
  guard.reset();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(all_ended) << "an acquire waited for a permit that had come back";
  EXPECT_EQ(gauge->over_limit.load(), 0) << "peak " << gauge->peak.load() << " over " << limit;
  EXPECT_GE(gauge->peak.load(), 1);
  EXPECT_EQ(gauge->now.load(), 0);
}

TEST(OfflineTasks, PermitsBoundTheTasksAndWakeEveryWaiter) {
  struct Case {
    size_t limit;
    int acquirers;
    int tasks_each;
  };
  const Case cases[] = {
      {1, 1, 200},  // every task waits for the one before
      {3, 1, 300},
      {1, 4, 100},  // waiters racing for one permit
      {2, 6, 100},
      {64, 2, 50},  // never full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", acquirers " << c.acquirers);
    run_pool(c.limit, c.acquirers, c.tasks_each);
  }
}

TEST(OfflineTasks, PermitGivenBackOnceAndOutlivesThePool) {
  asio::io_context ioc;
  WorkPermit kept;
  {
    WorkPermits permits(ioc.get_executor(), 1);
    auto take = [&permits]() -> asio::awaitable<WorkPermit> { co_return co_await permits.acquire(); };
    std::future<WorkPermit> first = asio::co_spawn(ioc, take(), asio::use_future);
    ioc.run();
    kept = first.get();
    // Moved from: nothing to give back twice.
    WorkPermit moved = std::move(kept);
    kept.release();
    std::future<WorkPermit> second = asio::co_spawn(ioc, take(), asio::use_future);
    ioc.restart();
    ioc.poll();
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    moved.release();
    ioc.restart();
    ioc.run();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    kept = second.get();
  }
  // The pool is gone; its last permit still goes back safely.
  kept.release();
}

}  // namespace
}  // namespace zelph
