#include "native/features.hpp"

#include <gtest/gtest.h>

namespace zelph {
namespace {

TEST(NativeFeatures, FeatureIdsMatchThePinnedVectors) {
  EXPECT_EQ(native_feature_id("__bias__"), 22078u);
  EXPECT_EQ(native_feature_id("u:hello"), 46793u);
  EXPECT_EQ(native_feature_id("b:hello world"), 1271u);
  EXPECT_EQ(native_feature_id("u:world"), 26508u);
  EXPECT_EQ(native_feature_id("u:<num>"), 56437u);
  EXPECT_EQ(unigram_feature_id("hello"), 46793u);
  EXPECT_EQ(unigram_feature_id("<num>"), 56437u);
}

TEST(NativeFeatures, TextGivesBiasUnigramsAndPairsAscending) {
  EXPECT_EQ(native_features("Hello, World"), (std::vector<uint32_t>{1271, 22078, 26508, 46793}));
  // An empty text, or one without words, is the bias feature alone.
  EXPECT_EQ(native_features(""), std::vector<uint32_t>{22078});
  EXPECT_EQ(native_features("?!"), std::vector<uint32_t>{22078});
  // Six feature texts, three distinct ids.
  const std::vector<uint32_t> aaa = native_features("a a a");
  EXPECT_EQ(aaa.size(), 3u);
  EXPECT_TRUE(std::is_sorted(aaa.begin(), aaa.end()));
}

TEST(NativeFeatures, Tokens) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"What is <num> + 2?", {"what", "is", "<num>", "2"}},
      {"", {}},
      {"?!", {}},
      {"  a  a ", {"a", "a"}},
      {"snake_case-word", {"snake_case", "word"}},
      {"ÉTÉ", {"été"}},
      {"ΟΔΟΣ", {"οδος"}},  // the last sigma is the final form
      {"x\xff" "y", {"x", "y"}},  // an invalid byte separates
      {"Ⅻ ½ ٣", {"ⅻ", "½", "٣"}},  // letter, other and decimal numbers are word characters
      {"a€b", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_words(c.text), c.tokens) << c.text;
  // The final sigma really is U+03C2.
  EXPECT_EQ(tokenize_words("ΟΔΟΣ")[0].substr(6), "\xCF\x82");
}

}  // namespace
}  // namespace zelph
