// Routing rules: reading the three records and converting `arguments` to
// JSON. Matching is the router's (tests/router/analysis_test.cpp).
#include "config/rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

// Checks how routing rules are read from YAML, how a rule's `arguments` become JSON, and how rule
// keywords are lowered. `rules` places a list of rules inside a complete document and returns the
// parsed records or the error, and `rules_error` turns that into one string for the table of
// failing inputs. The conversion test also goes through `rules` and compares the arguments as
// written by write_json. The keyword test at the end builds its rules directly and parses nothing.
Result<std::vector<Rule>> rules(std::string_view rules_yaml) {
  auto r = parse_config(fmt::format("providers:\nmodels:\nrouting:\n  rules:\n{}", rules_yaml));
  if (!r.ok()) return r.error();
  return r->routing.rules;
}

// Gives <ok> when the rules parse, so a case that wrongly succeeds fails on a readable mismatch.
std::string rules_error(std::string_view rules_yaml) {
  auto r = rules(rules_yaml);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(RuleRecords, Reading) {
  // The three rules cover a full record, one whose keys are empty or null, and one whose tool is
  // left empty.
  auto r = rules(
      "    - name: orders\n"
      "      any: [order, ~]\n"
      "      pattern: 'order (?P<id>\\d+)'\n"
      "      intent: lookup\n"
      "      tier: fast\n"
      "      respond_with_tool:\n"
      "        name: get_order\n"
      "        arguments: {id: '{{id}}'}\n"
      "        after_result: {template: 'Order {{result.id}}'}\n"
      "    - name: bare\n"
      "      any:\n"
      "      pattern: ~\n"
      "      intent:\n"
      "      tier: null\n"
      "      respond_with_tool: {name: t, after_result: ~}\n"
      "    - name: no_tool\n"
      "      respond_with_tool:\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const Rule& a = (*r)[0];
  EXPECT_EQ(a.name, "orders");
  // Inside a list of texts ~ is kept as the text "~", while `pattern: ~` in the second rule means
  // no pattern.
  EXPECT_EQ(a.any, (std::vector<std::string>{"order", "~"}));
  EXPECT_EQ(a.pattern, "order (?P<id>\\d+)");
  EXPECT_EQ(a.intent, Intent::Lookup);
  EXPECT_EQ(a.tier, Tier::Fast);
  ASSERT_TRUE(a.respond_with_tool);
  EXPECT_EQ(a.respond_with_tool->name, "get_order");
  // Placeholders such as {{id}} are stored as plain text; reading does not fill them in. The
  // quotes in the YAML are needed, because an unquoted {{ would open a mapping.
  EXPECT_EQ(write_json(a.respond_with_tool->arguments), R"({"id":"{{id}}"})");
  ASSERT_TRUE(a.respond_with_tool->after_result);
  EXPECT_EQ(a.respond_with_tool->after_result->template_text, "Order {{result.id}}");
  // The YAML gives only a template, so max_rows must come from its default of 50.
  EXPECT_EQ(a.respond_with_tool->after_result->max_rows, 50u);

  // Empty and null keys leave the fields as in a new Rule. Arguments that are left out give an
  // empty object, not null, and `after_result: ~` gives no record.
  Rule bare;
  bare.name = "bare";
  bare.respond_with_tool = RespondWithTool{"t", boost::json::object(), std::nullopt};
  EXPECT_EQ((*r)[1], bare);
  // `respond_with_tool` without a value means no tool at all, so the rule equals one with just a
  // name.
  Rule no_tool;
  no_tool.name = "no_tool";
  EXPECT_EQ((*r)[2], no_tool);
}

TEST(RuleRecords, ReadingErrors) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // A bare dash counts as a rule with no keys and lacks its `name`, while `- ~` is a null where a
  // record is expected. Missing and repeated fields are reported at the start of their mapping, so
  // `{name: a, name: b}` points to column 7, the opening brace.
  const Case cases[] = {
      {"    -\n", "routing.rules[0]: missing field `name` at line 5 column 6"},
      {"    - {any: [x]}\n", "routing.rules[0]: missing field `name` at line 5 column 7"},
      {"    - [x]\n", "routing.rules[0]: invalid type: sequence, expected struct Rule at line 5 column 7"},
      {"    - x\n", "routing.rules[0]: invalid type: string \"x\", expected struct Rule at line 5 column 7"},
      {"    - ~\n", "routing.rules[0]: invalid type: unit value, expected struct Rule at line 5 column 7"},
      {"    - {name: a, name: b}\n", "routing.rules[0]: duplicate field `name` at line 5 column 7"},
      {"    - {name: a, respond_with_tool: {}}\n",
       "routing.rules[0].respond_with_tool: missing field `name` at line 5 column 36"},
      {"    - {name: a, respond_with_tool: {name: t, after_result: {max_rows: 1}}}\n",
       "routing.rules[0].respond_with_tool.after_result: missing field `template` at line 5 column 60"},
      {"    - {name: a, respond_with_tool: {name: t, after_result: {template: x, max_rows: }}}\n",
       "routing.rules[0].respond_with_tool.after_result.max_rows: invalid type: unit value, expected usize at line "
       "5 column 84"},
      {"    - {name: a, intent: Lookup}\n",
       "routing.rules[0].intent: unknown variant `Lookup`, expected one of `lookup`, `extraction`, `summarization`, "
       "`synthesis`, `reasoning`, `multi_hop`, `code`, `chitchat` at line 5 column 25"},
      {"    - {name: a, respond_with_tool: {name: t, arguments: {[k]: v}}}\n",
       "routing.rules[0].respond_with_tool.arguments: invalid type: sequence, expected a string at line 5 column "
       "58"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules_error(c.yaml), c.message) << c.yaml;
}

TEST(RuleArguments, YamlToJson) {
  struct Case {
    std::string arguments;  // the text after "arguments:", or "<absent>"
    std::string json;
  };
  // Unquoted words are typed and quoted ones stay text: 0x10 becomes 16 and +7 becomes 7, but '1',
  // yes and 0123 are strings. JSON has no infinity or NaN, so these become null. Keys are taken as
  // text, even 1, true and ~. Key order is kept, a repeated key takes the later value, and an
  // alias is replaced by the content it refers to.
  const Case cases[] = {
      {"<absent>", "{}"},
      {"", "null"},
      {" ~", "null"},
      {" NULL", "null"},
      {" {b: 1, a: x, c: {z: 1, y: [1, ~, 'x']}}", R"({"b":1,"a":"x","c":{"z":1,"y":[1,null,"x"]}})"},
      {" {}", "{}"},
      {" []", "[]"},
      {" 'plain'", R"("plain")"},
      {" x", R"("x")"},
      {" '1'", R"("1")"},
      {" \"true\"", R"("true")"},
      {" !!str 12", R"("12")"},
      {" [true, False, yes, 1.5, -3, 0x10, +7, 0123, 1e3, .inf, -.Inf, .nan, 18446744073709551615]",
       R"([true,false,"yes",1.5,-3,16,7,"0123",1000.0,null,null,null,18446744073709551615])"},
      {" {1: a, true: b, ~: c}", R"({"1":"a","true":"b","~":"c"})"},
      {" {a: 1, a: 2, b: 3}", R"({"a":2,"b":3})"},
      {" {q: \"say \\\"hi\\\"\\n\"}", R"({"q":"say \"hi\"\n"})"},
      {" |\n          line one\n          line two\n", R"("line one\nline two\n")"},
      {" {x: &v [1, 2], y: *v}", R"({"x":[1,2],"y":[1,2]})"},
      {" {k: }", R"({"k":null})"},
  };
  for (const auto& c : cases) {
    std::string yaml = "    - name: r\n      respond_with_tool:\n        name: t\n";
    // Leaving the key out and writing it without a value are different inputs: the first gives {},
    // the second null. The marker is therefore needed beside the empty string.
    if (c.arguments != "<absent>") yaml += "        arguments:" + c.arguments + "\n";
    auto r = rules(yaml);
    ASSERT_TRUE(r.ok()) << c.arguments << ": " << r.error().message();
    EXPECT_EQ(write_json((*r)[0].respond_with_tool->arguments), c.json) << c.arguments;
  }
}

}  // namespace
}  // namespace zelph

namespace zelph {
namespace {

TEST(RuleKeywords, LoweredOnceFullyAndInOrder) {
  // The middle rule has no keywords and must still get an empty list in the result, so that list i
  // belongs to rule i.
  std::vector<Rule> rules(3);
  // The literals are split because a hex escape takes in as many hex digits as follow: without the
  // break, the e after \x9F and the B after \x9C would become part of the escape.
  rules[0].any = {"INVOICE", "Stra\xC3\x9F" "e", "\xC3\x9C" "BER"};
  rules[2].any = {"\xCE\xA3\xCE\x91\xCE\xA3", ""};  // ΣΑΣ, the empty keyword
  const std::vector<std::vector<std::string>> want = {
      {"invoice", "stra\xC3\x9F" "e", "\xC3\xBC" "ber"}, {}, {"\xCF\x83\xCE\xB1\xCF\x82", ""}};  // σας
  // Lowering goes beyond ASCII and looks at context: the last sigma of the word becomes the final
  // form (CF 82), the first the ordinary one (CF 83). The empty keyword is kept in its place.
  EXPECT_EQ(lowered_rule_keywords(rules), want);
}

}  // namespace
}  // namespace zelph
