/*
 * Pins how parse_cache_mode turns text into a CacheMode: letter case is ignored, several spellings
 * share Bypass, and an unknown word gives nullopt, not a default.
 */
#include "api/route_request.hpp"

#include <gtest/gtest.h>

namespace zelph {
namespace {

TEST(CacheModeText, SpellingsAndCase) {
  EXPECT_EQ(parse_cache_mode("use"), CacheMode::Use);
  EXPECT_EQ(parse_cache_mode("No-Store"), CacheMode::Bypass);
  EXPECT_EQ(parse_cache_mode("no-cache"), CacheMode::Bypass);
  EXPECT_EQ(parse_cache_mode("BYPASS"), CacheMode::Bypass);
  EXPECT_EQ(parse_cache_mode("refresh"), CacheMode::Refresh);
  EXPECT_EQ(parse_cache_mode("sometimes"), std::nullopt);
}

}  // namespace
}  // namespace zelph
