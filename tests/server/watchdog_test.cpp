#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <vector>

#include "server/exchange.hpp"
#include "support/run_awaitable.hpp"
#include "util/race.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = GatewayClock;

// One deadline as a connection keeps it: the check acts once it has passed
// (recording when) and reports it while it has not.
struct OneDeadline {
  Clock::time_point deadline = Clock::time_point::max();
  std::vector<Clock::time_point> acted;
  int checks = 0;

  Clock::time_point check(Clock::time_point now) {
    ++checks;
    if (deadline == Clock::time_point::max()) return deadline;
    if (now < deadline) return deadline;
    acted.push_back(now);
    deadline = Clock::time_point::max();
    return deadline;
  }
};

// Runs the watchdog beside `script` until the script ends; the watchdog is
// cancelled then, as a connection's watchdog is when its codec ends.
template <typename Script>
void run_with(asio::io_context& ioc, Watchdog& dog, OneDeadline& d, Script script) {
  auto both = [&]() -> asio::awaitable<void> {
    co_await race(script(), dog.run([&d](Clock::time_point now) { return d.check(now); }));
  };
  test::run(ioc, both());
}

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  Timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Watchdog, AnEarlierDeadlineWakesItAndALaterOneIsTakenAtTheOldOne) {
  asio::io_context ioc;
  Watchdog dog(ioc.get_executor());
  OneDeadline d;
  Clock::time_point moved_to;
  run_with(ioc, dog, d, [&]() -> asio::awaitable<void> {
    co_await pause(1ms);  // the watchdog sleeps with no deadline
    // Earlier than what it sleeps until (none): it must wake for it.
    d.deadline = Clock::now() + 5ms;
    dog.wake_by(d.deadline);
    for (int i = 0; i < 2000 && d.acted.empty(); ++i) co_await pause(1ms);
    EXPECT_EQ(d.acted.size(), 1u) << "an earlier deadline did not wake the watchdog";

    // Set, then moved later without a wake: the first wake finds it not due.
    d.deadline = Clock::now() + 5ms;
    dog.wake_by(d.deadline);
    moved_to = d.deadline + 20ms;
    d.deadline = moved_to;
    for (int i = 0; i < 2000 && d.acted.size() < 2; ++i) co_await pause(1ms);
  });
  ASSERT_EQ(d.acted.size(), 2u);
  EXPECT_GE(d.acted[1], moved_to) << "acted on a deadline that had been moved later";
}

TEST(Watchdog, ALaterDeadlineLeavesTheTimerAlone) {
  asio::io_context ioc;
  Watchdog dog(ioc.get_executor());
  OneDeadline d;
  run_with(ioc, dog, d, [&]() -> asio::awaitable<void> {
    d.deadline = Clock::now() + 1h;
    dog.wake_by(d.deadline);
    co_await pause(5ms);
    const int checks = d.checks;
    // Later than the deadline it sleeps until: no wake, no check.
    dog.wake_by(d.deadline + 1h);
    co_await pause(5ms);
    EXPECT_EQ(d.checks, checks);
    EXPECT_TRUE(d.acted.empty());
  });
}

TEST(Watchdog, CancellingItEndsItAtOnce) {
  asio::io_context ioc;
  Watchdog dog(ioc.get_executor());
  OneDeadline d;
  d.deadline = Clock::now() + 1h;
  auto cut = [&]() -> asio::awaitable<bool> {
    auto outcome = co_await race(dog.run([&d](Clock::time_point now) { return d.check(now); }), pause(1ms));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(test::run(ioc, cut()));
  EXPECT_TRUE(d.acted.empty());
}

}  // namespace
}  // namespace zelph
