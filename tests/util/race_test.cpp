#include "util/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/driven_clock.hpp"
#include "support/run_awaitable.hpp"
#include "util/timer.hpp"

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
  Timer t(co_await asio::this_coro::executor, d);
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
  Timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return NoDefault(v);
}

asio::awaitable<int> race_throws() {
  Timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  throw std::runtime_error("op failed");
}

// Runs `caller` in a coroutine spawned with `signal`, as a connection's
// coroutine is; false when it ended with an exception.
bool run_with_signal(asio::io_context& ioc, test::DrivenClock& clock, std::shared_ptr<asio::cancellation_signal> signal,
                     std::function<asio::awaitable<void>()> caller) {
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(ioc, caller(), asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr e) {
                   failure = e;
                   ended = true;
                 }));
  auto until_ended = [&]() -> asio::awaitable<void> {
    Timer poll(co_await asio::this_coro::executor);
    while (!ended) {
      poll.expires_after(1ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
  };
  clock.run(ioc, until_ended(), 1ms);
  return !failure;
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
  test::DrivenClock clock;
  for (const auto& c : kDeadlineCases) {
    asio::io_context ioc;
    RaceOpLog log;
    const MonoTime started = clock.now();
    auto got = clock.run(ioc, race_deadline(race_op_after(c.op, "value", log), c.deadline), 1ms);
    // The loser's wait was cut short: the race took no longer than its winner.
    EXPECT_LT(clock.now() - started, std::min(c.op, c.deadline) + 1s) << c.name;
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
  test::DrivenClock clock;
  asio::io_context ioc;
  auto wrapped = clock.run(ioc, race_deadline(race_no_default(7), 30s));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->value, 7);
  EXPECT_THROW(clock.run(ioc, race_deadline(race_throws(), 30s)), std::runtime_error);
}

TEST(RaceDeadline, ACancelledCallerCancelsTheOpAndThrows) {
  test::DrivenClock clock;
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
  auto outcome = clock.run(ioc, race(caller(), sleep_for(5ms)), 1ms);
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_TRUE(log.ended);
  EXPECT_TRUE(log.cancelled);
}

// A caller's timer bounds the op; its expiry hook runs in the timer's
// handler before the op is cancelled, and not at all when the op ends first.
TEST(RaceDeadline, TheExpiryHookRunsBeforeTheOpIsCancelledAndOnlyWhenTheTimerWins) {
  test::DrivenClock clock;
  for (const auto& c : kDeadlineCases) {
    asio::io_context ioc;
    RaceOpLog log;
    int expiries = 0;
    bool op_ended_at_expiry = true;
    Timer timer(ioc, c.deadline);
    auto got = clock.run(ioc,
                         race_deadline(race_op_after(c.op, "value", log), timer,
                                       [&] {
                                         ++expiries;
                                         op_ended_at_expiry = log.ended;
                                       }),
                         1ms);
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

TEST(RaceDeadline, ACallersTimerCanServeOneRaceAfterAnother) {
  test::DrivenClock clock;
  asio::io_context ioc;
  Timer timer(ioc);
  timer.expires_after(50ms);
  auto twice = [&]() -> asio::awaitable<int> {
    RaceOpLog first_log, second_log;
    auto first = co_await race_deadline(race_op_after(1ms, "a", first_log), timer);
    // The first race cancelled its wait; re-armed, the timer bounds the next.
    timer.expires_after(5ms);
    auto second = co_await race_deadline(race_op_after(30s, "b", second_log), timer);
    co_return (first == std::optional<std::string>("a") ? 1 : 0) + (second ? 0 : 2);
  };
  EXPECT_EQ(clock.run(ioc, twice(), 1ms), 3);
}

// Run in a coroutine spawned with the signal it is given, as a connection's
// coroutine is: the deadline cancels the op through that signal, and the
// coroutine goes on afterwards with its cancellation state cleared.
TEST(RaceDeadlineInPlace, TheDeadlineCancelsThroughTheThreadsSignalAndClearsIt) {
  test::DrivenClock clock;
  for (const auto& c : kDeadlineCases) {
    asio::io_context ioc;
    auto signal = std::make_shared<asio::cancellation_signal>();
    RaceOpLog log;
    std::optional<std::string> got;
    bool went_on = false;
    auto caller = [&]() -> asio::awaitable<void> {
      got = co_await race_deadline_in_place(race_op_after(c.op, "value", log), c.deadline, signal);
      // A cancelled state would make this wait throw at once.
      Timer after(co_await asio::this_coro::executor, 1ms);
      co_await after.async_wait(asio::use_awaitable);
      went_on = true;
    };
    EXPECT_TRUE(run_with_signal(ioc, clock, signal, caller)) << c.name;
    EXPECT_TRUE(went_on) << c.name;
    EXPECT_TRUE(log.ended) << c.name;
    EXPECT_EQ(got.has_value(), c.expect_value) << c.name;
    EXPECT_EQ(log.cancelled, !c.expect_value) << c.name;
  }
}

// The work ends and the timer fires in one turn of the loop: one advance
// makes both due, and the io_context runs their handlers back to back, in
// the order of their instants. Whichever handler runs first wins, in every
// form of race, and the loser has ended by the time the race returns.
TEST(RaceSameTurn, TheHandlerThatRunsFirstWinsInEveryForm) {
  enum class Form { FirstOfTwo, Deadline, CallersTimer, InPlace };
  struct Case {
    const char* name;
    Form form;
    bool work_first;
  };
  const Case cases[] = {
      {"first of two, work first", Form::FirstOfTwo, true},
      {"first of two, timer first", Form::FirstOfTwo, false},
      {"deadline, work first", Form::Deadline, true},
      {"deadline, timer first", Form::Deadline, false},
      {"caller's timer, work first", Form::CallersTimer, true},
      {"caller's timer, timer first", Form::CallersTimer, false},
      {"in place, work first", Form::InPlace, true},
      {"in place, timer first", Form::InPlace, false},
  };
  test::DrivenClock clock;
  for (const Case& c : cases) {
    asio::io_context ioc;
    // Far enough apart to keep their order, close enough that one advance
    // passes both.
    const auto work_at = c.work_first ? 10s : 11s;
    const auto timer_at = c.work_first ? 11s : 10s;
    RaceOpLog log;
    int expiries = 0;
    std::optional<bool> value_won;
    auto signal = std::make_shared<asio::cancellation_signal>();
    Timer callers_timer(ioc, timer_at);
    auto caller = [&]() -> asio::awaitable<void> {
      auto work = race_op_after(work_at, "value", log);
      switch (c.form) {
        case Form::FirstOfTwo: {
          auto got = co_await race(std::move(work), sleep_for(timer_at));
          value_won = got.index() == 0 && std::get<0>(got) == "value";
          break;
        }
        case Form::Deadline: {
          auto got = co_await race_deadline(std::move(work), timer_at);
          value_won = got == std::optional<std::string>("value");
          break;
        }
        case Form::CallersTimer: {
          auto got = co_await race_deadline(std::move(work), callers_timer, [&] { ++expiries; });
          value_won = got == std::optional<std::string>("value");
          break;
        }
        case Form::InPlace: {
          auto got = co_await race_deadline_in_place(std::move(work), timer_at, signal);
          value_won = got == std::optional<std::string>("value");
          break;
        }
      }
    };
    asio::co_spawn(ioc, caller(), asio::bind_cancellation_slot(signal->slot(), asio::detached));
    // Both waits are armed, and nothing is due yet.
    ioc.poll();
    ASSERT_FALSE(value_won.has_value()) << c.name;
    clock.advance(20s);
    Timer poke(ioc, GatewayClock::now());
    poke.async_wait([](boost::system::error_code) {});
    for (int turns = 0; !value_won && turns < 10'000; ++turns) ioc.run_one_for(1s);
    ASSERT_TRUE(value_won.has_value()) << c.name;
    EXPECT_EQ(*value_won, c.work_first) << c.name;
    EXPECT_TRUE(log.ended) << c.name;
    // The work's wait had completed before any cancellation could reach it.
    EXPECT_FALSE(log.cancelled) << c.name;
    if (c.form == Form::CallersTimer) {
      EXPECT_EQ(expiries, c.work_first ? 0 : 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelph
