// The folded form of a text in every script, and folding in pieces.
#include <gtest/gtest.h>

#include <string>

#include "learn/text_fold.hpp"
#include "support/fold_cases.hpp"

namespace zelph {
namespace text_fold_test {
namespace {

// One comparison for every script: what folds to one form, and what stays
// apart.
TEST(TextFold, EveryScriptFoldsToOneForm) {
  const test::FoldCase cases[] = {
      {"Turkish dotless and dotted i", "IŞIK YILMAZ", "Işık Yılmaz", true},
      {"Turkish capital dotted I", "İSTANBUL", "istanbul", true},
      {"Greek capitals without their accent", "ΟΔΥΣΣΕΑΣ", "Οδυσσέας", true},
      {"Cyrillic stress marks", "Ива\u0301н", "Иван", true},
      {"Hebrew points", "\u05D3\u05BC\u05B8\u05D5\u05B4\u05D3", "דוד", true},
      {"Arabic harakat and tatweel", "مُحَمَّد", "محـــمد", true},
      {"Hangul composed from jamo", "\u1100\u1161", "가", true},
      {"Devanagari vowel signs are letters", "कि", "क", false},
      {"Thai vowel signs are letters", "กิ", "ก", false},
      {"another name", "Işık", "Ilık", false},
  };
  test::expect_folds(cases);
}

// Folding costs the same few steps a byte whatever the characters: a run of
// marks of alternating classes (which a reordering by insertion costs the
// square of) is folded a bounded stretch at a time, to what it folds to.
TEST(TextFold, MarksFoldInStreamSafeStretches) {
  std::string marks = "a";
  for (int i = 0; i < 20000; ++i) marks += "\u0316\u0301";
  EXPECT_EQ(fold_text(marks), "a");
  // Marks that stay (Devanagari) keep their order within each stretch.
  std::string kept = "\u0915";
  for (int i = 0; i < 100; ++i) kept += "\u093c\u094d";
  const std::string folded = fold_text(kept);
  EXPECT_EQ(fold_text(folded), folded);
  // A text folds piece by piece as it folds whole.
  const std::string text = "Ａｂ  " + marks.substr(0, 301) + " \ufdfa x\u0301 " + kept;
  for (size_t at = 0; at < text.size(); ++at) {
    const size_t cut = fold_cut(text, at);
    EXPECT_EQ(fold_text(text.substr(0, cut)) + fold_text(text.substr(cut)), fold_text(text)) << at;
  }
}

}  // namespace
}  // namespace text_fold_test
}  // namespace zelph
