// The tables of parked values: expiry in time order beside the map.

#include "router/runtime_tables.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace zelph
