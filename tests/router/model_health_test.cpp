/*
 * Checks the per-model bookkeeping that ModelHealth keeps: call counters, cooldowns, concurrency
 * slots, hedge phrases and deadlines. Calls, cooldowns and slots are recorded under a model name,
 * and counters and slots are read back through one snapshot. Tests that depend on time pass in a
 * ManualClock, so time moves only when they advance it.
 */
#include "router/model_health.hpp"

#include <gtest/gtest.h>

namespace zelph {
namespace {

using namespace std::chrono_literals;

// Each call lands in exactly one outcome counter, so the four add up to calls: 2 + 2 + 1 + 1 = 6.
// The last argument marks a time-out, which is counted on top of the outcome and so stays out of
// that sum.
TEST(ModelHealthStats, CountersAndMovingAverage) {
  ManualClock clock;
  ModelHealth h({}, 30, {}, clock);
  h.record_call("m", AttemptOutcome::Ok, 0, 0.0, false);
  h.record_call("m", AttemptOutcome::Ok, 100, 0.5, false);
  h.record_call("m", AttemptOutcome::Empty, 100, 0.0, false);
  h.record_call("m", AttemptOutcome::Error, 100, 0.0, true);
  h.record_call("m", AttemptOutcome::Refusal, 100, 0.0, false);
  h.record_call("m", AttemptOutcome::LowConfidence, 100, 0.25, false);
  auto snap = h.stats_snapshot();
  const ModelStats& s = snap.at("m");
  EXPECT_EQ(s.calls, 6u);
  EXPECT_EQ(s.ok, 2u);
  EXPECT_EQ(s.errors, 2u);  // Empty counts as an error
  EXPECT_EQ(s.refusals, 1u);
  EXPECT_EQ(s.low_confidence, 1u);
  EXPECT_EQ(s.timeouts, 1u);
  EXPECT_EQ(s.calls, s.ok + s.errors + s.refusals + s.low_confidence);
  EXPECT_DOUBLE_EQ(s.total_cost_usd, 0.75);

  ModelHealth first({}, 30, {}, clock);
  first.record_call("a", AttemptOutcome::Ok, 0, 0, false);
  first.record_call("a", AttemptOutcome::Ok, 100, 0, false);
  // A first latency of 0 counts as a real sample: 0.8 * 0 + 0.2 * 100 = 20. Taking 0 for "no
  // sample yet" would give 100 here.
  EXPECT_DOUBLE_EQ(first.stats_snapshot().at("a").ewma_latency_ms, 20.0);
}

TEST(ModelHealthCooldown, StartsExpiresAndMoves) {
  ManualClock clock;
  ModelHealth h({}, 30, {}, clock);
  EXPECT_FALSE(h.in_cooldown("m"));
  h.start_cooldown("m");
  EXPECT_TRUE(h.in_cooldown("m"));
  clock.advance(20s);
  h.start_cooldown("m");  // moves the end to now + 30 s
  clock.advance(20s);
  EXPECT_TRUE(h.in_cooldown("m"));
  // Now at 50 s, exactly the moved end (20 + 30), and the cooldown is already over: the end itself
  // is not part of it.
  clock.advance(10s);
  EXPECT_FALSE(h.in_cooldown("m"));

  ModelHealth zero({}, 0, {}, clock);
  zero.start_cooldown("m");
  EXPECT_FALSE(zero.in_cooldown("m"));

  ModelHealth huge({}, UINT64_MAX, {}, clock);  // must not overflow the clock
  huge.start_cooldown("m");
  EXPECT_TRUE(huge.in_cooldown("m"));
}

TEST(ModelHealthSlots, LimitsAndSnapshots) {
  ModelHealth h({{"two", 2}, {"zero", 0}}, 30, {});
  EXPECT_EQ(h.try_acquire_slot("free").kind, SlotGrant::Kind::Unlimited);
  auto a = h.try_acquire_slot("two");
  auto b = h.try_acquire_slot("two");
  EXPECT_EQ(a.kind, SlotGrant::Kind::Granted);
  EXPECT_EQ(b.kind, SlotGrant::Kind::Granted);
  EXPECT_EQ(h.try_acquire_slot("two").kind, SlotGrant::Kind::Refused);
  // The refused attempt took nothing, so the count is 2 and not 3.
  EXPECT_EQ(h.stats_snapshot().at("two").in_flight, 2u);
  // Overwriting a grant gives its slot back; a grant holds the slot for as long as it lives.
  a = SlotGrant{};
  EXPECT_EQ(h.try_acquire_slot("two").kind, SlotGrant::Kind::Granted);

  // Kept in a variable, because a temporary would free the slot before the next attempt.
  auto z = h.try_acquire_slot("zero");  // 0 behaves like 1
  EXPECT_EQ(z.kind, SlotGrant::Kind::Granted);
  EXPECT_EQ(h.try_acquire_slot("zero").kind, SlotGrant::Kind::Refused);

  auto snap = h.stats_snapshot();
  // A model without a limit gets no row just for being asked for a slot.
  EXPECT_EQ(snap.count("free"), 0u);
  EXPECT_EQ(snap.at("zero").calls, 0u);
  EXPECT_EQ(snap.at("zero").in_flight, 1u);
}

// Only the answer is lowered, and only its ASCII letters, so a configured phrase with a capital
// cannot match. An empty phrase is found in any answer.
TEST(ModelHealthHedge, PhraseMatching) {
  struct Case {
    std::vector<std::string> phrases;
    std::string answer;
    bool hedged;
  };
  const Case cases[] = {
      {{}, "I cannot determine that", false},
      {{"cannot determine"}, "I CANNOT DETERMINE that", true},
      {{"Cannot determine"}, "cannot determine", false},  // phrases are not lowered
      {{""}, "anything", true},
      {{"\xC3\xA9t\xC3\xA9"}, "\xC3\x89T\xC3\x89", false},  // non-ASCII compared as it stands
      {{"x", "not sure"}, "I am Not Sure", true},
  };
  for (const auto& c : cases) {
    ModelHealth h({}, 30, c.phrases);
    EXPECT_EQ(h.has_hedge_phrase(c.answer), c.hedged) << c.answer;
  }
}

TEST(ModelHealthDeadline, AtLeastOneMillisecondAndSaturating) {
  ManualClock clock;
  ModelHealth h({}, 30, {}, clock);
  EXPECT_EQ(h.deadline_after_ms(0) - clock.now(), std::chrono::milliseconds(1));
  EXPECT_EQ(h.deadline_after_ms(1500) - clock.now(), std::chrono::milliseconds(1500));
  // Adding this many milliseconds to the clock would overflow, so the result stops at the largest
  // time point.
  EXPECT_EQ(h.deadline_after_ms(UINT64_MAX), MonoTime::max());
}

}  // namespace
}  // namespace zelph
