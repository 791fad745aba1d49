// The tables of parked values: expiry in time order beside the map.

#include "router/runtime_tables.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "learn/pending.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

struct Parked {
  int value = 0;
  MonoTime created_at{};
};

const MonoTime kT0 = MonoTime(std::chrono::hours(1000));

TEST(ParkedMap, ExpiresByWholeSecondsOfAge) {
  ParkedMap<Parked> map;
  map.insert_or_assign("old", Parked{1, kT0});
  map.insert_or_assign("mid", Parked{2, kT0 + 1s});
  map.insert_or_assign("new", Parked{3, kT0 + 2500ms});
  map.insert_or_assign("future", Parked{4, kT0 + 1h});
  map.expire(kT0 + 10999ms, 10);  // "old" is 10.999 s old; "mid" 9.999 s
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("old"), nullptr);
  map.expire(kT0 + 11s, 10);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("mid"), nullptr);
  ASSERT_NE(map.find("new"), nullptr);
  EXPECT_EQ(map.find("new")->value, 3);
  map.expire(kT0 + 12500ms, 10);
  EXPECT_EQ(map.size(), 1u);  // an entry from the future has age 0 until its time comes
  ASSERT_NE(map.find("future"), nullptr);
}

TEST(ParkedMap, ReplacedAndLateEntriesKeepTheirOwnAge) {
  ParkedMap<Parked> map;
  map.insert_or_assign("a", Parked{1, kT0});
  map.insert_or_assign("a", Parked{2, kT0 + 5s});  // replaced: now 5 s younger
  // Read the clock before another insert took the lock: inserted later,
  // created earlier.
  map.insert_or_assign("c", Parked{3, kT0 + 4s});
  map.insert_or_assign("b", Parked{4, kT0 + 1s});
  map.expire(kT0 + 10s, 10);
  EXPECT_EQ(map.size(), 3u);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(map.find("a")->value, 2);
  map.expire(kT0 + 11s, 10);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("b"), nullptr);
  map.expire(kT0 + 14s, 10);
  EXPECT_EQ(map.find("c"), nullptr);
  map.expire(kT0 + 15s, 10);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ParkedMap, EntriesTakenOutLeaveNoTrace) {
  ParkedMap<Parked> map;
  // Many entries settled one by one while a few stay parked: the records
  // of the settled ones are dropped along the way, and the parked ones
  // still expire on time.
  for (int i = 0; i < 5000; ++i) {
    const MonoTime at = kT0 + std::chrono::milliseconds(i);
    map.insert_or_assign("k" + std::to_string(i), Parked{i, at});
    if (i % 1000 != 0) {
      auto got = map.extract("k" + std::to_string(i));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->value, i);
    }
  }
  EXPECT_FALSE(map.extract("k1"));
  EXPECT_EQ(map.size(), 5u);
  map.expire(kT0 + 2999ms + 10s, 10);  // k0, k1000 and k2000 are 10 s old or more
  EXPECT_EQ(map.size(), 2u);
  ASSERT_NE(map.find("k3000"), nullptr);
  map.expire(kT0 + 4s + 10s, 10);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ParkedMap, HoldsAtMostItsBoundDroppingTheOldestFirst) {
  ParkedMap<Parked> map(3);
  map.insert_or_assign("a", Parked{1, kT0});
  map.insert_or_assign("c", Parked{2, kT0 + 2s});
  map.insert_or_assign("b", Parked{3, kT0 + 1s});  // inserted late, created earlier
  map.insert_or_assign("c", Parked{4, kT0 + 3s});  // replaced in a full map: nothing dropped
  EXPECT_EQ(map.size(), 3u);
  ASSERT_NE(map.find("a"), nullptr);

  map.insert_or_assign("d", Parked{5, kT0 + 4s});  // the oldest, "a", goes
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("a"), nullptr);
  map.insert_or_assign("e", Parked{6, kT0 + 5s});  // then "b"
  EXPECT_EQ(map.find("b"), nullptr);
  // "c" was replaced: its first record is no longer its age.
  ASSERT_NE(map.find("c"), nullptr);
  EXPECT_EQ(map.find("c")->value, 4);

  // An entry taken out makes room: nothing else goes for the next one.
  ASSERT_TRUE(map.extract("d"));
  map.insert_or_assign("f", Parked{7, kT0 + 6s});
  EXPECT_EQ(map.size(), 3u);
  ASSERT_NE(map.find("c"), nullptr);
  map.insert_or_assign("g", Parked{8, kT0 + 7s});
  EXPECT_EQ(map.find("c"), nullptr);
  for (const char* key : {"e", "f", "g"}) EXPECT_NE(map.find(key), nullptr) << key;

  // Many more than the bound, with some taken out on the way: the newest
  // stay, and expiry still finds them in time order.
  ParkedMap<Parked> big(100);
  for (int i = 0; i < 10000; ++i) {
    big.insert_or_assign("k" + std::to_string(i), Parked{i, kT0 + std::chrono::milliseconds(i)});
    if (i % 7 == 3) {
      ASSERT_TRUE(big.extract("k" + std::to_string(i - 1)));
    }
    ASSERT_LE(big.size(), 100u);
  }
  EXPECT_EQ(big.size(), 99u);  // the last insert was followed by one taken out
  ASSERT_NE(big.find("k9999"), nullptr);
  EXPECT_EQ(big.find("k9880"), nullptr);
  big.expire(kT0 + 9949ms + 10s, 10);
  EXPECT_EQ(big.size(), 50u - 50u / 7u);
  EXPECT_EQ(ParkedMap<Parked>().max_entries(), kMaxCallsAwaitingResults);
}

// A parked template as a learned route's call parks it: the route's texts
// and runs by reference, its own arguments.
const ContextRuns kRouteRuns{ContextRun{TextKind::System, "jane roe"}};

PendingTemplate parked_template(const FrozenText& text, const std::vector<FrozenText>& held, MonoTime at,
                                size_t args_bytes = 16) {
  PendingTemplate e;
  e.template_text = text;
  e.args = std::string(args_bytes, 'a');
  e.created_at = at;
  e.context = kRouteRuns;
  e.learned_from = PendingTemplate::LearnedFrom{7, {}, held};
  return e;
}

// Parked calls hold their route's texts, never a copy; the table counts a
// text all its entries share once, and holds what it counts within its
// bytes: the oldest go first, an entry that alone would pass is refused,
// and every count goes with the entries that held it.
TEST(ParkedMap, SharesARoutesTextsAndHoldsAtMostItsBytes) {
  const FrozenText route_text(std::string(15000, 't'));
  const std::vector<FrozenText> held{FrozenText(std::string(4000, 'h')), route_text};
  {
    ParkedMap<PendingTemplate> map;
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(map.insert_or_assign("call_" + std::to_string(i), parked_template(route_text, held, kT0)));
    }
    const PendingTemplate* one = map.find("call_7");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->template_text.identity(), route_text.identity());
    EXPECT_EQ(one->template_text.data(), route_text.data());
    EXPECT_EQ(route_text.use_count(), 1 + 2 * 1000 + 1);  // this, each entry's template and held text, `held`
    // Each entry its own few hundred bytes; the shared texts once.
    const size_t own = parked_own_bytes(*one) + kParkedRecordBytes + 2 * std::string("call_7").size();
    EXPECT_LE(map.bytes(), 1000 * (own + 8) + 15000 + 4000 + one->context.bytes());
    EXPECT_GE(map.bytes(), 1000 * own + 15000 + 4000);
    EXPECT_LT(map.bytes(), 1000 * 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(map.extract("call_" + std::to_string(i)));
    EXPECT_EQ(map.bytes(), 0u);
    EXPECT_EQ(route_text.use_count(), 1 + 1);
  }

  // At its bound in bytes: entries that each own 10 KB of arguments.
  const size_t bound = 64 * 1024;
  ParkedMap<PendingTemplate> map(1000, bound);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(map.insert_or_assign("k" + std::to_string(i),
                                     parked_template(route_text, held, kT0 + std::chrono::seconds(i), 10000)));
    ASSERT_LE(map.bytes(), bound);
  }
  // The newest stay, as many as fit beside the shared texts counted once.
  EXPECT_GE(map.size(), 3u);
  EXPECT_LT(map.size(), 6u);
  EXPECT_NE(map.find("k19"), nullptr);
  EXPECT_EQ(map.find("k0"), nullptr);
  EXPECT_EQ(map.find("k19")->template_text.identity(), route_text.identity());
  // One that alone passes the bound is refused, and nothing goes for it.
  const size_t before = map.size();
  EXPECT_FALSE(map.insert_or_assign("huge", parked_template(route_text, held, kT0 + 30s, bound)));
  EXPECT_EQ(map.size(), before);
  EXPECT_EQ(map.find("huge"), nullptr);
  // A replaced entry and expired ones give back what they counted.
  ASSERT_TRUE(map.insert_or_assign("k19", parked_template(route_text, held, kT0 + 31s)));
  map.expire(kT0 + 1h, 10);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.bytes(), 0u);
}

}  // namespace
}  // namespace zelph
