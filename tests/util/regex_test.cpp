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

}  // namespace
}  // namespace zelph
