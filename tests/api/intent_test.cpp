// Intent and Tier: texts, order and every reader family.
#include "api/intent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelph {
namespace {

// One member for each way a YAML record can hold these enums: a plain value, an optional and a
// list.
struct TIntentRecord {
  Intent intent = Intent::Lookup;
  std::optional<Tier> tier;
  std::vector<Intent> intents;
};

}  // namespace
}  // namespace zelph

// The specialization has to stand in a namespace that encloses zelph::yaml, so the unnamed
// namespace is closed before it and reopened after. It must also come before the first
// from_yaml<TIntentRecord>.
template <>
struct zelph::yaml::RecordTraits<zelph::TIntentRecord> {
  static constexpr std::string_view name = "TIntentRecord";
  // Only `intent` names its reader function; `tier` and `intents` leave the choice to the member's
  // type.
  static constexpr std::array fields = {
      yaml::field_with<&TIntentRecord::intent, &deserialize_intent>("intent"),
      yaml::field<&TIntentRecord::tier>("tier"),
      yaml::field<&TIntentRecord::intents>("intents"),
  };
};

namespace zelph {
namespace {

TEST(IntentTier, TextsAndOrder) {
  const char* intents[] = {"lookup", "extraction", "summarization", "synthesis",
                           "reasoning", "multi_hop", "code", "chitchat"};
  // The position in the list is also the enumerator's number, so inserting or reordering an intent
  // breaks this check: "multi_hop" at index 5 must convert to 5 and back to the same text.
  for (size_t i = 0; i < 8; ++i) {
    auto v = intent_from_text(intents[i]);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(static_cast<size_t>(*v), i);
    EXPECT_EQ(intent_text(*v), intents[i]);
  }
  EXPECT_EQ(*tier_from_text("reasoning"), Tier::Reasoning);
  EXPECT_EQ(static_cast<int>(*intent_from_text("reasoning")), 4);
  EXPECT_LT(Tier::Fast, Tier::Balanced);
  EXPECT_LT(Tier::Balanced, Tier::Reasoning);
  EXPECT_EQ(tier_name(Tier::Balanced), "balanced");
  EXPECT_EQ(intent_name(std::nullopt), std::nullopt);
  EXPECT_EQ(intent_name(Intent::MultiHop), "multi_hop");
}

TEST(IntentTier, NameMatchingErrors) {
  const std::string all_intents =
      "one of `lookup`, `extraction`, `summarization`, `synthesis`, `reasoning`, `multi_hop`, `code`, `chitchat`";
  // Names match byte for byte, with no trimming, case folding or hyphen for underscore. The
  // refused text is quoted as given, so an empty name shows as an empty pair of backticks.
  for (const char* bad : {"multi-hop", "MultiHop", " lookup", ""}) {
    EXPECT_EQ(intent_from_text(bad).error().message(), fmt::format("unknown variant `{}`, expected {}", bad, all_intents));
  }
  EXPECT_EQ(tier_from_text("Balanced").error().message(),
            "unknown variant `Balanced`, expected one of `fast`, `balanced`, `reasoning`");
  EXPECT_EQ(*tier_from_name("fast"), Tier::Fast);
  // The second argument describes a value that came with the name. A known name then fails because
  // of that value, but an unknown name is reported first, as the next check shows.
  EXPECT_EQ(tier_from_name("fast", "integer `1`").error().message(),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(tier_from_name("Fast", "integer `1`").error().message(),
            "unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning`");
}

// This parser ignores case but still refuses surrounding spaces, and it answers nullopt where the
// other readers give an error text.
TEST(IntentTier, HeaderForm) {
  EXPECT_EQ(parse_tier_ignore_case("REASONING"), Tier::Reasoning);
  EXPECT_EQ(parse_tier_ignore_case("Balanced"), Tier::Balanced);
  for (const char* none : {"", " fast", "fast ", "fäst", "medium"}) {
    EXPECT_EQ(parse_tier_ignore_case(none), std::nullopt) << none;
  }
}

TEST(IntentTier, YamlReaders) {
  // Three spellings of a name are read here: a plain scalar, a tag with nothing after it, and a
  // tag followed by null.
  auto ok = yaml::from_yaml<TIntentRecord>("intent: multi_hop\ntier: !balanced\nintents: [code, !chitchat ~]\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->intent, Intent::MultiHop);
  EXPECT_EQ(ok->tier, Tier::Balanced);
  EXPECT_EQ(ok->intents, (std::vector<Intent>{Intent::Code, Intent::Chitchat}));
  // The document leaves out `intent` and `intents`, and it still reads.
  EXPECT_EQ(yaml::from_yaml<TIntentRecord>("tier: ~\n")->tier, std::nullopt);

  struct Case {
    const char* yaml;
    const char* message;
  };
  // A plain `null` is taken as a name, not as a missing value. The column is where the value
  // starts, counted from 1: "intent: " takes 8 characters, so its value is at column 9.
  const Case cases[] = {
      {"intent: null\n",
       "intent: unknown variant `null`, expected one of `lookup`, `extraction`, `summarization`, `synthesis`, "
       "`reasoning`, `multi_hop`, `code`, `chitchat` at line 1 column 9"},
      {"tier: Fast\n", "tier: unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning` at line 1 column 7"},
      {"tier: {fast: ~}\n", "tier: invalid type: map, expected a YAML tag starting with '!' at line 1 column 7"},
      {"intents: [[code]]\n",
       "intents[0]: invalid type: sequence, expected a YAML tag starting with '!' at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = yaml::from_yaml<TIntentRecord>(c.yaml);
    // error() is read next, so an unexpected success has to end the test here.
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zelph
