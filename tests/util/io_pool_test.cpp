#include "util/io_pool.hpp"
#include "util/timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Work posted from outside reaches every pool thread, whether it is still
// polling right after earlier work or already asleep; timers fire; and an
// idle pool goes to sleep instead of polling on.
TEST(IoPool, RunsPostedWorkAndTimersAndSleepsWhenIdle) {
  IoPool pool(3);
  pool.start();
  auto executors = pool.executors();
  ASSERT_EQ(executors.size(), 3u);

  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < executors.size(); ++i) {
      std::promise<std::optional<size_t>> ran;
      asio::post(executors[i], [&] { ran.set_value(pool.current_index()); });
      auto fut = ran.get_future();
      ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "round " << round << " thread " << i;
      EXPECT_EQ(fut.get(), std::optional<size_t>(i));

      std::promise<void> fired;
      auto timer = std::make_shared<Timer>(executors[i], 5ms);
      timer->async_wait([&, timer](auto) { fired.set_value(); });
      ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    }
    std::this_thread::sleep_for(20ms);  // every thread is asleep by now
  }
  EXPECT_FALSE(pool.current_index().has_value());

  // Three threads polling without end would use most of this window's time.
  const double before = process_cpu_ms();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process_cpu_ms() - before, 60.0) << "an idle pool kept its threads busy";
}

// Stopping returns while the threads still have work queued, and the work is
// dropped, not run to the end.
// The shards count the cores the process may run on, not those online.
TEST(IoPool, CountsTheCoresTheAffinityAllows) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned pinned = usable_cores();
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(IoPool, StopsWhileBusy) {
  auto pool = std::make_unique<IoPool>(2);
  pool->start();
  std::atomic<int> runs{0};
  struct Repost {
    std::atomic<int>* runs;
    asio::any_io_executor ex;
    void operator()() const {
      ++*runs;
      asio::post(ex, *this);
    }
  };
  for (auto& ex : pool->executors()) asio::post(ex, Repost{&runs, ex});
  while (runs.load() < 1000) std::this_thread::yield();
  pool->stop_and_join();
  const int after = runs.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.load(), after);
}

}  // namespace
}  // namespace zelph
