// The words of a folded text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "learn/context_runs.hpp"
#include "learn/folded_words.hpp"

namespace zelph {
namespace folded_words_test {
namespace {

TEST(FoldedWords, AWordEndsWhereItsScriptChanges) {
  // A word ends where its script changes; Hangul is written without spaces
  // between a name and its particles.
  EXPECT_EQ(normalised_words("Jane님"), (std::vector<std::string>{"jane", "님"}));
  EXPECT_EQ(normalised_words("김민준님의 abc123"), (std::vector<std::string>{"김", "민", "준", "님", "의", "abc123"}));
  EXPECT_EQ(normalised_words("Иванjohn"), (std::vector<std::string>{"иван", "john"}));
}

}  // namespace
}  // namespace folded_words_test
}  // namespace zelph
