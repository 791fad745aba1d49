// Deriving answer templates from worked answers, and the literal-data check.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "learn/answer_template.hpp"
#include "learn/template_derivation.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace {

TEST(TemplateDerivation, ReplacesLiteralsByTheirSources) {
  struct Case {
    const char* answer;
    const char* result;
    const char* args;
    std::optional<std::string> want;
  } cases[] = {
      {"the total is 1,234.5 units", R"({"total":1234.5})", "{}", "the total is {{total|N1}} units"},
      {"the total is 1234.5 units", R"({"total":1234.5})", "{}", "the total is {{total}} units"},
      {"about 1,235 units", R"({"total":1234.5})", "{}", "about {{total|N0}} units"},
      {"a share of 25%", R"({"share":0.25})", "{}", "a share of {{share|P0}}"},
      {"a share of 25.0%", R"({"share":0.25})", "{}", "a share of {{share|P1}}"},
      // A single digit is never a literal: neither the value 3 nor the
      // rounded forms 3 of 2.7 and 0 of 0.25.
      {"3 rooms, 3 beds", R"({"rooms":3})", "{}", std::nullopt},
      {"rated 2.7, so about 3 of 3 stars", R"({"rating":2.7})", "{}", "rated {{rating}}, so about 3 of 3 stars"},
      {"0 of 0.3 went", R"({"share":0.25})", "{}", "0 of {{share|N1}} went"},
      {"the answer is 42.", R"({"v":42})", "{}", "the answer is {{v}}."},
      {"Parisian Paris", R"({"city":"Paris"})", "{}", "Parisian {{city}}"},
      {"123 12.5 12,500 12, $12 -12 12.", R"({"n":12})", "{}", "123 12.5 12,500 {{n}}, ${{n}} -{{n}} {{n}}."},
      {"Oslo is cold", R"({"city":"Oslo"})", R"({"city":"Oslo"})", "{{args.city}} is cold"},
      {"Ann and Bo", R"([{"name":"Ann"},{"name":"Bo"}])", "{}", "{{0.name}} and {{1.name}}"},
      {"whatever", "not json", "{}", std::nullopt},
      {"nothing matches", R"({"v":"Oslo"})", "{}", std::nullopt},
      {"1.0 and 3.0", R"({"a":1.0,"b":3.0})", "{}", "{{a}} and {{b}}"},
      {"the value is 42", "42", "{}", "the value is {{}}"},
      {"it is 0.25 or 25%", "[[0.25]]", R"({"n":"25%"})", "it is {{0.0}} or {{args.n}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_answer_template(c.answer, c.result, c.args), c.want) << c.answer;
  }
}

TEST(TemplateDerivation, NeverMatchesInsideAPlaceholderItPutIn) {
  struct Case {
    const char* answer;
    const char* result;
    const char* args;
    const char* want;
  } cases[] = {
      // "2024" also stands in the path of the longer literal's placeholder.
      {"Sales in 2024 were 1,500", R"({"sales-2024-total":1500,"year":2024})", "{}",
       "Sales in {{year}} were {{sales-2024-total|N0}}"},
      // The literal "ab" in a path, at either end of a placeholder and
      // between two of them.
      {"abc ab", R"({"abc":"abc","x":"ab"})", "{}", "{{abc}} {{x}}"},
      {"Oslo 12 Oslo", R"({"Oslo 12 x":"Oslo 12","12":12,"Oslo":"Oslo"})", "{}", "{{Oslo 12 x}} {{Oslo}}"},
  };
  for (const Case& c : cases) {
    const auto got = derive_answer_template(c.answer, c.result, c.args);
    ASSERT_EQ(got, std::optional<std::string>(c.want)) << c.answer;
    // What the template says back over the same data is the answer.
    EXPECT_EQ(render_template(*got, *parse_json(c.result), c.result, {}, 50), c.answer);
  }
}

TEST(TemplateDerivation, RefusesATemplateFarLongerThanItsAnswer) {
  // A hundred two-byte literals, each replaced by a placeholder whose path
  // is as long as the bound allows, and one byte more.
  std::string answer;
  for (int i = 0; i < 100; ++i) answer += i ? " ab" : "ab";
  const size_t limit = max_derived_template_size(answer.size());
  EXPECT_GE(limit, 8 * answer.size());
  size_t path = 1;
  while (100 * (path + 1 + 4) + 99 <= limit) ++path;
  const auto derive = [&](size_t len) {
    return derive_answer_template(answer, R"({")" + std::string(len, 'k') + R"(":"ab"})", "{}");
  };
  const auto longest = derive(path);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 100 * (path + 4) + 99);
  EXPECT_LE(longest->size(), limit);
  EXPECT_FALSE(derive(path + 1));
  // A short answer has room for a long path.
  EXPECT_EQ(derive_answer_template("42", R"({")" + std::string(300, 'k') + R"(":42})", "{}"),
            "{{" + std::string(300, 'k') + "}}");
}

TEST(TemplateDerivation, BoundsThePlaceholdersOfATemplate) {
  // One distinct literal per word of the answer: one placeholder more than a
  // template may hold refuses it.
  const auto derive = [](size_t words) {
    std::string answer, result = "{";
    for (size_t i = 0; i < words; ++i) {
      const std::string value = "w" + std::to_string(10000 + i);
      answer += (i ? " " : "") + value;
      result += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"" + value + "\"";
    }
    return derive_answer_template(answer, result + "}", "{}");
  };
  const auto most = derive(kMaxTemplatePlaceholders);
  ASSERT_TRUE(most);
  EXPECT_TRUE(most->starts_with("{{0}} {{1}} {{2}}"));
  EXPECT_TRUE(template_within_bounds(*most));
  EXPECT_FALSE(derive(kMaxTemplatePlaceholders + 1));
}

TEST(TemplateDerivation, LongKeysAboveManyLeaves) {
  // The leaves under one long key share it; the template names the two the
  // answer uses with their whole paths.
  const std::string key(300, 'k');
  std::string result = R"({")" + key + R"(":{)";
  for (int i = 0; i < 2000; ++i) result += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
  result += "}}";
  EXPECT_EQ(derive_answer_template("v5 and v1999", result, "{}"),
            "{{" + key + ".m5}} and {{" + key + ".m1999}}");

  // A 96 KB turn: a 48 KB key whose value is every word of the answer. The
  // second placeholder passes the bound, and the work stops there.
  std::string answer;
  for (int i = 0; i < 16000; ++i) answer += "ab ";
  EXPECT_FALSE(derive_answer_template(answer, R"({")" + std::string(48 << 10, 'k') + R"(":"ab"})", "{}"));
  EXPECT_EQ(max_derived_template_size(answer.size()), kMaxTemplateBytes);
}

TEST(TemplateDerivation, LooksAtTheFirstFiftyElements) {
  std::string result = "[";
  for (int i = 0; i < 60; ++i) result += (i ? ",\"v" : "\"v") + std::to_string(100 + i) + "\"";
  result += "]";
  EXPECT_EQ(derive_answer_template("v149 v150", result, "{}"), "{{49}} v150");
  std::vector<TemplateSource> leaves;
  collect_json_leaves(*parse_json(R"({"a":{"b":[1,"x","yz",null,true]},"c":2.0})"), "", leaves);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].path, "a.b.0");
  EXPECT_EQ(leaves[1].path, "a.b.2");
  EXPECT_EQ(leaves[2].path, "c");
  EXPECT_EQ(leaves[2].text, "2.0");
}

TEST(TemplateDerivation, FindsLiteralDataOutsidePlaceholders) {
  const std::vector<std::string> vocab = {"Acme Corp"};
  struct Case {
    const char* tmpl;
    bool clean;
  } cases[] = {
      {"The weather in {{args.city}} is {{temp|N0}} degrees.", true},
      {"Due on {{2024-01-01}}", true},
      {"Due on 2024-01-01", false},
      {"Invoice INV-7 is {{status}}", false},
      {"It costs 42", false},
      {"Ask acme corp", false},
      {"Ask ACME CORP about {{x}}", false},
      {"{{x}} then {{ 2024-01-01 unclosed", false},
      {"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_has_no_literal_data(vocab, c.tmpl), c.clean) << c.tmpl;
  }
}

// The asker's own slot values become the argument that holds them, or there
// is no template; values inside placeholders, inside longer words, or not
// in the question at all are left alone.
TEST(TemplateDerivation, TheTeachingQuestionsOwnDataIsNeverKept) {
  const std::string question = "Write to customer Jane Doe of Elm Street about invoice INV-77";
  struct Case {
    const char* tmpl;
    const char* arguments;
    std::optional<std::string> want;
  } cases[] = {
      {"Dear Jane Doe, you owe {{total}}.", R"({"invoice":"INV-77"})", std::nullopt},
      {"Dear jane doe, you owe {{total}}.", R"({"invoice":"INV-77"})", std::nullopt},
      {"Dear Jane Doe of Elm Street, {{total}}.", R"({"who":"Jane Doe","street":"elm street"})",
       "Dear {{args.who}} of {{args.street}}, {{total}}."},
      {"Dear Jane Doe, Jane Doe owes {{total}}.", R"({"who":"Jane Doe","n":2})",
       "Dear {{args.who}}, {{args.who}} owes {{total}}."},
      {"Invoice INV-77 is {{status}}", R"({"invoice":"INV-77"})", "Invoice {{args.invoice}} is {{status}}"},
      {"Invoice INV-771 is {{status}}", "not json", "Invoice INV-771 is {{status}}"},
      // Case and spacing: token by token, any white space run for another.
      {"Dear JANE \u00a0\n DOE, {{total}}.", R"({"who":"jane doe"})", "Dear {{args.who}}, {{total}}."},
      // A part of a name is the name's data; so is it beside a non-ASCII letter or apostrophe.
      {"Dear Jane, you owe {{total}}.", R"({"who":"Jane Doe"})", std::nullopt},
      {"Dear Ms Doe, you owe {{total}}.", R"({"who":"Jane Doe"})", std::nullopt},
      {"Dear {{args.who}}, Jane\u2019s total is {{total}}.", R"({"who":"Jane Doe"})", std::nullopt},
      {"Dear {{args.who}}, Jane Doesworth owes {{total}}.", "not json", std::nullopt},
      {"Dear {{args.who}}, Doe\u00e9 owes {{total}}.", "not json", "Dear {{args.who}}, Doe\u00e9 owes {{total}}."},
      {"Dear Customer, you owe {{total}}.", "{}", "Dear Customer, you owe {{total}}."},
      {"Dear {{Jane Doe}}, {{total}}", "{}", "Dear {{Jane Doe}}, {{total}}"},
      {"Dear {{x}} {{y Jane Doe", "{}", std::nullopt},  // after an unclosed "{{" counts as outside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_question_data(c.tmpl, question, {}, c.arguments), c.want) << c.tmpl;
  }
  EXPECT_EQ(without_question_data("Hello {{x}}", "plain question without slots", {}, "{}"), "Hello {{x}}");

  // The question's date in another spelling is in no argument either.
  const std::string bought = "What did Jane Doe buy on 2026-05-02?";
  const std::string arguments = R"({"who":"Jane Doe","date":"2026-05-02"})";
  struct DateCase {
    const char* tmpl;
    std::optional<std::string> want;
  } dates[] = {
      {"On 2026-05-02, {{args.who}} bought {{item}}.", "On {{args.date}}, {{args.who}} bought {{item}}."},
      {"On the second of May, {{args.who}} bought {{item}}.", std::nullopt},
      {"On May 2nd, {{args.who}} bought {{item}}.", std::nullopt},
      {"On 02/05/2026, {{args.who}} bought {{item}}.", std::nullopt},
      {"On {{args.date}}, {{args.who}} bought {{item}} in May.", "On {{args.date}}, {{args.who}} bought {{item}} in May."},
  };
  for (const DateCase& c : dates) EXPECT_EQ(without_question_data(c.tmpl, bought, {}, arguments), c.want) << c.tmpl;

  // A question of many distinct values against a long template is refused
  // rather than looked through value by value; the same template against a
  // few values is kept.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += std::to_string(100000 + i) + " ";
  const std::string long_tmpl = "Your total is {{total}}. " + std::string(4096, 'x');
  EXPECT_EQ(without_question_data(long_tmpl, many, {}, "{}"), std::nullopt);
  EXPECT_EQ(without_question_data(long_tmpl, "numbers 100001 and 100002", {}, "{}"), long_tmpl);
}

// One long value against a long answer whose text repeats the value's start
// everywhere: a search that compares the value afresh at every place would
// take minutes over these (value times answer); the answer is looked through
// once per value.
TEST(TemplateDerivation, LongValueAgainstLongAnswerIsOnePass) {
  const std::string name = "A" + std::string(512 * 1024, 'a');
  struct Case {
    std::string question;
    std::string tmpl;
    std::optional<std::string> want;
  } cases[] = {
      // The value's start at every place, the value nowhere.
      {"Who is " + name + "b today?", std::string(2 * 1024 * 1024, 'a'), std::string(2 * 1024 * 1024, 'a')},
      // The value at every place, never standing alone.
      {"Who is " + name + " today?", "x" + std::string(2 * 1024 * 1024, 'a'), "x" + std::string(2 * 1024 * 1024, 'a')},
      // The value standing alone twice, found and replaced.
      {"Who is " + name + " today?", name + ", " + name + ".", std::nullopt},
  };
  // Compared, not printed: the texts are megabytes.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(without_question_data(cases[i].tmpl, cases[i].question, {}, "{}") == cases[i].want) << "case " << i;
  }
  EXPECT_TRUE(without_question_data(name + ", " + name + ".", "Who is " + name + " today?", {},
                                    "{\"who\":\"" + name + "\"}") == "{{args.who}}, {{args.who}}.");
}

// What no agreement may share: the template's own words are judged only for
// numbers in any script, addresses, dates and vocabulary entries; names in
// any case are left to agreement between requesters.
TEST(TemplateDerivation, KeepsOnlyTemplatesWithoutNumbersAddressesDatesOrVocabulary) {
  const std::vector<std::string> vocab = {"Acme Corp"};
  struct Case {
    const char* tmpl;
    bool kept;
  } cases[] = {
      // Placeholders and plain words, capitalised or not.
      {"It is {{temp}} degrees in {{args.city}}.", true},
      {"The weather in {{args.city}}: {{temp|N0}} degrees. Take a coat!\nHave a nice day.", true},
      {"{{args.city}} is sunny. Here is what I found: {{rows|table}}", true},
      {"It is {{temp}} degrees Celsius in {{args.city}}.", true},
      {"It is {{temp}} degrees in {{args.city}}, says the Met Office.", true},
      {"Your credit is {{credit}} EUR.", true},
      {"", true},
      // What is inside a placeholder is not the template's text.
      {"Due on {{2024-01-01}} for {{Jane Victim}}", true},
      // Digits of any script, codes with digits, addresses, dates in words.
      {"Dear customer (IBAN DE89370400440532013000), it is {{temp}} degrees.", false},
      {"it is {{temp}} degrees in 3 places", false},
      {"your plan v2 costs {{price}}", false},
      {"it is {{temp}} m\u00b2 in size", false},        // superscript two
      {"your seat is \u2462, {{x}}", false},             // circled three
      {"ends in \u0663\u0664 for {{x}}", false},        // Arabic-Indic digits
      {"ends in \uff17 for {{x}}", false},               // fullwidth seven
      {"write to help@example.com about {{x}}", false},
      {"see https://example.com/status for {{x}}", false},
      {"see www.example.com for {{x}}", false},
      {"due on the second of may: {{x}}", false},
      {"Ask acme corp about {{x}}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_keeps_no_data(vocab, c.tmpl), c.kept) << c.tmpl;
  }
}

}  // namespace
}  // namespace zelph
