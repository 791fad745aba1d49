#include "util/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/run_awaitable.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a raced operation saw: whether it ended, and how.
struct RaceOpLog {
  bool ended = false;
  bool cancelled = false;
};

// Waits `d`, then answers `value`; notes its end however it ends.
asio::awaitable<std::string> race_op_after(std::chrono::milliseconds d, std::string value, RaceOpLog& log) {
  struct Ended {
    RaceOpLog& l;
    ~Ended() { l.ended = true; }
  } ended{log};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log.cancelled = true;
    // Like the HTTP client: a cancellation reported as a value.
    co_return "cancelled";
  }
  co_return value;
}

// A result that cannot be default-constructed takes the wrapped road.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

asio::awaitable<NoDefault> race_no_default(int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return NoDefault(v);
}

asio::awaitable<int> race_throws() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  throw std::runtime_error("op failed");
}

// An op bounded by a deadline: which ends first, and so whether a value comes.
struct DeadlineCase {
  const char* name;
  std::chrono::milliseconds op;
  std::chrono::milliseconds deadline;
  bool expect_value;
};
const DeadlineCase kDeadlineCases[] = {
    {"op first", 1ms, 30s, true},
    {"deadline first", 30s, 5ms, false},
    {"deadline already passed", 30s, 0ms, false},
};

TEST(RaceDeadline, TheFirstToEndDecidesAndTheLoserHasEnded) {
  for (const auto& c : kDeadlineCases) {
    asio::io_context ioc;
    RaceOpLog log;
    const auto started = std::chrono::steady_clock::now();
    auto got = test::run(ioc, race_deadline(race_op_after(c.op, "value", log), c.deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    EXPECT_TRUE(log.ended) << c.name;
    if (c.expect_value) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, "value") << c.name;
      EXPECT_FALSE(log.cancelled) << c.name;
    } else {
      // The op's "cancelled" answer is not taken for a result.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
      EXPECT_TRUE(log.cancelled) << c.name;
    }
  }
}

TEST(RaceDeadline, ExceptionsAndResultsWithoutADefault) {
  asio::io_context ioc;
  auto wrapped = test::run(ioc, race_deadline(race_no_default(7), 30s));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->value, 7);
  EXPECT_THROW(test::run(ioc, race_deadline(race_throws(), 30s)), std::runtime_error);
}

TEST(RaceDeadline, ACancelledCallerCancelsTheOpAndThrows) {
  asio::io_context ioc;
  RaceOpLog log;
  auto caller = [&]() -> asio::awaitable<bool> {
    try {
      co_await race_deadline(race_op_after(30s, "value", log), 30s);
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::operation_aborted;
    }
    co_return false;
  };
  // The outer race cancels the caller after 5 ms.
  auto outcome = test::run(ioc, race(caller(), sleep_for(5ms)));
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_TRUE(log.ended);
  EXPECT_TRUE(log.cancelled);
}

// A caller's timer bounds the op; its expiry hook runs in the timer's
// handler before the op is cancelled, and not at all when the op ends first.
TEST(RaceDeadline, TheExpiryHookRunsBeforeTheOpIsCancelledAndOnlyWhenTheTimerWins) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds op;
    bool expect_value;
  };
  const Case cases[] = {
      {"op first", 30s, 1ms, true},
      {"deadline first", 5ms, 30s, false},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    RaceOpLog log;
    int expiries = 0;
    bool op_ended_at_expiry = true;
    asio::steady_timer timer(ioc, c.deadline);
    auto got = test::run(ioc, race_deadline(race_op_after(c.op, "value", log), timer, [&] {
                           ++expiries;
                           op_ended_at_expiry = log.ended;
                         }));
    EXPECT_EQ(got.has_value(), c.expect_value) << c.name;
    EXPECT_EQ(expiries, c.expect_value ? 0 : 1) << c.name;
    if (!c.expect_value) {
      EXPECT_FALSE(op_ended_at_expiry) << c.name;
    }
    EXPECT_TRUE(log.ended) << c.name;
    // The timer's cancelled wait ends quietly afterwards.
    ioc.restart();
    ioc.run();
    EXPECT_EQ(expiries, c.expect_value ? 0 : 1) << c.name;
  }
}

// Run in a coroutine spawned with the signal it is given, as a connection's
// coroutine is: the deadline cancels the op through that signal, and the
// coroutine goes on afterwards with its cancellation state cleared.
TEST(RaceDeadlineInPlace, TheDeadlineCancelsThroughTheThreadsSignalAndClearsIt) {
  for (const auto& c : kDeadlineCases) {
    asio::io_context ioc;
    auto signal = std::make_shared<asio::cancellation_signal>();
    RaceOpLog log;
    std::optional<std::string> got;
    bool went_on = false;
    auto caller = [&]() -> asio::awaitable<void> {
      got = co_await race_deadline_in_place(race_op_after(c.op, "value", log), c.deadline, signal);
      // A cancelled state would make this wait throw at once.
      asio::steady_timer after(co_await asio::this_coro::executor, 1ms);
      co_await after.async_wait(asio::use_awaitable);
      went_on = true;
    };
    std::exception_ptr failure;
    asio::co_spawn(ioc, caller(), asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr e) {
                     failure = e;
                   }));
    ioc.run_for(10s);
    EXPECT_FALSE(failure) << c.name;
    EXPECT_TRUE(went_on) << c.name;
    EXPECT_TRUE(log.ended) << c.name;
    EXPECT_EQ(got.has_value(), c.expect_value) << c.name;
    EXPECT_EQ(log.cancelled, !c.expect_value) << c.name;
  }
}

TEST(RaceDeadline, ACallersTimerCanServeOneRaceAfterAnother) {
  asio::io_context ioc;
  asio::steady_timer timer(ioc);
  timer.expires_after(50ms);
  auto twice = [&]() -> asio::awaitable<int> {
    RaceOpLog first_log, second_log;
    auto first = co_await race_deadline(race_op_after(1ms, "a", first_log), timer);
    // The first race cancelled its wait; re-armed, the timer bounds the next.
    timer.expires_after(5ms);
    auto second = co_await race_deadline(race_op_after(30s, "b", second_log), timer);
    co_return (first == std::optional<std::string>("a") ? 1 : 0) + (second ? 0 : 2);
  };
  EXPECT_EQ(test::run(ioc, twice()), 3);
}

}  // namespace
}  // namespace zelph
