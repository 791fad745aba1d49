/*
 * Checks the debug text forms of floats and strings by exact comparison, from inputs listed beside
 * the text they must give. Floats come first, then plain strings and lists of strings, then the
 * string options. The options table drives both debug_str and append_debug_str, so the returned
 * and the appended form are held to the same text.
 */
#include "util/json_debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace zelph {
namespace {

TEST(JsonDebug, FloatForm) {
  struct Case {
    double in;
    const char* out;
  };
  // Whole numbers keep a ".0" in the plain form. The exponent form takes over somewhere between
  // 0.0001 and 0.00001 at the small end and between 1e15 and 1e16 at the large end.
  const Case cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},    {0.00042, "0.00042"}, {0.0001, "0.0001"},
      {0.00001, "1e-5"},  {2.5e-7, "2.5e-7"}, {3.0, "3.0"},         {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e300, "1.5e300"}, {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_f64(c.in), c.out) << c.out;
}

TEST(JsonDebug, TextForm) {
  EXPECT_EQ(debug_str("timed out"), "\"timed out\"");
  EXPECT_EQ(debug_str("say \"hi\"\\\n\r\t'"), "\"say \\\"hi\\\"\\\\\\n\\r\\t'\"");
  // The explicit length 3 is needed: made from the pointer alone, the view would end at the
  // leading zero byte and be empty.
  EXPECT_EQ(debug_str(std::string_view("\0\x01\x7f", 3)), "\"\\u{0}\\u{1}\\u{7f}\"");
  // Non-printable beyond ASCII: a no-break space and a zero-width joiner.
  EXPECT_EQ(debug_str("a\xC2\xA0" "b\xE2\x80\x8D"), "\"a\\u{a0}b\\u{200d}\"");
  EXPECT_EQ(debug_str("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
  EXPECT_EQ(debug_str("\xFF"), "\"\\u{fffd}\"");
  EXPECT_EQ(debug_str_list({}), "[]");
  EXPECT_EQ(debug_str_list({"a", "b\n"}), "[\"a\", \"b\\n\"]");
}

TEST(JsonDebug, TextFormOptions) {
  struct Case {
    std::string_view in;
    DebugStrOptions options;
    const char* out;
  };
  const DebugStrOptions plain;
  const DebugStrOptions nul{.nul_as_backslash_zero = true};
  const DebugStrOptions marks{.escape_combining_marks = true};
  const DebugStrOptions both{.nul_as_backslash_zero = true, .escape_combining_marks = true};
  // A combining acute accent after "e", and a half-width voiced sound mark,
  // which extends a grapheme without being a combining mark by category.
  const Case cases[] = {
      {std::string_view("a\0b", 3), plain, "\"a\\u{0}b\""},
      {std::string_view("a\0b", 3), nul, "\"a\\0b\""},
      {std::string_view("a\0b", 3), marks, "\"a\\u{0}b\""},
      {"e\xCC\x81", plain, "\"e\xCC\x81\""},
      {"e\xCC\x81", nul, "\"e\xCC\x81\""},
      {"e\xCC\x81", marks, "\"e\\u{301}\""},
      {"\xEF\xBE\x9E", marks, "\"\\u{ff9e}\""},
      {std::string_view("\0\xCC\x81\x01\xFF", 5), both, "\"\\0\\u{301}\\u{1}\\u{fffd}\""},
      {"caf\xC3\xA9", both, "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_str(c.in, c.options), c.out) << c.out;
    std::string appended = "x";
    // Starting from "x" shows that the call adds to the string and keeps what it held.
    append_debug_str(appended, c.in, c.options);
    EXPECT_EQ(appended, std::string("x") + c.out);
  }
}

}  // namespace
}  // namespace zelph
