// The letters a reader looks for in the scripts whose words ICU's
// dictionaries find, and the stretches of them a check's runs write: what
// lets the word splitting (learn/folded_words.hpp) leave a span unsplit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// The letters of the scripts split by dictionary that a reader looks for
// (the letters of a route's runs, folded). Where a span of such a script
// holds none of them and touches no identifier's joiner, no run can meet
// any of its characters, so where its words end cannot change what is
// found: the span is read as one word and the break iterator, which costs
// several times what folding a byte does, is not run on it.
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

}  // namespace zelph
