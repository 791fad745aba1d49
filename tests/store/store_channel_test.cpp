// The writer queue's space grows with what is queued: messages keep their
// order across growth (also when the ring has wrapped), and the capacity
// still bounds the queue.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store_channel.hpp"

namespace zelph {
namespace {

StoreMessage kv(int i) { return store_msg::Kv{std::to_string(i), "", nullptr}; }

std::vector<std::string> take(StoreChannel& ch, size_t max) {
  std::vector<StoreMessage> batch;
  ch.recv_batch(batch, max);
  std::vector<std::string> keys;
  for (const auto& m : batch) keys.push_back(std::get<store_msg::Kv>(m).k);
  return keys;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(StoreChannelTest, GrowingKeepsArrivalOrderAfterTheRingHasWrapped) {
  StoreChannel ch(1000);
  int next = 0;
  for (; next < 50; ++next) {
    StoreMessage m = kv(next);
    ASSERT_EQ(ch.try_send(m), SendStatus::Sent);
  }
  EXPECT_EQ(take(ch, 40), range(0, 40));
  // The ten left sit in the middle of the first space; these wrap around its
  // end and then make it grow, twice.
  for (; next < 250; ++next) {
    StoreMessage m = kv(next);
    ASSERT_EQ(ch.send(m), SendStatus::Sent);
  }
  EXPECT_EQ(ch.size(), 210u);
  EXPECT_EQ(take(ch, 1000), range(40, 250));
}

TEST(StoreChannelTest, CapacityStillBoundsTheQueue) {
  for (size_t capacity : {1u, 63u, 64u, 65u, 300u}) {
    StoreChannel ch(capacity);
    EXPECT_EQ(ch.capacity(), capacity);
    for (size_t i = 0; i < capacity; ++i) {
      StoreMessage m = kv(static_cast<int>(i));
      ASSERT_EQ(ch.try_send(m), SendStatus::Sent) << capacity << " " << i;
    }
    StoreMessage over = kv(-1);
    EXPECT_EQ(ch.try_send(over), SendStatus::Full) << capacity;
    EXPECT_EQ(std::get<store_msg::Kv>(over).k, "-1");  // left as it was
    EXPECT_EQ(take(ch, capacity), range(0, static_cast<int>(capacity))) << capacity;
  }
}

}  // namespace
}  // namespace zelph
