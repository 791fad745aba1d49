// Letters written two ways for one fold to one form: the Latin letters as
// ICU's Latin-ASCII writes them, Hebrew finals, Persian and Arabic variants;
// nothing more (no confusable skeletons).
#include <gtest/gtest.h>

#include "learn/letter_fold.hpp"
#include "support/fold_cases.hpp"

namespace zelph {
namespace letter_fold_test {
namespace {

TEST(LetterFold, LettersWrittenTwoWaysFoldToOne) {
  const test::FoldCase cases[] = {
      {"Hebrew final letters", "אברהם", "אברהמ", true},
      {"Persian yeh and kaf", "علی کریم", "علي كريم", true},
      // Letters without a canonical decomposition, as ICU's Latin-ASCII
      // writes them, and the Arabic letters written one for another.
      {"Danish o with a stroke", "Søren", "Soren", true},
      {"Polish l with a stroke", "Łukasz", "Lukasz", true},
      {"d with a stroke and eth", "Đorđe Ðuro", "Dorde Duro", true},
      {"ligatures and thorn", "Æsa Œdipe Þór", "AEsa OEdipe Thor", true},
      {"sharp s", "Straße", "Strasse", true},
      {"Arabic teh marbuta and heh", "فاطمة", "فاطمه", true},
      {"Arabic alef maksura and yeh", "مصطفى", "مصطفي", true},
      {"no confusable skeletons", "ORD-10004", "ORD-1OOO4", false},
      {"another name of few letters apart", "Søren", "Soran", false},
  };
  ASSERT_TRUE(latin_folds_loaded()) << "ICU's Latin-ASCII transliterator is missing";
  test::expect_folds(cases);
}

}  // namespace
}  // namespace letter_fold_test
}  // namespace zelph
