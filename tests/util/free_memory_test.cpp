#include "util/free_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "util/async.hpp"

#include "support/driven_clock.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

// Runs what is due on `ioc` now. The reactor looks at a driven clock's
// timers after a real slice (1 ms), so give it a few. The process's time
// also moves on in real time, so each settle spends as little of the quiet
// period as it can.
void settle(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(5));
}

// A shard gives back once, kQuietPeriod after the last of a burst of large
// work: each one moves the give-back on, and one after it waits anew.
TEST(FreeMemory, AShardGivesBackOnceItHasBeenQuiet) {
  test::DrivenClock clock;
  boost::asio::io_context ioc;
  const uint64_t before = memory_give_backs();

  return_free_memory_when_quiet(ioc.get_executor());
  settle(ioc);
  // Past the first give-back's time, before the io_context has looked: a
  // second large request moves it on, a whole quiet period from now.
  clock.advance(kQuietPeriod + 1ms);
  return_free_memory_when_quiet(ioc.get_executor());
  settle(ioc);
  EXPECT_EQ(memory_give_backs(), before) << "given back before the shard was quiet";

  clock.advance(kQuietPeriod);
  settle(ioc);
  EXPECT_EQ(memory_give_backs(), before + 1);

  // Quiet again, then more large work: a give-back of its own.
  clock.advance(10 * kQuietPeriod);
  settle(ioc);
  EXPECT_EQ(memory_give_backs(), before + 1);
  return_free_memory_when_quiet(ioc.get_executor());
  clock.advance(kQuietPeriod + 1ms);
  settle(ioc);
  EXPECT_EQ(memory_give_backs(), before + 2);
}

// Shards wait apart; a shard whose io_context goes away with its give-back
// waiting starts a fresh wait with the next io_context.
TEST(FreeMemory, ShardsWaitApartAndAGoneShardLeavesNoWaitBehind) {
  test::DrivenClock clock;
  const uint64_t before = memory_give_backs();
  boost::asio::io_context a;
  {
    std::optional<boost::asio::io_context> gone;
    gone.emplace();
    return_free_memory_when_quiet(gone->get_executor());
    return_free_memory_when_quiet(a.get_executor());
    gone.reset();  // its waiting give-back is dropped unrun
  }
  clock.advance(kQuietPeriod + 1ms);
  settle(a);
  EXPECT_EQ(memory_give_backs(), before + 1);

  boost::asio::io_context next;
  return_free_memory_when_quiet(next.get_executor());
  clock.advance(kQuietPeriod + 1ms);
  settle(next);
  EXPECT_EQ(memory_give_backs(), before + 2);
}

// A pool thread owes a give-back from its last large work on, and gives back
// once that work has been quiet for kQuietPeriod: not before, and once.
TEST(FreeMemory, APoolThreadGivesBackOnceItsLargeWorkHasBeenQuiet) {
  test::DrivenClock clock;
  EXPECT_FALSE(give_back_due_here().has_value());
  note_large_work_here();
  clock.advance(kQuietPeriod / 2);
  note_large_work_here();  // more large work moves the give-back on
  const auto due = give_back_due_here();
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due, GatewayClock::now() + kQuietPeriod / 2);
  EXPECT_LE(*due, GatewayClock::now() + kQuietPeriod);

  // Half the period after the second: the first would be due, the second is not.
  clock.advance(kQuietPeriod / 2);
  give_back_when_quiet_here();
  EXPECT_TRUE(give_back_due_here().has_value()) << "given back before the thread was quiet";
  clock.advance(kQuietPeriod / 2 + 1ms);
  give_back_when_quiet_here();
  EXPECT_FALSE(give_back_due_here().has_value());
}

// A step placed on the blocking pool is large work there: the pool thread
// gives back on its own once it has been quiet, while it waits for work.
TEST(FreeMemory, TheBlockingPoolGivesBackAfterAPlacedStep) {
  test::DrivenClock clock;
  boost::asio::io_context ioc;
  const uint64_t before = memory_give_backs();
  auto step = [] { return 7; };
  int got = 0;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { got = co_await run_placed(true, step); }, boost::asio::detached);
  ioc.run();
  EXPECT_EQ(got, 7);
  clock.advance(kQuietPeriod + 1ms);
  // The waiting thread looks at the clock at least every kQuietPeriod.
  for (int i = 0; i < 1000 && memory_give_backs() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(memory_give_backs(), before);
}

// The mark: work of kLargeWorkBytes or more is large, less is not.
TEST(FreeMemory, OnlyLargeWorkIsMarked) {
  const uint64_t before = memory_give_backs();
  {
    FreeMemoryAfter small;
    small.note(kLargeWorkBytes - 1);
    EXPECT_FALSE(small.large());
  }
  EXPECT_EQ(memory_give_backs(), before);
  {
    FreeMemoryAfter large;
    large.note(10);
    large.note(kLargeWorkBytes);
    large.note(10);
    EXPECT_TRUE(large.large());
  }
  EXPECT_EQ(memory_give_backs(), before + 1);
}

}  // namespace
}  // namespace zelph
