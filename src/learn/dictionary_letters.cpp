/*
 * Collects, from folded text, the letters of dictionary scripts and the unbroken stretches of
 * them, then answers whether a span can matter to a reader. Letters are the first test and
 * stretches the narrower second one. When the stretches can't decide, the answer leans to yes,
 * which costs a split but loses no match.
 */
#include "learn/dictionary_letters.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "learn/word_breaks.hpp"

namespace zelph {

void DictionaryLetters::add_from(std::string_view folded) {
  const auto* p = reinterpret_cast<const uint8_t*>(folded.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(folded.size(), INT32_MAX));
  bool added = false;
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes, so the first test drops those along
    // with ASCII.
    if (c >= 0x80 && dictionary_script_char(c)) {
      letters_.push_back(c);
      added = true;
    }
  }
  // The sort below keeps the order contains() needs for its binary search.
  if (!added) return;
  std::sort(letters_.begin(), letters_.end());
  letters_.erase(std::unique(letters_.begin(), letters_.end()), letters_.end());
}

bool DictionaryLetters::contains(int32_t c) const { return std::binary_search(letters_.begin(), letters_.end(), c); }

void DictionaryLetters::add_stretches_from(std::string_view pattern, std::string_view separators) {
  if (too_many_) return;
  std::string stretch;
  auto end_stretch = [&] {
    if (stretch.empty() || too_many_) return;
    // The list stays at sixteen or fewer, so a linear search for duplicates is enough.
    if (std::find(stretches_.begin(), stretches_.end(), stretch) == stretches_.end()) {
      stretches_.push_back(stretch);
    }
    stretch.clear();
    // The seventeenth distinct stretch empties the list for good, and may_meet() then answers true
    // for every span.
    if (stretches_.size() > kMostStretches) {
      too_many_ = true;
      stretches_.clear();
    }
  };
  size_t at = 0;
  while (at < pattern.size()) {
    size_t end = pattern.find_first_of(separators, at);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view word = pattern.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(word.data());
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(p, i, static_cast<int32_t>(std::min<size_t>(word.size(), INT32_MAX)), c);
    // Only the word's first character is tested, but the whole word is appended, marks included.
    // Two Han words, "cat" and a third Han word give two stretches: the first two joined, then the
    // third.
    if (c >= 0x80 && dictionary_script_char(c)) {
      stretch += word;
    } else {
      end_stretch();
    }
  }
  // A stretch that reaches the pattern's end has no later word to close it.
  end_stretch();
}

bool DictionaryLetters::may_meet(std::string_view span) const {
  if (too_many_ || stretches_.empty()) return true;
  return std::any_of(stretches_.begin(), stretches_.end(),
                     [&](const std::string& s) { return span.find(s) != std::string_view::npos; });
}

}  // namespace zelph
