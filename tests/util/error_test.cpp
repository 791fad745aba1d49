/*
 * Pins how an error chain is ordered and printed, and how values and errors pass through Result.
 * Chains are built from the inside out: each context call wraps what is there, so the last one
 * added becomes the message and the first error the root cause. Small helpers then send errors
 * through the propagation macros, and the last test puts an error type without context into the
 * same template.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace zelph {
namespace {

TEST(ErrorReport, NoCauses) { EXPECT_EQ(Error("boom").report(), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIsIndentedByFour) {
  Error e = Error("No such file or directory (os error 2)").context("reading zelphgw.yaml");
  EXPECT_EQ(e.report(),
            "Error: reading zelphgw.yaml\n"
            "\n"
            "Caused by:\n"
            "    No such file or directory (os error 2)\n");
}

TEST(ErrorReport, SingleMultiLineCauseContinuesAtFour) {
  Error e = Error("line one\nline two").context("outer");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    line one\n    line two\n");
}

// A continuation line is indented by seven here: the usual four plus the three characters of "1:
// ".
TEST(ErrorReport, SeveralCausesAreNumberedWithMultiLineContinuation) {
  Error e = Error("innermost").context("middle\nsecond line").context("first").context("outer");
  EXPECT_EQ(e.report(),
            "Error: outer\n"
            "\n"
            "Caused by:\n"
            "    0: first\n"
            "    1: middle\n"
            "       second line\n"
            "    2: innermost\n");
}

TEST(ErrorChain, ContextKeepsOrderOutermostFirst) {
  Error e = Error("c").context("b").context("a");
  EXPECT_EQ(e.message(), "a");
  // The causes leave out the message itself; only chain_text joins both.
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(e.root_cause(), "c");
  EXPECT_EQ(e.chain_text(), "a: b: c");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On an error this returns from doubled at once, so -1 never reaches the multiplication.
  ZELPH_TRY_ASSIGN(int x, parse_positive(v));
  return x * 2;
}

Result<void> check(int v) {
  // Context is added on failure only: 0 gives "checking: not positive", 1 goes on to the empty
  // success.
  ZELPH_TRY(std::move(parse_positive(v)).context("checking"));
  return {};
}

TEST(ResultType, PropagatesValuesAndErrors) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  // ASSERT ends the test here, so error() is not read from a success.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not positive");
  EXPECT_TRUE(check(1).ok());
  auto failed = check(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain_text(), "checking: not positive");
}

// A typed error of some other layer, as the HTTP client and the providers
// have.
struct CodeError {
  int code = 0;
};

// The requires expression turns a missing context into false instead of a compile error.
template <typename R>
constexpr bool kHasContext = requires(R r) { std::move(r).context(std::string()); };

// The same value-or-error type serves any error type; only Error chains take
// context.
TEST(ResultType, ExpectedWithATypedError) {
  using Text = Expected<std::optional<std::string>, CodeError>;
  auto pick = [](int n) -> Text {
    if (n < 0) return CodeError{n};
    // An empty optional is still a success, distinct from the error above.
    if (n == 0) return std::nullopt;
    return "some";
  };
  ASSERT_TRUE(pick(1).ok());
  EXPECT_EQ(*pick(1).value(), "some");
  ASSERT_TRUE(pick(0).ok());
  EXPECT_FALSE(pick(0).value().has_value());
  ASSERT_FALSE(pick(-3).ok());
  EXPECT_EQ(pick(-3).error().code, -3);

  // Default construction of the void form means success.
  Expected<void, CodeError> done;
  EXPECT_TRUE(done.ok());
  Expected<void, CodeError> failed = CodeError{7};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(std::move(failed).error().code, 7);

  static_assert(kHasContext<Result<int>> && kHasContext<Result<void>>);
  static_assert(!kHasContext<Text> && !kHasContext<Expected<void, CodeError>>);
}

}  // namespace
}  // namespace zelph
