// The answer-template language: placeholders, paths, filters and the count
// of placeholders the data fills.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "learn/answer_template.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace {

// A parse failure is recorded without ending the test: the caller gets a JSON null, and the
// offending text is printed with the failure.
boost::json::value json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : boost::json::value();
}

// The two rows have different keys so that tables must merge columns, and "x|y" holds the
// character that separates cells. "nil" is present but null, unlike a missing key.
constexpr const char* kData =
    R"({"n":1234567.891,"share":0.1234,"half":2.5,"neg":-2.5,"pct":"45%","word":"abc","nil":null,)"
    R"("rows":[{"a":1,"b":"x|y"},{"a":2,"c":null}],"names":["Ann","Bo"],"empty":[],"obj":{"k":[1,true]},)"
    R"("city":"Oslo"})";

TEST(AnswerTemplate, RendersPlaceholders) {
  const boost::json::value data = json(kData);
  const NamedValues named{{"city", "Bergen"}};
  // The less obvious rows: an index may carry a plus sign but not a minus or trailing letters.
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The string "45%" reads as 45,
  // which P0 multiplies by 100 into 4,500%. Filter names are case-sensitive, so n0 leaves the
  // number as it is. A placeholder closes at the first "}}", which leaves the third brace of
  // "{{word}}}" as text.
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"", ""},
      {"no placeholders at all", "no placeholders at all"},
      {"{{ word | N0 }}!", "abc!"},
      {"{{word}}", "abc"},
      {"[{{missing}}][{{missing|N0}}][{{nil}}][{{nil|table}}]", "[][][][]"},
      {"{{_raw}} / {{_raw|table}}", "RAW / RAW"},
      {"{{city}} {{city|N0}}", "Bergen Bergen"},  // the named value wins and ignores its filter
      {"{{a|b|c}}", ""},                          // path a is missing
      {"{{word|b|c}}", "abc"},                    // filter "b|c" is no filter
      {"{{rows.1.a}} {{rows.+1.a}} [{{rows.-1.a}}] [{{rows.01x.a}}] [{{rows.2.a}}] [{{rows.}}]", "2 2 [] [] [] []"},
      {"{{n|N0}} {{n|N1}} {{share|P0}} {{share|P1}}", "1,234,568 1,234,567.9 12% 12.3%"},
      {"{{half|N0}} {{neg|N0}} {{pct|N0}} {{pct|P0}} {{word|N0}} {{n|n0}}",
       "3 -3 45 4,500% abc 1234567.891"},
      {"{{names|table}}", "Ann, Bo"},
      {"{{obj|table}} {{obj}} {{obj.k}}", R"({"k":[1,true]} {"k":[1,true]} [1,true])"},
      {"{{empty|count}} {{rows|count}} {{word|count}}", "0 2 abc"},
      {"{{empty|table}}|", "|"},
      {"{{word}} then {{unclosed", "abc then {{unclosed"},
      {"{{}}x{{word}}", "xabc"},
      {"{{word}}}", "abc}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_template(c.tmpl, data, "RAW", named, 50), c.want) << c.tmpl;
  }
}

TEST(AnswerTemplate, TablesTakeColumnsFromTheRowsShown) {
  const boost::json::value data = json(kData);
  // Columns follow first appearance: a and b from the first row, then c from the second, although
  // its value there is null. The pipe in "x|y" is escaped so that it doesn't open another cell.
  EXPECT_EQ(render_template("{{ rows | table }}", data, "", {}, 50),
            "| a | b | c |\n| --- | --- | --- |\n| 1 | x\\|y |  |\n| 2 |  |  |\n");
  // With one row shown, column c disappears because only the hidden second row has it, and a
  // closing line gives the shown and total counts.
  EXPECT_EQ(render_template("{{rows|table}}", data, "", {}, 1),
            "| a | b |\n| --- | --- |\n| 1 | x\\|y |\n\n(1 of 2 rows shown)");
  // Non-objects count towards the limit and get a row of empty cells.
  EXPECT_EQ(render_template("{{r|table}}", json(R"({"r":[3,{"a":"line\nfeed"}]})"), "", {}, 50),
            "| a |\n| --- |\n|  |\n| line\nfeed |\n");
  // A limit of zero gives empty text, even for a list of plain strings.
  EXPECT_EQ(render_template("{{names|table}}", json(kData), "", {}, 0), "");
  // Keys seen in earlier rows are not repeated, whatever their order.
  EXPECT_EQ(render_template("{{r|table}}", json(R"({"r":[{"b":1,"a":2},{"c":3,"a":4,"b":5},{"d":6,"c":7}]})"), "", {}, 50),
            "| b | a | c | d |\n| --- | --- | --- | --- |\n| 1 | 2 |  |  |\n| 5 | 4 | 3 |  |\n|  |  | 7 | 6 |\n");
}

// A short template repeating a placeholder over a large value stops at the
// limit instead of building the whole text; at the limit itself it renders.
TEST(AnswerTemplate, RenderingStopsAtItsLimit) {
  std::string many;
  // Rendered in full this would be about a gigabyte: 100,000 copies of 10,001 bytes. The limit of
  // 1,048,576 bytes is passed in the 105th copy.
  for (int i = 0; i < 100000; ++i) many += "{{city}} ";
  const boost::json::value big = boost::json::object{{"city", std::string(10000, 'x')}};
  EXPECT_FALSE(render_template_within(many, big, "", {}, 50, 1 << 20));

  const boost::json::value data = json(kData);
  // Most templates come as a pair, at the exact length of their output and one byte below it. The
  // full table is 14 + 20 + 16 + 12 = 62 bytes, so 61 fails. Text outside placeholders counts too,
  // and empty output within a zero limit is an empty string, not nullopt.
  struct Case {
    const char* tmpl;
    size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"{{word}} {{word}}", 7, "abc abc"},
      {"{{word}} {{word}}", 6, std::nullopt},
      {"text only", 9, "text only"},
      {"text only", 8, std::nullopt},
      {"{{_raw}}{{_raw}}", 6, "RAWRAW"},
      {"{{_raw}}{{_raw}}", 5, std::nullopt},
      {"{{city}}", 6, "Bergen"},
      {"{{city}}", 5, std::nullopt},
      {"{{rows|table}}", 62, "| a | b | c |\n| --- | --- | --- |\n| 1 | x\\|y |  |\n| 2 |  |  |\n"},
      {"{{rows|table}}", 61, std::nullopt},
      {"{{rows|table}}", 30, std::nullopt},
      {"{{names|table}}", 7, "Ann, Bo"},
      {"{{names|table}}", 6, std::nullopt},
      {"{{word}} then {{unclosed", 19, "abc then {{unclosed"},
      {"{{word}} then {{unclosed", 18, std::nullopt},
      {"", 0, ""},
  };
  const NamedValues named{{"city", "Bergen"}};
  for (const Case& c : cases) {
    EXPECT_EQ(render_template_within(c.tmpl, data, "RAW", named, 50, c.limit), c.want) << c.tmpl << " " << c.limit;
  }
}

// Both bounds are inclusive.
TEST(AnswerTemplate, TemplateBounds) {
  std::string at_most;
  for (size_t i = 0; i < kMaxTemplatePlaceholders; ++i) at_most += "{{a}}";
  EXPECT_TRUE(template_within_bounds(at_most));
  // An opening "{{" counts even when it is never closed, so this one goes over the limit.
  EXPECT_FALSE(template_within_bounds(at_most + "{{"));
  EXPECT_TRUE(template_within_bounds(std::string(kMaxTemplateBytes, 'x')));
  EXPECT_FALSE(template_within_bounds(std::string(kMaxTemplateBytes + 1, 'x')));
  EXPECT_TRUE(template_within_bounds(""));
}

TEST(AnswerTemplate, NumberFormats) {
  // Values are JSON source, so a quoted number tests string parsing: "1e3" is read as 1000, while
  // "12 %" with its space stays text. The largest 64-bit integer prints one higher, as its nearest
  // double.
  struct Case {
    const char* value;
    const char* filter;
    const char* want;
  } cases[] = {
      {"0.5", "N0", "1"},          {"-0.5", "N0", "-1"},        {"1.25", "N1", "1.3"},
      {"999.96", "N1", "1,000.0"}, {"-1234.5", "N2", "-1,234.50"}, {"\"1e3\"", "N0", "1,000"},
      {"\"12 %\"", "N0", "12 %"},  {"\"\"", "N0", ""},          {"true", "N0", "true"},
      {"123", "P0", "12,300%"},    {"\"0.5%%\"", "P0", "50%"},  {"18446744073709551615", "N0", "18,446,744,073,709,551,616"},
      // Zero has no sign, however it was reached.
      {"-0.4", "N0", "0"},         {"-0.04", "N1", "0.0"},      {"-0.004", "P0", "0%"},
      {"-0.0", "N2", "0.00"},      {"\"-0.2\"", "N0", "0"},     {"-0.6", "N0", "-1"},
  };
  for (const Case& c : cases) {
    const boost::json::value data = json(std::string(R"({"v":)") + c.value + "}");
    EXPECT_EQ(render_template(std::string("{{v|") + c.filter + "}}", data, "", {}, 50), c.want)
        << c.value << " " << c.filter;
  }
  // Only the digits between the sign and the decimal point are grouped.
  EXPECT_EQ(group_thousands("-1234567.891"), "-1,234,567.891");
  EXPECT_EQ(group_thousands("123"), "123");
  EXPECT_EQ(group_thousands("1234"), "1,234");
}

TEST(AnswerTemplate, CountsPlaceholdersWithData) {
  const boost::json::value data = json(kData);
  EXPECT_EQ(count_resolved_placeholders("{{_raw}} {{word|N0}} {{nil}} {{missing}} {{city}}", data), 3u);
  // The second "{{" runs to the next "}}" and swallows the third, making the path "word {{word",
  // which the data lacks. Only the first placeholder counts.
  EXPECT_EQ(count_resolved_placeholders("{{word}} {{word {{word}}", data), 1u);
  EXPECT_EQ(count_resolved_placeholders("plain", data), 0u);
  ASSERT_NE(lookup_path(data, "nil"), nullptr);  // a present null is found
  // This index is 2^64, one past the 64-bit range; it must not wrap round to row 0.
  EXPECT_EQ(lookup_path(data, "rows.18446744073709551616"), nullptr);
  // A string has no elements to step into, so a path going on past one finds nothing.
  EXPECT_EQ(lookup_path(data, "word.0"), nullptr);
}

}  // namespace
}  // namespace zelph
