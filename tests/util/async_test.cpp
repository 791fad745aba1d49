#include "util/async.hpp"
#include "util/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelph {
namespace {

// Runs `ctx` on `n` threads until it runs out of work.
void run_on_threads(asio::io_context& ctx, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
}

TEST(RunBlocking, RunsOffTheCallerAndResumesOnItsExecutor) {
  asio::io_context ctx;
  std::thread::id caller, worker, resumed;
  auto fut = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<int> {
        caller = std::this_thread::get_id();
        auto work = [&] {
          worker = std::this_thread::get_id();
          return 41;
        };
        int v = co_await run_blocking(work);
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
      ctx,
      []() -> asio::awaitable<int> {
        auto fail = []() -> int { throw std::runtime_error("x"); };
        co_return co_await run_blocking(fail);
      },
      asio::use_future);
  ctx.run();
  EXPECT_THROW(fut.get(), std::runtime_error);
}

TEST(RunBlocking, CapturedTextsAndVoidResults) {
  asio::io_context ctx;
  std::string seen;
  auto fut = asio::co_spawn(
      ctx,
      [&seen]() -> asio::awaitable<size_t> {
        std::string path = "a/path/long/enough/to/live/on/the/heap/zelphgw.yaml";
        std::string name = "short";
        auto measure = [path, name] { return path.size() + name.size(); };
        auto keep = [path, &seen] { seen = path; };
        size_t n = co_await run_blocking(measure);
        co_await run_blocking(keep);
        co_return n;
      },
      asio::use_future);
  ctx.run();
  EXPECT_EQ(fut.get(), seen.size() + 5);
  EXPECT_EQ(seen, "a/path/long/enough/to/live/on/the/heap/zelphgw.yaml");
}

// Whether run_blocking accepts an argument of type F (F& an lvalue, F or
// F&& an rvalue).
template <typename F>
concept AcceptedByRunBlocking = requires(F&& f) { run_blocking(std::forward<F>(f)); };

TEST(RunBlocking, TakesOnlyNamedCallables) {
  auto f = [] { return 1; };
  using L = decltype(f);
  static_assert(AcceptedByRunBlocking<L&>);
  static_assert(AcceptedByRunBlocking<const L&>);
  static_assert(!AcceptedByRunBlocking<L>);
  static_assert(!AcceptedByRunBlocking<L&&>);
  static_assert(!AcceptedByRunBlocking<int (*&&)()>);
}

// A blocking step that holds a resource and waits until the test lets it
// finish; what it holds is released by the step itself, on the pool.
struct HeldStep {
  std::atomic<bool> started{false};
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
  std::atomic<int> held{0};  // what the step owns
};

// The caller stops waiting when its time-out fires, while the step cannot
// end yet; the step runs on to its end and releases what it held.
TEST(RunBlockingDetachable, ACancelledCallerStopsWaitingAndTheStepStillCompletes) {
  asio::io_context ctx(2);
  auto step_state = std::make_shared<HeldStep>();
  auto fut = asio::co_spawn(
      asio::make_strand(ctx),
      [step_state]() -> asio::awaitable<int> {
        auto body = [step_state]() -> asio::awaitable<std::string> {
          struct Holding {
            std::shared_ptr<HeldStep> s;
            explicit Holding(std::shared_ptr<HeldStep> p) : s(std::move(p)) { ++s->held; }
            ~Holding() { --s->held; }
          };
          auto step = [hold = std::make_shared<Holding>(step_state), text = std::string(64, 'x')] {
            hold->s->started = true;
            while (!hold->s->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hold->s->finished = true;
            return text;
          };
          co_return co_await run_blocking_detachable(step);
        };
        auto outcome = co_await race_deadline(body(), std::chrono::milliseconds(30));
        co_return outcome ? 0 : 1;
      },
      asio::use_future);
  std::thread runner([&ctx] { ctx.run(); });
  // The time-out answers although the step is still blocked.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1);
  // On a loaded machine the pool may take the step only after the caller's
  // time-out: it was handed over, so it starts, and it cannot finish.
  for (int i = 0; i < 20000 && !step_state->started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(step_state->started);
  EXPECT_FALSE(step_state->finished);
  EXPECT_EQ(step_state->held, 1);
  step_state->open = true;
  // The io_context keeps working until the step has ended.
  runner.join();
  EXPECT_TRUE(step_state->finished);
  EXPECT_EQ(step_state->held, 0);
}

TEST(RunBlockingDetachable, AWaitingCallerGetsTheResultOrTheException) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(
      asio::make_strand(ctx),
      []() -> asio::awaitable<std::string> {
        std::string long_text(100, 'a');
        auto join = [long_text] { return long_text + "!"; };
        auto fail = []() -> int { throw std::runtime_error("x"); };
        std::string got = co_await run_blocking_detachable(join);
        try {
          co_await run_blocking_detachable(fail);
          got += " no exception";
        } catch (const std::runtime_error&) {
          got += " caught";
        }
        // The race is lost by the timer: the result arrives as usual.
        auto quick = [] { return 7; };
        auto body = [&quick]() -> asio::awaitable<int> { co_return co_await run_blocking_detachable(quick); };
        auto outcome = co_await race_deadline(body(), std::chrono::seconds(30));
        if (outcome) got += " " + std::to_string(*outcome);
        co_return got;
      },
      asio::use_future);
  ctx.run();
  EXPECT_EQ(fut.get(), std::string(100, 'a') + "! caught 7");
}

TEST(TaskTracker, WaitIdleEndsWhenTheLastTokenGoesOrAtTheLimit) {
  asio::io_context ctx;
  TaskTracker tracker;
  std::optional<TaskTracker::Token> token = tracker.start();
  TaskTracker::Token second = tracker.start();
  EXPECT_EQ(tracker.running(), 2u);
  second = TaskTracker::Token();
  EXPECT_EQ(tracker.running(), 1u);
  auto limited = asio::co_spawn(ctx, wait_idle(tracker, std::chrono::milliseconds(20)), asio::use_future);
  ctx.run();
  EXPECT_FALSE(limited.get());
  ctx.restart();
  auto idle = asio::co_spawn(ctx, wait_idle(tracker, std::chrono::seconds(20)), asio::use_future);
  std::thread ender([&token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.reset();
  });
  ctx.run();
  ender.join();
  EXPECT_TRUE(idle.get());
  EXPECT_EQ(tracker.running(), 0u);
}

// Many request coroutines, each on its own strand of a multi-threaded
// io_context, hand work to the pool at once: each resumes on its own strand
// with its own result, and the permits of a shared semaphore are never held
// by more coroutines than it has.
TEST(AsyncOnSeveralThreads, StrandsResumeOnTheirStrandAndPermitsStayBounded) {
  asio::io_context ctx(4);
  constexpr int kCoroutines = 64;
  constexpr size_t kPermits = 3;
  Semaphore sem(kPermits);
  std::atomic<int> holders{0};
  std::atomic<int> most_holders{0};
  std::atomic<int> refused{0};
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kCoroutines; ++i) {
    auto strand = asio::make_strand(ctx);
    done.push_back(asio::co_spawn(
        strand,
        [&, i, strand]() -> asio::awaitable<bool> {
          bool ok = true;
          for (int round = 0; round < 20; ++round) {
            std::optional<Permit> permit = sem.try_acquire();
            if (permit) {
              int now = holders.fetch_add(1) + 1;
              int seen = most_holders.load();
              while (now > seen && !most_holders.compare_exchange_weak(seen, now)) {
              }
            } else {
              refused.fetch_add(1);
            }
            std::string label = "request-" + std::to_string(i) + "-" + std::to_string(round);
            auto work = [label] { return label + "!"; };
            std::string got = co_await run_blocking(work);
            ok = ok && got == "request-" + std::to_string(i) + "-" + std::to_string(round) + "!";
            ok = ok && strand.running_in_this_thread();
            if (permit) {
              holders.fetch_sub(1);
              permit.reset();
            }
          }
          co_return ok;
        },
        asio::use_future));
  }
  run_on_threads(ctx, 4);
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_LE(most_holders.load(), static_cast<int>(kPermits));
  EXPECT_GE(most_holders.load(), 1);
  EXPECT_EQ(sem.available(), kPermits);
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
