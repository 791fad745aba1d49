#include "learn/run_index.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string.h>

#include <algorithm>

#include "learn/folded_words.hpp"
#include "learn/letter_fold.hpp"
#include "learn/text_fold.hpp"
#include "learn/word_affixes.hpp"
#include "learn/word_automaton.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// Whether a folded word is of a script without spaces (its first character
// tells).
bool opens_with_mark(std::string_view w) {
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(w.data()), i, static_cast<int32_t>(w.size()), c);
  return c >= 0 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

bool no_space_word(std::string_view w) {
  bool no_space = false;
  bool first = true;
  split_words(w, [&](std::string_view, bool ns) {
    if (first) no_space = ns;
    first = false;
  });
  return no_space;
}

}  // namespace

size_t find_run(std::string_view stream, std::string_view pattern, size_t from, bool on_boundaries) {
  if (from >= stream.size()) return std::string_view::npos;
  const RunAutomaton automaton({std::string(pattern)});
  RunAutomaton::Search search(automaton, on_boundaries);
  search.read(stream.substr(from));
  const size_t at = search.where_found(0);
  return at == std::string_view::npos ? at : from + at;
}

std::string folded_pattern(std::string_view text) {
  std::string out;
  split_words(fold_text(text), [&](std::string_view w, bool) {
    if (out.empty()) out.push_back(kWordSep);
    out += w;
    out.push_back(kWordSep);
  });
  return out;
}

std::string written_run_text(std::string_view stretch) {
  std::string out;
  bool last_no_space = true;
  size_t at = 0;
  while (at < stretch.size()) {
    size_t end = stretch.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = stretch.size();
    const std::string_view w = stretch.substr(at, end - at);
    at = end + 1;
    if (w.empty()) continue;
    const bool no_space = no_space_word(w);
    // A word that opens with a mark stood after characters that are no
    // word's: written against the word before, the mark would join it.
    if (!out.empty() && ((!no_space && !last_no_space) || opens_with_mark(w))) out.push_back(' ');
    out += w;
    last_no_space = no_space;
  }
  return out;
}


RunIndex::RunIndex(ContextRunList runs) : runs_(std::move(runs)) {
  std::array<uint64_t, kTextKinds> learner{};
  std::array<uint64_t, kTextKinds> held{};
  std::array<std::vector<std::string>, kTextKinds> texts;
  for (const ContextRun& r : runs_) {
    const auto k = static_cast<size_t>(r.kind);
    ++kinds_[k].count;
    learner[k] = std::max(learner[k], r.bytes);
    held[k] = saturating_add<uint64_t>(held[k], r.text.size());
    texts[k].push_back(r.text);
    bytes_ += sizeof(ContextRun) + 2 * r.text.size();  // the run, and its words in the word set
    for (FoldedWord& w : folded_words(r.text)) {
      // A run keeps the learner's word, which may be longer than the word
      // it stands for: that word's beginnings and ends are held too.
      if (!w.no_space) {
        word_affixes(w.text, [&](std::string_view part) {
          words_.add_part(part);
          return false;
        });
      }
      words_.add_word(std::move(w.text));
    }
  }
  for (size_t k = 0; k < kTextKinds; ++k) {
    KindRuns& kind = kinds_[k];
    if (kind.count == 0) continue;
    // No bound for the question: every asker of the shape writes its words.
    if (k != static_cast<size_t>(TextKind::Question)) {
      kind.bound = requester_bytes_bound(learner[k] > 0 ? learner[k] : held[k]);
    }
    std::vector<std::string> patterns;
    patterns.reserve(texts[k].size());
    for (const std::string& t : texts[k]) {
      patterns.push_back(folded_pattern(t));
      kind.letters.add_from(patterns.back());
      kind.letters.add_stretches_from(patterns.back(), kSeparators);
      if (patterns.back().empty()) kind.wordless = true;
    }
    kind.automaton = std::make_shared<const RunAutomaton>(patterns);
    bytes_ += kind.automaton->bytes();
  }
}

ContextRuns::ContextRuns(ContextRunList runs) {
  if (!runs.empty()) index_ = std::make_shared<const RunIndex>(std::move(runs));
}

const ContextRunList& ContextRuns::list() const {
  static const ContextRunList kNone;
  return index_ ? index_->runs() : kNone;
}

}  // namespace zelph
