// Routing rules: reading the three records, converting `arguments` to JSON,
// matching questions, and filling placeholders with escaped captures.
#include "config/rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

Result<std::vector<Rule>> rules(std::string_view rules_yaml) {
  auto r = parse_config(fmt::format("providers:\nmodels:\nrouting:\n  rules:\n{}", rules_yaml));
  if (!r.ok()) return r.error();
  return r->routing.rules;
}

std::string rules_error(std::string_view rules_yaml) {
  auto r = rules(rules_yaml);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

CompiledRules compiled(std::string_view rules_yaml) {
  auto r = rules(rules_yaml);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  auto c = CompiledRules::compile(*r);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : CompiledRules{};
}

TEST(RuleRecords, Reading) {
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
  EXPECT_EQ(a.any, (std::vector<std::string>{"order", "~"}));
  EXPECT_EQ(a.pattern, "order (?P<id>\\d+)");
  EXPECT_EQ(a.intent, Intent::Lookup);
  EXPECT_EQ(a.tier, Tier::Fast);
  ASSERT_TRUE(a.respond_with_tool);
  EXPECT_EQ(a.respond_with_tool->name, "get_order");
  EXPECT_EQ(write_json(a.respond_with_tool->arguments), R"({"id":"{{id}}"})");
  ASSERT_TRUE(a.respond_with_tool->after_result);
  EXPECT_EQ(a.respond_with_tool->after_result->template_text, "Order {{result.id}}");
  EXPECT_EQ(a.respond_with_tool->after_result->max_rows, 50u);

  Rule bare;
  bare.name = "bare";
  bare.respond_with_tool = RespondWithTool{"t", boost::json::object(), std::nullopt};
  EXPECT_EQ((*r)[1], bare);
  Rule no_tool;
  no_tool.name = "no_tool";
  EXPECT_EQ((*r)[2], no_tool);
}

TEST(RuleRecords, ReadingErrors) {
  struct Case {
    std::string yaml;
    std::string message;
  };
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
    if (c.arguments != "<absent>") yaml += "        arguments:" + c.arguments + "\n";
    auto r = rules(yaml);
    ASSERT_TRUE(r.ok()) << c.arguments << ": " << r.error().message();
    EXPECT_EQ(write_json((*r)[0].respond_with_tool->arguments), c.json) << c.arguments;
  }
}

TEST(RuleMatching, KeywordsAndPatterns) {
  struct Case {
    std::string rules_yaml;
    std::string question;
    std::optional<size_t> match;
  };
  const Case cases[] = {
      {"    - {name: any, any: ['']}\n", "", 0},
      {"    - {name: sql, any: [sql]}\n", "Is NoSQL faster?", 0},
      {"    - {name: sql, any: [SQL]}\n", "which sql dialect", 0},
      {"    - {name: none, any: []}\n", "anything", std::nullopt},
      {"    - {name: fr, any: [ÉCOLE]}\n", "Où est l'école ?", 0},
      // Full lower-casing: a capital sigma at the end of a word becomes the final form.
      {"    - {name: el, any: [οδος]}\n", "ΟΔΟΣ", 0},
      {"    - {name: cs, pattern: 'Order \\d+'}\n", "order 42", std::nullopt},
      {"    - {name: cs, pattern: 'Order \\d+'}\n", "my Order 42 please", 0},
      {"    - {name: ci, pattern: '(?i)order \\d+'}\n", "ORDER 42", 0},
      {"    - {name: kw, any: [order], pattern: '^never$'}\n", "ORDER please", 0},
      {"    - {name: a, any: [x]}\n    - {name: b, any: [y]}\n    - {name: c, any: [y]}\n", "y", 1},
      {"    - {name: a, any: [x]}\n    - {name: b, pattern: 'y'}\n", "zzz", std::nullopt},
  };
  for (const auto& c : cases) {
    CompiledRules cr = compiled(c.rules_yaml);
    EXPECT_EQ(cr.first_match(c.question), c.match) << c.rules_yaml << c.question;
  }
}

TEST(RuleMatching, ToolArgumentsWithCaptures) {
  struct Case {
    std::string pattern;  // empty for a keyword-only rule
    std::string arguments;
    std::string question;
    std::string text;
  };
  const Case cases[] = {
      {"order (?P<id>\\d+)", "{id: '{{id}}', n: 1}", "order 42", R"({"id":"42","n":1})"},
      {"name (?P<n>.+)", "{q: '{{n}}'}", "name a\"b\\c\x01\t", R"({"q":"a\"b\\c\u0001\t"})"},
      {"(?P<a>x)|(?P<b>y)", "['{{a}}', '{{b}}']", "y", R"(["{{a}}","y"])"},
      {"(\\d+)", "['{{1}}']", "42", R"(["{{1}}"])"},
      {"^never$", "{id: '{{id}}'}", "order 42", R"({"id":"{{id}}"})"},
      {"", "{id: '{{id}}'}", "order 42", R"({"id":"{{id}}"})"},
      {"(?P<a>.*) and (?P<b>.*)", "'{{a}}/{{b}}/{{a}}'", "{{b}} and B", R"("{{b}}/B/{{b}}")"},
      {"(?P<id>\\d*)x", "'[{{id}}]'", "x", R"("[]")"},
      {"(?P<id>\\d+)", "", "7", "null"},
      {"(?P<id>\\d+)", "'{{{id}}}'", "7", R"("{7}")"},
  };
  for (const auto& c : cases) {
    std::string yaml = "    - name: r\n      any: [order]\n";
    if (!c.pattern.empty()) yaml += "      pattern: '" + c.pattern + "'\n";
    yaml += "      respond_with_tool:\n        name: t\n        arguments: " + c.arguments + "\n";
    CompiledRules cr = compiled(yaml);
    ASSERT_EQ(cr.size(), 1u);
    EXPECT_EQ(cr.tool_arguments(0, c.question), c.text) << c.pattern << " / " << c.question;
  }

  CompiledRules no_tool = compiled("    - {name: r, pattern: '(?P<id>\\d+)'}\n");
  EXPECT_EQ(no_tool.tool_arguments(0, "1"), "");
  EXPECT_EQ(no_tool.named_captures(0, "a 12 b"), (std::vector<std::pair<std::string, std::string>>{{"id", "12"}}));
  EXPECT_TRUE(no_tool.named_captures(0, "none").empty());
}

TEST(RuleMatching, InvalidPatternFailsCompile) {
  for (std::string_view pattern : {"(?P<a>", "(a)\\1", "(?=x)"}) {
    std::vector<Rule> rs(2);
    rs[0].name = "ok";
    rs[1].name = "bad";
    rs[1].pattern = std::string(pattern);
    auto c = CompiledRules::compile(rs);
    ASSERT_FALSE(c.ok()) << pattern;
    EXPECT_EQ(c.error().message().rfind("rule 'bad' has an invalid pattern: ", 0), 0u) << c.error().message();
  }
}

TEST(RuleMatching, EscapeAndSubstitute) {
  EXPECT_EQ(json_escape_content(std::string("a\"b\\c\b\f\n\r\t\x1f\x7f/é") + '\0'), "a\\\"b\\\\c\\b\\f\\n\\r\\t\\u001f\x7f/é\\u0000");
  EXPECT_EQ(substitute_placeholders("{{a}}{{b}}{{a", {{"a", "1"}}), "1{{b}}{{a");
  EXPECT_EQ(substitute_placeholders("{{a}}", {}), "{{a}}");
  EXPECT_EQ(unicode_lower("ÀÉÎ ΣΟΦΟΣ İ"), "àéî σοφος i̇");
  EXPECT_TRUE(keywords_match({"x", "ÉCOLE"}, unicode_lower("L'École")));
  EXPECT_FALSE(keywords_match({}, ""));
  EXPECT_FALSE(keywords_match({"ecole"}, unicode_lower("l'école")));
}

}  // namespace
}  // namespace zelph
