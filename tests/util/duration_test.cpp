// Configured times as clock durations: exact within the clock's range,
// saturating beyond it, never wrapping to a short or negative duration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "util/duration.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The last whole second and millisecond the clock's nanoseconds can hold.
constexpr uint64_t kLastSec = 9'223'372'036;
constexpr uint64_t kLastMs = 9'223'372'036'854;

TEST(ConfiguredDuration, ExactInRangeSaturatingBeyond) {
  struct Case {
    uint64_t count;
    nanoseconds secs;
    nanoseconds ms;
  };
  const Case cases[] = {
      {0, 0ns, 0ns},
      {1, 1s, 1ms},
      {60, 60s, 60ms},
      {kLastSec, nanoseconds(kLastSec * 1'000'000'000), nanoseconds(kLastSec * 1'000'000)},
      {kLastSec + 1, nanoseconds::max(), nanoseconds((kLastSec + 1) * 1'000'000)},
      {10'000'000'000, nanoseconds::max(), nanoseconds(10'000'000'000'000'000)},
      {kLastMs, nanoseconds::max(), nanoseconds(kLastMs * 1'000'000)},
      {kLastMs + 1, nanoseconds::max(), nanoseconds::max()},
      {uint64_t{1} << 63, nanoseconds::max(), nanoseconds::max()},
      {kMax, nanoseconds::max(), nanoseconds::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duration_from_secs(c.count), c.secs) << c.count;
    EXPECT_EQ(duration_from_ms(c.count), c.ms) << c.count;
  }
}

TEST(ConfiguredDuration, AddingToAnInstantSaturates) {
  const MonoTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add(now, duration_from_secs(kMax)), MonoTime::max());
  EXPECT_EQ(saturating_add(now, duration_from_ms(kMax)), MonoTime::max());
  EXPECT_EQ(saturating_add(MonoTime::max() - 1s, 2s), MonoTime::max());
  EXPECT_EQ(saturating_add(now, 1500ms), now + 1500ms);
  EXPECT_EQ(saturating_add(now, -5s), now);
}

}  // namespace
}  // namespace zelph
