#include "planner/tool_schema.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/parse.hpp>

#include <string>

#include "util/json_write.hpp"
#include "util/regex.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

// One line per slot: "name type optional values min max default", or the
// failure's debug text.
std::string specs_text(std::string_view schema) {
  auto r = slot_specs_from_json_schema(json::parse(schema));
  if (auto* out = std::get_if<SlotOutcome>(&r)) return out->debug_text();
  std::string text;
  for (const SlotSpec& s : std::get<std::vector<SlotSpec>>(r)) {
    text += s.name + " " + s.type + (s.optional ? " opt" : " req");
    for (const auto& v : s.values) text += " " + v;
    if (s.min) text += " min=" + std::to_string(*s.min);
    if (s.max) text += " max=" + std::to_string(*s.max);
    if (s.default_value) text += " default=" + write_json(*s.default_value);
    if (s.pattern) text += " /" + s.pattern->pattern() + "/";
    text += "\n";
  }
  return text;
}

TEST(ToolSchema, PropertiesBecomeSpecsInDocumentOrder) {
  struct Case {
    const char* schema;
    const char* want;
  } cases[] = {
      {R"({"type":"object"})", ""},
      {R"({"properties":[]})", ""},
      {R"([1,2])", ""},
      {R"({"type":"object","properties":{"z":{"type":"string"},"a":{"type":"integer","minimum":1,"maximum":9.5}},
           "required":["a","missing"]})",
       "z string opt\na integer req min=1.000000 max=9.500000\n"},
      // enum decides first, even over an unfillable type; non-string items are skipped
      {R"({"properties":{"k":{"type":"array","enum":["a",1,"b"]}}})", "k enum opt a b\n"},
      // an enum of numbers only keeps the type
      {R"({"properties":{"n":{"type":"integer","enum":[1,2]}}})", "n integer opt\n"},
      // a type that is not a text (a list of names), or no type: string
      {R"({"properties":{"t":{"type":["string","null"]},"u":{},"v":3}})", "t string opt\nu string opt\nv string opt\n"},
      {R"({"properties":{"b":{"type":"boolean","default":null},"s":{"type":"string","default":{"x":1}}}})",
       "b boolean opt default=null\ns string opt default={\"x\":1}\n"},
      // non-number bounds and a non-array required are ignored
      {R"({"properties":{"n":{"type":"number","minimum":"1"}},"required":"n"})", "n number opt\n"},
      // an unsupported type fails the whole tool, naming the first such property
      {R"({"properties":{"ok":{"type":"string"},"list":{"type":"array"},"obj":{"type":"object"}}})",
       R"(Unfillable("list"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(specs_text(c.schema), c.want) << c.schema;
}

TEST(ToolSchema, PatternsMatchTheWholeValue) {
  auto specs = std::get<std::vector<SlotSpec>>(slot_specs_from_json_schema(json::parse(R"({"properties":{
      "day":{"type":"string","format":"date"},
      "both":{"type":"string","format":"date","pattern":"[a-z]+"},
      "alt":{"type":"string","pattern":"a|b"},
      "empty":{"type":"string","pattern":""},
      "bad":{"type":"string","pattern":"(unclosed"},
      "backref":{"type":"string","pattern":"(a)\\1"},
      "time":{"type":"string","format":"time"}}})")));
  ASSERT_EQ(specs.size(), 7u);
  auto full = [](const SlotSpec& s, std::string_view v) { return RE2::FullMatch(v, *s.pattern); };
  auto partial = [](const SlotSpec& s, std::string_view v) { return RE2::PartialMatch(v, *s.pattern); };
  ASSERT_TRUE(specs[0].pattern);
  EXPECT_TRUE(partial(specs[0], "2024-05-01"));
  EXPECT_FALSE(partial(specs[0], "on 2024-05-01"));
  EXPECT_FALSE(partial(specs[0], "2024-05-01x"));
  ASSERT_TRUE(specs[1].pattern);  // the pattern wins over the format
  EXPECT_TRUE(partial(specs[1], "abc"));
  EXPECT_FALSE(partial(specs[1], "2024-05-01"));
  // The alternation is grouped before it is anchored.
  EXPECT_TRUE(partial(specs[2], "a"));
  EXPECT_FALSE(partial(specs[2], "ab"));
  EXPECT_FALSE(partial(specs[2], "xb"));
  ASSERT_TRUE(specs[3].pattern);
  EXPECT_TRUE(full(specs[3], ""));
  EXPECT_FALSE(partial(specs[3], "x"));
  // Patterns the engine refuses are dropped and the tool stays usable.
  EXPECT_FALSE(specs[4].pattern);
  EXPECT_FALSE(specs[5].pattern);
  EXPECT_FALSE(specs[6].pattern);
}

TEST(ToolSchema, ClientPatternsAreBoundedAndLinear) {
  // The compile error carries the engine's text.
  auto bad = compile_client_pattern("(unclosed", "^(?:", ")$");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "missing ): (unclosed");
  // A pattern whose program passes the budget is refused.
  auto huge = compile_client_pattern("((a{1,100}){1,100}){1,100}", "^(?:", ")$");
  ASSERT_FALSE(huge.ok());
  EXPECT_FALSE(huge.error().message().empty());
  auto specs = std::get<std::vector<SlotSpec>>(slot_specs_from_json_schema(
      json::parse(R"({"properties":{"big":{"type":"string","pattern":"((a{1,100}){1,100}){1,100}"}}})")));
  EXPECT_FALSE(specs[0].pattern);

  // Catastrophic backtracking for a backtracking engine; linear time here
  // (a backtracking engine would not finish this test).
  auto nested = std::get<std::vector<SlotSpec>>(
      slot_specs_from_json_schema(json::parse(R"({"properties":{"p":{"type":"string","pattern":"(a+)+$"}}})")));
  ASSERT_TRUE(nested[0].pattern);
  const std::string value = std::string(10000, 'a') + "!";
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(RE2::FullMatch(value, *nested[0].pattern));
  EXPECT_TRUE(RE2::FullMatch(std::string(10000, 'a'), *nested[0].pattern));
}

}  // namespace
}  // namespace zelph
