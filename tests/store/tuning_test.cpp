/*
 * Pins down what Tuning::parse accepts, a JSON object with named keys or an array giving the same
 * values by position, and which incomplete or malformed texts yield a failed result.
 */
#include "store/tuning.hpp"

#include <gtest/gtest.h>

namespace zelph {
namespace {

TEST(TuningParse, ObjectAndArrayForms) {
  // The unknown key x is ignored, and the absent decision_min_confidence becomes nullopt.
  auto t = Tuning::parse(R"({"x": [1], "hedge_after_ms": 900, "timeouts_secs": {"m": 30}, "measured_at_ms": 5})");
  ASSERT_TRUE(t.ok()) << t.error().chain_text();
  EXPECT_EQ(t->hedge_after_ms, 900u);
  EXPECT_EQ(t->decision_min_confidence, std::nullopt);
  EXPECT_EQ(t->timeouts_secs, (std::map<std::string, uint64_t>{{"m", 30}}));
  EXPECT_EQ(t->measured_at_ms, 5u);

  // Slots run hedge_after_ms, decision_min_confidence, timeouts_secs, measured_at_ms; a null in
  // the first reads as nullopt.
  auto arr = Tuning::parse(R"([null, 0.9, {"m": 30}, 5] )");
  ASSERT_TRUE(arr.ok()) << arr.error().chain_text();
  EXPECT_EQ(arr->hedge_after_ms, std::nullopt);
  EXPECT_EQ(arr->decision_min_confidence, 0.9);
  EXPECT_EQ(arr->timeouts_secs.at("m"), 30u);
}

TEST(TuningParse, Refused) {
  for (const char* text : {
           R"({"measured_at_ms": 5})",                                            // no timeouts_secs
           R"({"timeouts_secs": {}})",                                            // no measured_at_ms
           R"({"timeouts_secs": {}, "measured_at_ms": 5, "measured_at_ms": 6})",  // repeated key
           R"({"timeouts_secs": {}, "measured_at_ms": 5} x)",                     // trailing text
           R"({"timeouts_secs": {"m": -1}, "measured_at_ms": 5})",
           R"([null, null, {}])",
           "",
           "not json",
       }) {
    // EXPECT lets the loop go on after a failure, so the streamed text identifies the entry. The
    // -1 cannot fit an unsigned timeout, and the three-element array stops short of
    // measured_at_ms.
    EXPECT_FALSE(Tuning::parse(text).ok()) << text;
  }
}

}  // namespace
}  // namespace zelph
