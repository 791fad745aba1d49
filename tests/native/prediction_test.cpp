#include "native/prediction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "native/features.hpp"

namespace zelph {
namespace {

const uint32_t kBias = native_feature_id("__bias__");

// A model whose labels score the given bias weights (no entry for 0).
NativeModel bias_model(const std::vector<std::string>& labels, const std::vector<float>& bias) {
  NativeModel m;
  m.labels = labels;
  for (float w : bias) {
    WeightTable t;
    if (w != 0.0f) t.emplace_back(kBias, w);
    m.weights.push_back(t);
  }
  index_native_model(m);
  return m;
}

TEST(PredictNative, OptionsTheModelDoesNotKnowAreIgnored) {
  const NativeModel m = bias_model({"a", "b"}, {1, 2});
  EXPECT_FALSE(predict_native(m, "q", {"x", "y"}));
  EXPECT_FALSE(predict_native(m, "q", {"a", "z"}));
  EXPECT_FALSE(predict_native(m, "q", {}));
  auto p = predict_native(m, "q", {"x", "a", "z", "b"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->option, "b");
  EXPECT_NEAR(p->probability, std::exp(1.0) / (1 + std::exp(1.0)), 1e-6);
}

TEST(PredictNative, EqualScoresGoToTheLastListedOption) {
  const NativeModel m = bias_model({"a", "b"}, {0, 0});
  auto ab = predict_native(m, "", {"a", "b"});
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->option, "b");
  EXPECT_DOUBLE_EQ(ab->probability, 0.5);
  auto ba = predict_native(m, "", {"b", "a"});
  ASSERT_TRUE(ba);
  EXPECT_EQ(ba->option, "a");

  const NativeModel three = bias_model({"a", "b", "c"}, {1, 1, 0});
  auto p = predict_native(three, "", {"a", "b", "c"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->option, "b");
  EXPECT_NEAR(p->probability, std::exp(1.0) / (2 * std::exp(1.0) + 1), 1e-6);
  EXPECT_NEAR(p->probability, 0.4223, 1e-4);

  // An option listed twice takes part twice in the sum.
  auto twice = predict_native(m, "", {"a", "b", "b"});
  ASSERT_TRUE(twice);
  EXPECT_NEAR(twice->probability, 1.0 / 3.0, 1e-6);
}

TEST(PredictNative, ScoresSumTheTextsFeaturesAndAgreeWithoutAnIndex) {
  NativeModel m;
  m.labels = {"greet", "other"};
  m.weights = {{{native_feature_id("u:hello"), 2.0f}, {native_feature_id("b:hello world"), 1.0f}},
               {{kBias, 0.5f}, {native_feature_id("u:world"), 1.0f}}};
  // Unindexed (as a record built by hand) and indexed give the same answer.
  auto plain = predict_native(m, "Hello world", {"greet", "other"});
  index_native_model(m);
  auto indexed = predict_native(m, "Hello world", {"other", "greet"});
  ASSERT_TRUE(plain && indexed);
  EXPECT_EQ(plain->option, "greet");
  EXPECT_EQ(indexed->option, "greet");
  EXPECT_EQ(plain->probability, indexed->probability);
  EXPECT_NEAR(plain->probability, std::exp(3.0) / (std::exp(3.0) + std::exp(1.5)), 1e-6);
}

// Features weighted by most labels are summed from dense rows, rare ones
// from per-label entries; the scores are the same sums either way.
TEST(PredictNative, DenseAndSparseFeaturesSumAlike) {
  const uint32_t hello = native_feature_id("u:hello");
  const uint32_t world = native_feature_id("u:world");
  NativeModel m;
  m.labels = {"a", "b", "c", "d"};
  // bias in three of four labels (dense), "hello" in one (sparse), "world" in two (dense).
  m.weights = {{{kBias, 0.25f}, {hello, 2.0f}}, {{kBias, 0.5f}, {world, 1.0f}}, {{kBias, -1.0f}, {world, 0.5f}}, {}};
  for (WeightTable& t : m.weights) std::sort(t.begin(), t.end());
  index_native_model(m);
  const std::vector<double> z = {2.25, 1.5, -0.5, 0.0};
  double s = 0;
  for (double v : z) s += std::exp(v - 2.25);
  auto p = predict_native(m, "hello world", {"a", "b", "c", "d"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->option, "a");
  EXPECT_NEAR(p->probability, 1.0 / s, 1e-6);
  // Only the options asked take part in the softmax.
  auto cd = predict_native(m, "hello world", {"d", "c"});
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->option, "d");
  EXPECT_NEAR(cd->probability, 1.0 / (1.0 + std::exp(-0.5)), 1e-6);
}

// A record whose tables fall short of its labels cannot come from training
// or the readers; prediction still never reads past the tables.
TEST(PredictNative, LabelWithoutATableCountsAsUnknown) {
  NativeModel m;
  m.labels = {"a", "b", "c"};
  m.weights = {{{kBias, 1.0f}}, {}};
  auto p = predict_native(m, "", {"a", "b", "c"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->option, "a");
  EXPECT_FALSE(predict_native(m, "", {"a", "c"}));
}

// Finite weights whose sums overflow 32-bit floats, and infinite scores:
// the softmax divides infinities, so there is no prediction rather than a
// NaN probability that no threshold test would catch.
TEST(PredictNative, ScoresThatOverflowPredictNothing) {
  const std::string text = "how many orders on <date>";
  const std::vector<uint32_t> features = native_features(text);
  ASSERT_GE(features.size(), 2u);  // two weights of 3e38 overflow
  // Every label weighs `w` on each feature of the text (0: no table entries).
  auto model = [&](const std::vector<float>& w) {
    NativeModel m;
    m.labels = {"a", "b", "c"};
    for (float x : w) {
      WeightTable t;
      if (x != 0.0f) {
        for (uint32_t f : features) t.emplace_back(f, x);
      }
      m.weights.push_back(t);
    }
    index_native_model(m);
    return m;
  };
  const float big = 3e38f;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> weights;
    const char* want;  // "" for no prediction
  } cases[] = {
      {"finite huge weights on one label", {0, big, 0}, ""},
      {"finite huge negative weights on every label", {-big, -big, -big}, ""},
      {"every label equal and huge", {big, big, big}, ""},
      {"an infinite weight", {0, inf, 0}, ""},
      {"minus infinity on every label", {-inf, -inf, -inf}, ""},
      {"plus and minus infinity", {-inf, inf, 0}, ""},
      {"large but finite sums", {0, 1e36f, 0}, "b"},
      {"every label equal and finite", {2, 2, 2}, "c"},
  };
  for (const Case& c : cases) {
    auto p = predict_native(model(c.weights), text, {"a", "b", "c"});
    EXPECT_EQ(p ? p->option : "", c.want) << c.name;
    if (p) {
      EXPECT_TRUE(std::isfinite(p->probability) && p->probability > 0 && p->probability <= 1) << c.name;
    }
  }
}

TEST(KnownWordCoverage, SharesOfKnownWords) {
  std::vector<uint32_t> known = {unigram_feature_id("what"), unigram_feature_id("is")};
  std::sort(known.begin(), known.end());
  EXPECT_DOUBLE_EQ(known_word_coverage({}, "anything at all"), 1.0);
  EXPECT_DOUBLE_EQ(known_word_coverage({}, ""), 1.0);
  EXPECT_DOUBLE_EQ(known_word_coverage(known, ""), 0.0);
  EXPECT_DOUBLE_EQ(known_word_coverage(known, "What is <num>"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(known_word_coverage(known, "is what"), 1.0);  // pairs never looked up
  EXPECT_DOUBLE_EQ(known_word_coverage(known, "is is nope nope"), 0.5);
}

}  // namespace
}  // namespace zelph
