#include "util/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace zelph {
namespace {

TEST(RunBlocking, RunsOffTheCallerAndResumesOnItsExecutor) {
  asio::io_context ctx;
  std::thread::id caller, worker, resumed;
  auto fut = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<int> {
        caller = std::this_thread::get_id();
        int v = co_await run_blocking([&] {
          worker = std::this_thread::get_id();
          return 41;
        });
        resumed = std::this_thread::get_id();
        co_return v + 1;
      },
      asio::use_future);
  ctx.run();
  EXPECT_EQ(fut.get(), 42);
  EXPECT_NE(caller, worker);
  EXPECT_EQ(caller, resumed);
}

TEST(RunBlocking, ExceptionsReachTheCaller) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(
      ctx, []() -> asio::awaitable<int> { co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); }); },
      asio::use_future);
  ctx.run();
  EXPECT_THROW(fut.get(), std::runtime_error);
}

TEST(SemaphoreTest, PermitsReleaseThemselves) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  {
    Permit moved = std::move(*a);
    EXPECT_FALSE(a->held());
    EXPECT_TRUE(moved.held());
  }
  EXPECT_EQ(sem.available(), 1u);
  b.reset();
  EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace zelph

namespace zelph {
namespace {

TEST(RunBlocking, CapturedTextsAndVoidResults) {
  asio::io_context ctx;
  std::string seen;
  auto fut = asio::co_spawn(
      ctx,
      [&seen]() -> asio::awaitable<size_t> {
        std::string path = "a/path/long/enough/to/live/on/the/heap/zelphgw.yaml";
        // Callables are named before the co_await: g++ 12 frees capturing
        // lambdas (and braced temporaries) written inside the expression twice.
        auto measure = [path] { return path.size(); };
        auto keep = [path, &seen] { seen = path; };
        size_t n = co_await run_blocking(std::move(measure));
        co_await run_blocking(std::move(keep));
        co_return n;
      },
      asio::use_future);
  ctx.run();
  EXPECT_EQ(fut.get(), seen.size());
  EXPECT_EQ(seen, "a/path/long/enough/to/live/on/the/heap/zelphgw.yaml");
}

}  // namespace
}  // namespace zelph
