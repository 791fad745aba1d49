// The words of a folded text (learn/text_fold.hpp).
//
// A word is a run of letters, marks and digits of one script; in scripts
// written without spaces (Han, kana, Hangul, Thai and their kin) every
// character is a word of its own. Between two words a word boundary
// stands, or none: none between the characters of one word ICU's
// dictionaries find in Han, kana, Thai, Lao, Khmer and Burmese
// (learn/word_breaks.hpp), nor between the parts of an identifier (letters
// or digits joined by one of . - _ @ + with nothing else between). Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelph {

class DictionaryLetters;

// One word of a folded text as split_units finds it.
struct FoldedUnit {
  std::string_view text;
  bool no_space = false;    // a character of a script without spaces
  bool dictionary = false;  // of a script whose words ICU's dictionaries find
  bool joined = false;      // no word boundary before it (see above)
  bool broken = false;      // characters that are no word's stand before it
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

}  // namespace zelph
