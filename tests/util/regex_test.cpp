#include "util/regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace zelph {
namespace {

TEST(Re2Syntax, NamedGroupsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"(?<city>\\w+)", "(?P<city>\\w+)"},
      {"(?P<city>\\w+)", "(?P<city>\\w+)"},
      {"(?<=a)b", "(?<=a)b"},
      {"(?<!a)b", "(?<!a)b"},
      {"\\(?<x>", "\\(?<x>"},
      {"[(?<x>]", "[(?<x>]"},
      {"[]](?<n>a)", "[]](?P<n>a)"},
      {"[^]](?<n>a)", "[^]](?P<n>a)"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(re2_syntax(c.in), c.out) << c.in;

  RE2 re(re2_syntax("order (?<id>[0-9]+)"));
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_EQ(re.NamedCapturingGroups().count("id"), 1u);
}

// The engine's message quotes the pattern as the user wrote it, not the
// rewritten named-group spelling and not the anchors a caller wraps it in.
TEST(CompilePattern, ErrorsQuoteThePatternAsWritten) {
  struct Case {
    std::string pattern;
    std::string prefix, suffix;
    std::string message;
  };
  const Case cases[] = {
      {"(?<a-b>x)", "", "", "invalid named capture group: (?<a-b>"},
      {"(?P<a-b>x)", "", "", "invalid named capture group: (?P<a-b>"},
      {"y(?<>x)", "", "", "invalid named capture group: (?<>"},
      {"(?<a>x)(", "", "", "missing ): (?<a>x)("},
      {"(?<a>x)(?=y)", "", "", "invalid perl operator: (?="},
      {"(?<a>x)(", "^(?:", ")$", "missing ): (?<a>x)("},
      {"(?<a-b>x)", "^(?:", ")$", "invalid named capture group: (?<a-b>"},
      {"x)", "^(?:", ")$", "unexpected ): x)"},
      {"[(?<x>]\\", "", "", "trailing \\"},
  };
  for (const auto& c : cases) {
    auto re = compile_pattern(c.pattern, c.prefix, c.suffix);
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error().message(), c.message) << c.pattern;
  }

  auto anchored = compile_pattern("(?<id>[0-9]+)", "^(?:", ")$");
  ASSERT_TRUE(anchored.ok()) << anchored.error().message();
  EXPECT_TRUE(RE2::FullMatch("42", **anchored));
  EXPECT_FALSE(RE2::FullMatch("a42", **anchored));
  EXPECT_EQ((*anchored)->NamedCapturingGroups().count("id"), 1u);
}


// A client's pattern is compiled once per thread and reused; the cache must
// never hand back a pattern compiled for other anchors or another text, and
// a refused pattern stays refused.
TEST(ClientPattern, ReusedOnlyForTheSameText) {
  auto a = compile_client_pattern("[a-z]+", "^(?:", ")$");
  auto b = compile_client_pattern("[a-z]+", "^(?:", ")$");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  auto unanchored = compile_client_pattern("[a-z]+");
  ASSERT_TRUE(unanchored.ok());
  EXPECT_NE(unanchored->get(), a->get());
  EXPECT_TRUE(RE2::PartialMatch("42abc", **unanchored));
  EXPECT_FALSE(RE2::FullMatch("42abc", **a));
  // Same bytes split differently between prefix and pattern.
  auto split = compile_client_pattern("(?:[a-z]+", "^", ")$");
  ASSERT_TRUE(split.ok());
  EXPECT_NE(split->get(), a->get());
  for (int i = 0; i < 40; ++i) {  // past the cache's size: still correct after it empties
    auto re = compile_client_pattern("x{" + std::to_string(i + 1) + "}", "^(?:", ")$");
    ASSERT_TRUE(re.ok());
    EXPECT_TRUE(RE2::FullMatch(std::string(static_cast<size_t>(i + 1), 'x'), **re)) << i;
  }
  for (int round = 0; round < 2; ++round) {
    auto bad = compile_client_pattern("(unclosed", "^(?:", ")$");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "missing ): (unclosed");
  }
}

}  // namespace
}  // namespace zelph
