// A route's context runs and their index: the runs of words a template or a
// constant argument copies from its learner's texts outside the question
// (learn/context_runs.hpp), kept with the route as one shared, immutable
// list whose search is prepared when the list is made (learned, loaded,
// imported) and reused by every check of a request (learn/run_check.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "learn/dictionary_letters.hpp"
#include "learn/run_stream.hpp"
#include "util/random_hash.hpp"
#include "util/saturating.hpp"

namespace zelph {

class RunAutomaton;

// Where `pattern` (a run as folded_pattern writes it) first stands in the
// folded stream `stream` at or after `from` (the offset of its first
// separator; npos: nowhere), each separator of the pattern meeting either
// separator of the stream. With `on_boundaries`, its first and last
// separator must be word boundaries: the run is neither a piece of a longer
// identifier nor part of a longer word of a dictionary script. Reads the
// stream once, in one walk of a RunAutomaton (learn/word_automaton.hpp):
// linear in the stream's and the pattern's words.
size_t find_run(std::string_view stream, std::string_view pattern, size_t from, bool on_boundaries);

// A run as the folded stream of a kind writes it: each word between
// separators. Empty when it holds no word. The one folding of a run's text:
// the check looks for it, a snapshot's run is read back through it.
std::string folded_pattern(std::string_view text);

// A run's text from a stretch of a folded stream (or a pattern): its words
// apart by a blank, nothing beside a character of a script without spaces.
// Empty when it holds no word; folded_pattern of it gives the stretch's
// words again.
std::string written_run_text(std::string_view stretch);

// The most bytes a requester's text of one kind may take for a run learned
// from `learner_bytes` of that kind to be met: four times the learner's and
// an allowance, so that a text written to list guesses at a name is not
// read at all. Saturates: a size read from an import never wraps.
inline constexpr uint64_t kRequesterBytesAllowance = 512;
constexpr uint64_t requester_bytes_bound(uint64_t learner_bytes) {
  return saturating_add(saturating_mul(learner_bytes, uint64_t{4}), kRequesterBytesAllowance);
}

// Folded words of runs, for lookups of a word: the runs' own words, and
// apart from them those words' beginnings and ends (a run keeps the
// learner's word, which may be longer than the word it stands for). Kept
// apart so that a word is never taken as written because a beginning of it
// is a beginning of a run's word: neither side wrote the other.
class WordSet {
 public:
  WordSet() = default;
  // Runs' words, with none of their beginnings and ends.
  WordSet(std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) words_.emplace(w);
  }
  // A run's word, or a beginning or end of one.
  bool contains(std::string_view word) const { return words_.contains(word) || parts_.contains(word); }
  // A run's word itself.
  bool holds_word(std::string_view word) const { return words_.contains(word); }
  void add_word(std::string word) { words_.insert(std::move(word)); }
  void add_part(std::string_view part) { parts_.emplace(part); }

 private:
  std::unordered_set<std::string, RandomStringHash, std::equal_to<>> words_;
  std::unordered_set<std::string, RandomStringHash, std::equal_to<>> parts_;
};

// The prepared search of one kind's runs.
struct KindRuns {
  size_t count = 0;        // runs of this kind
  bool wordless = false;   // a run of no word: written nowhere
  uint64_t bound = UINT64_MAX;  // the most bytes a requester's text of the kind may take
  // Every run of the kind looked for in one reading of the kind's stream,
  // each where it stands on word boundaries: one automaton over their words
  // whatever their count (none when the kind has no run).
  std::shared_ptr<const RunAutomaton> automaton;
  // The letters of scripts split by dictionary the runs hold: only a span
  // that holds one is split into words when a requester's text is read.
  DictionaryLetters letters;
};

// The runs of one template or argument list with their search, made once.
class RunIndex {
 public:
  explicit RunIndex(ContextRunList runs);
  const ContextRunList& runs() const { return runs_; }
  const KindRuns& kind(size_t k) const { return kinds_[k]; }
  const KindRuns& kind(TextKind k) const { return kinds_[static_cast<size_t>(k)]; }
  // The folded words the runs hold, of every kind.
  const WordSet& words() const { return words_; }
  // About what the list and its search hold in memory.
  size_t bytes() const { return bytes_; }

 private:
  ContextRunList runs_;
  size_t bytes_ = 0;
  WordSet words_;
  std::array<KindRuns, kTextKinds> kinds_;
};

// A list of context runs as a route keeps it: shared, immutable, its index
// built when the list is made, so copying it is cheap and every check reuses
// the index. Reads as a list.
class ContextRuns {
 public:
  ContextRuns() = default;
  ContextRuns(ContextRunList runs);  // NOLINT(google-explicit-constructor): a list is its runs
  ContextRuns(std::initializer_list<ContextRun> runs) : ContextRuns(ContextRunList(runs)) {}

  const ContextRunList& list() const;
  // The prepared search; null when there is no run.
  const RunIndex* index() const { return index_.get(); }
  // About what the shared list and its search hold (0: no run).
  size_t bytes() const { return index_ ? index_->bytes() : 0; }

  using const_iterator = ContextRunList::const_iterator;
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const ContextRun& operator[](size_t i) const { return list()[i]; }
  const ContextRun& front() const { return list().front(); }
  const ContextRun& back() const { return list().back(); }
  bool operator==(const ContextRuns& o) const { return list() == o.list(); }

 private:
  std::shared_ptr<const RunIndex> index_;
};

// Most runs one template or argument list keeps; a list read with more is
// not read at all (it is what a hand-edited file would hold).
inline constexpr size_t kMaxContextRuns = 1024;

}  // namespace zelph
