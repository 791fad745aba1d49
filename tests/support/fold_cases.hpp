// Pairs of texts whose words fold to one form, or stay apart: one table's
// check for the tests of folding and of the letters it folds together.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "learn/context_runs.hpp"

namespace zelph::test {

struct FoldCase {
  const char* what;
  const char* a;
  const char* b;
  bool same;
};

inline void expect_folds(std::span<const FoldCase> cases) {
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalised_words(c.a) == normalised_words(c.b), c.same)
        << normalised_words(c.a).size() << " / " << normalised_words(c.b).size();
  }
}

}  // namespace zelph::test
