/*
 * Checks how a Tier or an Intent is read from a parsed JSON value, and the exact text of the
 * refusals. The value may be the bare name, or an object whose single key is the name and whose
 * value is null. Each text goes through json() first, so syntax is settled before the reader runs,
 * and tier_error() then reduces a result to its message for the table to compare.
 */
#include "api/intent_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/json_record.hpp"

namespace zelph {
namespace {

// The result is dereferenced without a check, so the text must be valid JSON.
boost::json::value json(std::string_view text) { return *parse_json(text); }

// An accepted value gives an empty string; no row expects one, so a form wrongly accepted fails
// its row.
std::string tier_error(std::string_view text) {
  auto t = tier_map_from_json(json(text));
  return t.ok() ? "" : t.error().message();
}

TEST(IntentJson, MapForms) {
  EXPECT_EQ(*tier_map_from_json(json("\"fast\"")), Tier::Fast);
  EXPECT_EQ(*tier_map_from_json(json("{\"fast\":null}")), Tier::Fast);
  EXPECT_EQ(*intent_map_from_json(json("\"reasoning\"")), Intent::Reasoning);
  EXPECT_EQ(*tier_map_from_json(json("\"reasoning\"")), Tier::Reasoning);
  EXPECT_EQ(*intent_map_from_json(json("{\"multi_hop\":null}")), Intent::MultiHop);

  struct Case {
    const char* in;
    const char* err;
  };
  // Numbers are named as parsed: `1.0` stays a floating point, while 18446744073709551615, the
  // largest unsigned 64-bit value, is still an integer.
  const Case cases[] = {
      {"{\"fast\":1}", "invalid type: integer `1`, expected unit variant"},
      {"{\"fast\":-2.5}", "invalid type: floating point `-2.5`, expected unit variant"},
      {"{\"fast\":\"x\"}", "invalid type: string \"x\", expected unit variant"},
      {"{\"fast\":{}}", "invalid type: map, expected unit variant"},
      // An unknown name wins over the accompanying value.
      {"{\"slow\":1}", "unknown variant `slow`, expected one of `fast`, `balanced`, `reasoning`"},
      {"\"Balanced\"", "unknown variant `Balanced`, expected one of `fast`, `balanced`, `reasoning`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"fast\":null,\"balanced\":null}", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"-2", "invalid type: integer `-2`, expected string or map"},
      {"18446744073709551615", "invalid type: integer `18446744073709551615`, expected string or map"},
      {"1.0", "invalid type: floating point `1.0`, expected string or map"},
      {"[\"fast\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(tier_error(c.in), c.err) << c.in;
  EXPECT_EQ(intent_map_from_json(json("\"multi-hop\"")).error().message(),
            "unknown variant `multi-hop`, expected one of `lookup`, `extraction`, `summarization`, `synthesis`, "
            "`reasoning`, `multi_hop`, `code`, `chitchat`");
}

}  // namespace
}  // namespace zelph
