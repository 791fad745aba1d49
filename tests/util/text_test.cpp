#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/ids.hpp"

namespace zelph {
namespace {

TEST(TruncateChars, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell..."},
      {"hello", 0, "..."},
      {"", 0, ""},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9..."},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80..."},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

// A client's value in an error message: whole up to 100 characters, else
// its first 100, never cut inside a character, with an ellipsis and the
// value's length in bytes.
TEST(QuoteInput, CutsAtAHundredCharactersOnACharacterBoundary) {
  const std::string hundred(100, 'a');
  const std::string e_acute = "\xC3\xA9";
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += e_acute;
  std::string accented_head;
  for (int i = 0; i < 100; ++i) accented_head += e_acute;
  struct Case {
    const char* name;
    std::string in;
    std::string quoted;
  } cases[] = {
      {"empty", "", "``"},
      {"short", "fast", "`fast`"},
      {"exactly a hundred", hundred, "`" + hundred + "`"},
      {"one over", hundred + "b", "`" + hundred + "\xE2\x80\xA6` (101 bytes)"},
      {"two-byte characters", accented, "`" + accented_head + "\xE2\x80\xA6` (300 bytes)"},
      {"a mebibyte", std::string(1 << 20, 'x'), "`" + std::string(100, 'x') + "\xE2\x80\xA6` (1048576 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_input(c.in, "`", "`"), c.quoted);
    EXPECT_TRUE(is_valid_utf8(quote_input(c.in, "`", "`")));
  }
  EXPECT_EQ(quote_input(hundred + "b", "'", "'").substr(0, 2), "'a");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");  // a cut sequence is one replacement
  EXPECT_EQ(char_count("h\xC3\xA9"), 2u);
}

// Counting and validation read ASCII eight bytes at a time: a sequence at
// any offset, across a word boundary or in the tail, counts and fails alike.
TEST(Utf8, SequencesAtEveryOffset) {
  struct Piece {
    std::string bytes;
    size_t chars;
    bool valid;
  };
  const std::vector<Piece> pieces = {
      {"\xC3\xA9", 1, true},          {"\xE2\x82\xAC", 1, true}, {"\xF0\x9F\x98\x80", 1, true},
      {"\xFF", 1, false},              {"\xE2\x82", 1, false},     {"\xBF\xBF", 0, false},
      {"\xED\xA0\x80", 1, false},
  };
  for (const Piece& p : pieces) {
    for (size_t at = 0; at <= 20; ++at) {
      const std::string text = std::string(at, 'a') + p.bytes + std::string(20 - at, 'Z');
      EXPECT_EQ(char_count(text), 20 + p.chars) << at << " " << p.bytes;
      EXPECT_EQ(is_valid_utf8(text), p.valid) << at << " " << p.bytes;
    }
  }
  EXPECT_EQ(char_count(std::string(64, '\x80')), 0u);
  EXPECT_EQ(char_count(std::string(64, '\x7F')), 64u);
  // Long enough for the running counts to be summed more than once.
  EXPECT_EQ(char_count(std::string(9001, '\xBF')), 0u);
  std::string accents;
  for (int n = 0; n < 5000; ++n) accents += "\xC3\xA9";
  EXPECT_EQ(char_count(accents + "x"), 5001u);
}

// Root-locale full lower-casing: the final sigma and the dotted capital I
// take their special forms, which per-character mapping gets wrong.
TEST(UnicodeLower, FullRootLocaleMapping) {
  EXPECT_EQ(unicode_lower("\xC3\x80\xC3\x89\xC3\x8E \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3 \xC4\xB0"),
            "\xC3\xA0\xC3\xA9\xC3\xAE \xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82 i\xCC\x87");
  EXPECT_EQ(unicode_lower("ABC"), "abc");
  EXPECT_EQ(unicode_lower(""), "");
}

TEST(Ids, RandomIdIsThirtyTwoLowerHexDigits) {
  std::string a = random_id(), b = random_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(a[12], '4');  // version nibble
  EXPECT_EQ(prefixed_id("call_").rfind("call_", 0), 0u);
}

}  // namespace
}  // namespace zelph
