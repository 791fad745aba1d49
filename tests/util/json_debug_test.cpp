#include "util/json_debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelph {
namespace {

TEST(JsonDebug, FloatForm) {
  struct Case {
    double in;
    const char* out;
  };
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
  EXPECT_EQ(debug_str(std::string_view("\0\x01\x7f", 3)), "\"\\u{0}\\u{1}\\u{7f}\"");
  // Non-printable beyond ASCII: a no-break space and a zero-width joiner.
  EXPECT_EQ(debug_str("a\xC2\xA0" "b\xE2\x80\x8D"), "\"a\\u{a0}b\\u{200d}\"");
  EXPECT_EQ(debug_str("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
  EXPECT_EQ(debug_str("\xFF"), "\"\\u{fffd}\"");
  EXPECT_EQ(debug_str_list({}), "[]");
  EXPECT_EQ(debug_str_list({"a", "b\n"}), "[\"a\", \"b\\n\"]");
}

}  // namespace
}  // namespace zelph
