// How the learned road compares texts: the folded form of a text, and its
// words.
//
// Folding: NFKC normalisation with full case folding, then decomposed; the
// marks of Latin, Greek and Cyrillic letters (U+0300-036F), Hebrew points
// and cantillation and Arabic harakat and tatweel are removed (the vowel
// signs of other scripts, letters there, stay), letters written two ways
// for one are folded (learn/letter_fold.hpp: the Latin letters as ICU's
// Latin-ASCII writes them, Hebrew finals, Persian and Arabic variants), and
// the text is recomposed. Before ICU sees a text it is brought to
// stream-safe form: no more than 30 characters in a row that normalisation
// does not start afresh before (a run of combining marks); the 31st starts
// afresh, as if a combining grapheme joiner stood before it. So folding
// costs the same few steps a byte whatever the characters.
//
// Words: a word is a run of letters, marks and digits of one script; in
// scripts written without spaces (Han, kana, Hangul, Thai and their kin)
// every character is a word of its own. Between two words a word boundary
// stands, or none: none between the characters of one word ICU's
// dictionaries find in Han, kana, Thai, Lao, Khmer and Burmese
// (learn/word_breaks.hpp), nor between the parts of an identifier (letters
// or digits joined by one of . - _ @ + with nothing else between). A
// beginning or an end of a word may stand for it (word_affixes).
//
// Folding is piecewise: a text cut after an ASCII white space (fold_cut)
// folds, piece by piece, to what it folds to whole, and its words are the
// words of its pieces. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/saturating.hpp"

namespace zelph {

// The most bytes folding a text of `text_bytes` may give: beyond it the
// text is not read (compatibility characters chosen to swell it). The
// bound is the text's, however it is read: whole, or a piece at a time.
constexpr size_t fold_limit(size_t text_bytes) {
  return saturating_add(saturating_mul(text_bytes, size_t{3}), size_t{64});
}

// Appends the folded form of `text` (invalid UTF-8 read as U+FFFD) to `out`.
// False, with `out` as it was, once what it appends would pass `limit`
// bytes; a text past its limit costs no more than the limit.
bool fold_text_into(std::string_view text, size_t limit, std::string& out);

// The folded form of `text` (lower-cased when ICU is not at hand).
std::string fold_text(std::string_view text);

// The first place at or after `from` where `text` may be cut so that its two
// sides fold and split into words as it does whole: just after an ASCII
// white space. text.size() when there is none.
size_t fold_cut(std::string_view text, size_t from);

// One word of a folded text as split_units finds it.
struct FoldedUnit {
  std::string_view text;
  bool no_space = false;    // a character of a script without spaces
  bool dictionary = false;  // of a script whose words ICU's dictionaries find
  bool joined = false;      // no word boundary before it (see above)
  bool broken = false;      // characters that are no word's stand before it
};

// The letters of the scripts split by dictionary that a reader looks for
// (the letters of a route's runs, folded). Where a span of such a script
// holds none of them and touches no identifier's joiner, no run can meet
// any of its characters, so where its words end cannot change what is
// found: the span is read as one word and
// the break iterator, which costs several times what folding a byte does,
// is not run on it.
class DictionaryLetters {
 public:
  // Adds the letters of a script split by dictionary that `folded` holds.
  void add_from(std::string_view folded);
  bool contains(int32_t c) const;
  bool empty() const { return letters_.empty(); }

  // For a check, which meets a run whole or not at all: adds the stretches
  // of such letters the run's pattern (its folded words, each between two
  // of `separators`) writes in a row. A span with a letter is then split
  // only where it holds one of them whole, since a run met there stands in
  // one span. Past kMostStretches, the letters alone decide.
  void add_stretches_from(std::string_view pattern, std::string_view separators);
  // Whether a span that holds a letter may meet a run.
  bool may_meet(std::string_view span) const;

  static constexpr size_t kMostStretches = 16;

 private:
  std::vector<int32_t> letters_;  // sorted, each once
  std::vector<std::string> stretches_;
  bool too_many_ = false;
};

// Receives one word of a folded text.
using UnitSink = void (*)(void* context, const FoldedUnit& unit);

// Calls sink(context, unit) for every word of the folded `text`, in order.
// With `wanted`, a span of a script split by dictionary that holds none of
// its letters is one word (see DictionaryLetters).
void split_units_to(std::string_view folded, UnitSink sink, void* context,
                    const DictionaryLetters* wanted = nullptr);

template <typename F>
void split_units(std::string_view folded, F&& f, const DictionaryLetters* wanted = nullptr) {
  using Fn = std::remove_reference_t<F>;
  split_units_to(
      folded, [](void* c, const FoldedUnit& u) { (*static_cast<Fn*>(c))(u); },
      const_cast<void*>(static_cast<const void*>(&f)), wanted);
}

// Whether a gap stands between two words, which no run spans: characters
// that are no word's stand between them, and one is of a script split by
// dictionary (whose runs never cross punctuation).
constexpr bool gap_between(bool broken, bool dictionary_before, bool dictionary_after) {
  return broken && (dictionary_before || dictionary_after);
}

// Receives one word of a folded text and whether it is a character of a
// script without spaces.
using WordSink = void (*)(void* context, std::string_view word, bool no_space);

// Calls sink(context, word, no_space) for every word of the folded `text`,
// in order.
void split_words_to(std::string_view folded, WordSink sink, void* context);

// split_words_to with a callable f(word, no_space).
template <typename F>
void split_words(std::string_view folded, F&& f) {
  using Fn = std::remove_reference_t<F>;
  split_words_to(
      folded, [](void* c, std::string_view w, bool ns) { (*static_cast<Fn*>(c))(w, ns); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

struct FoldedWord {
  std::string text;
  bool no_space = false;
  bool dictionary = false;
  bool gap = false;  // no word: a gap (gap_between), with `gaps` only
};

// The words of `text`, folded; with `gaps`, a gap word stands where
// gap_between says.
std::vector<FoldedWord> folded_words(std::string_view text, bool gaps = false);

// The longest word a beginning or an end of which may stand for it counts
// with: names are short, and the parts tried stay within it.
inline constexpr size_t kMaxAffixLetters = 64;

// Receives one beginning or end of a word; true ends the walk.
using AffixSink = bool (*)(void* context, std::string_view part);

// Calls sink(context, part) for every beginning and end of the folded word
// `w` that may stand for it (at least three letters, at least half of the
// word's characters, fewer than the word's, at most kMaxAffixLetters), the
// longest first, until it returns true; true then.
bool word_affixes_to(std::string_view w, AffixSink sink, void* context);

template <typename F>
bool word_affixes(std::string_view w, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return word_affixes_to(
      w, [](void* c, std::string_view part) -> bool { return (*static_cast<Fn*>(c))(part); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace zelph
