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

#include "learn/text_fold.hpp"
#include "util/random_hash.hpp"

namespace zelph {

// The kinds of a request's texts. A run of one kind is met only by the
// requester's text of the same kind.
enum class TextKind : uint8_t {
  Question,  // the last user message: every asker of the shape writes its words
  System,    // system and developer messages, Responses instructions
  User,      // the request's `user`
  History,   // earlier messages, their tool calls and tool results
  Passages,  // retrieved passages: text and source
  Tools,     // the offered tools' descriptions and parameter schemas, and response_format
};
inline constexpr size_t kTextKinds = 6;

// "question", "system", "user", "history", "passages", "tools"; and back.
// Every kind's name, in the order of TextKind.
std::span<const std::string_view> text_kind_names();
std::string_view text_kind_name(TextKind kind);
std::optional<TextKind> text_kind_named(std::string_view name);

// One run: its words in folded form, written as the folded text writes them
// (a blank between two words, nothing beside a character of a script without
// spaces), and the bytes of the learner's text of its kind (the most over
// the turns that wrote it; 0 when not known, as for a run read from a
// snapshot written without them: the bytes of the route's runs of that kind
// stand for them). Two runs are the same run when their kind and words are.
struct ContextRun {
  TextKind kind = TextKind::System;
  std::string text;
  uint64_t bytes = 0;
  bool operator==(const ContextRun& o) const { return kind == o.kind && text == o.text; }
};
using ContextRunList = std::vector<ContextRun>;

// The folded stream of a kind's texts as runs are looked for in it: every
// word preceded and followed by kWordSep, texts apart by kTextBreak (which no
// run holds, so that no run spans two texts).
inline constexpr char kWordSep = '\x1f';
inline constexpr char kTextBreak = '\x1d';
// Between two words with no word boundary between them (the characters of
// one word of a dictionary script, the parts of an identifier, the words of
// a user: learn/text_fold.hpp) kInner stands in place of kWordSep: a run is
// met only where it starts and ends at kWordSep.
inline constexpr char kInner = '\x1e';
inline constexpr const char* kSeparators = "\x1f\x1e";

// Where `pattern` (a run as folded_pattern writes it) first stands in the
// folded stream `stream` at or after `from` (the offset of its first
// separator; npos: nowhere), each separator of the pattern meeting either
// separator of the stream. With `on_boundaries`, its first and last
// separator must be word boundaries: the run is neither a piece of a longer
// identifier nor part of a longer word of a dictionary script.
size_t find_run(std::string_view stream, std::string_view pattern, size_t from, bool on_boundaries);
// Whether `pattern` stands in `stream` at `start` (the offset of its first
// separator), as find_run would find it there.
bool run_at(std::string_view stream, std::string_view pattern, size_t start, bool on_boundaries);

// The words of a folded stream that start on a word boundary, each with the
// offsets of the separators before it: many runs are looked for on word
// boundaries in one reading of the stream, each where its first word
// stands, not each in a search of the whole stream. `stream` must outlive
// it.
class BoundaryWords {
 public:
  explicit BoundaryWords(std::string_view stream);
  // find_run(stream, pattern, 0, true) != npos.
  bool holds(std::string_view pattern) const;

 private:
  std::string_view stream_;
  std::unordered_map<std::string_view, std::vector<size_t>> starts_;
};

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
  return learner_bytes > (UINT64_MAX - kRequesterBytesAllowance) / 4 ? UINT64_MAX
                                                                      : 4 * learner_bytes + kRequesterBytesAllowance;
}

// Up to this many runs of a kind are each looked for in a text directly (a
// text may then be read a piece at a time and its read end once they are
// found); more are looked for together, in one walk of a word automaton.
inline constexpr size_t kRunsLookedForAlone = 16;

// A suffix automaton over the words of a list of pieces (a run never spans
// two pieces): it tells, for each word, the longest run ending there that a
// text writes, reading the text once.
class WordAutomaton {
 public:
  explicit WordAutomaton(const std::vector<std::string>& pieces);

  // The walk of one text (or a stream of texts, apart by breaks): for each
  // state of the automaton, the length of its longest string the text wrote.
  // Fed a piece of the text at a time; a word is not cut between two feeds.
  // With `forms`, the learner's side: a word stands for a word of the pieces
  // it begins or ends, or that begins or ends it (allow_affixes first), and
  // `forms` gets, by word id, the learner's shorter word that stood for it.
  using Forms = std::vector<std::string>;
  class Walk {
   public:
    explicit Walk(const WordAutomaton& a, Forms* forms = nullptr);
    // Reads one folded word; "" breaks a run (a text ends).
    void word(std::string_view w);
    void text_break() {
      v_ = 0;
      l_ = 0;
    }
    // Ends the walk: what a state's longer strings hold, their suffixes hold
    // as well. Returns the best length by state.
    std::vector<uint32_t> finish();
    // After finish, on the learner's side (with `forms`): by state, the end
    // of the word of the text read last where the walk read that state's
    // best length (null: nowhere). The text's words must outlive the walk.
    const std::vector<const char*>& places() const { return ends_; }

   private:
    const WordAutomaton* a_;
    Forms* forms_;
    std::vector<uint32_t> best_;
    std::vector<const char*> ends_;
    std::vector<bool> exact_;
    int32_t v_ = 0;
    uint32_t l_ = 0;
  };

  // See Walk: a learner's word may stand for a word of the pieces by a
  // beginning or an end, or where the comparison cannot tell the two apart
  // (one holds a Latin letter folding leaves outside ASCII, the other a
  // letter); made on first use, by the one thread that owns this automaton.
  void allow_affixes();
  // Runs keep the learner's word where a longer one stood for a word of the
  // pieces (a learner's side); else the shorter of the two (two turns'
  // runs narrowed).
  void keep_learner_forms() { learner_forms_ = true; }
  // Notes the words of the pieces that the folded stream `canonical` (a text
  // of the learner) writes as they are: no other word of the learner's
  // stands for them.
  void note_exact(std::string_view canonical);

  bool empty() const { return units_.empty(); }
  size_t size() const { return units_.size(); }
  struct Unit {
    std::string text;
    bool no_space = false;
  };
  const std::vector<Unit>& units() const { return units_; }
  // The pieces' index of each piece with words, in the order of the spans.
  const std::vector<size_t>& pieces_with_words() const { return piece_of_span_; }

  // For each word of the pieces, the length in words of the longest run
  // ending there that a walk's `best` holds.
  std::vector<uint32_t> longest_runs(const std::vector<uint32_t>& best) const;
  // Whether the walk's `best` holds piece span `i` whole.
  bool holds_piece(const std::vector<uint32_t>& best, size_t i) const {
    return occurs(best, piece_spans_[i].first, static_cast<uint32_t>(piece_spans_[i].second));
  }
  size_t pieces() const { return piece_spans_.size(); }

  // The runs of `kind` that `longest` gives, none inside another, each word
  // in its form of `forms` when given, with `bytes`; a single character of a
  // script without spaces is none.
  // With `walk` (the learner's walk, finished, whose `best` gave `longest`),
  // `places` gets for each run appended the end of a place in the walked
  // text that writes it and its count of words (null: runs joined, written
  // nowhere as one).
  struct Place {
    const char* end = nullptr;
    size_t words = 0;
  };
  void runs_of(TextKind kind, const std::vector<uint32_t>& longest, ContextRunList& out, const Forms* forms = nullptr,
               uint64_t bytes = 0, const Walk* walk = nullptr, std::vector<Place>* places = nullptr) const;

 private:
  friend class Walk;
  int32_t stood_for(std::string_view word, Forms& forms) const;
  bool exact_anywhere(int32_t id) const {
    return !exact_anywhere_.empty() && exact_anywhere_[static_cast<size_t>(id)];
  }
  int32_t unsure_of(std::string_view word) const;
  void build();
  bool occurs(const std::vector<uint32_t>& best, size_t e, uint32_t l) const;
  int32_t state_of(size_t e, uint32_t l) const;

  std::vector<Unit> units_;
  std::vector<int32_t> symbols_;
  std::unordered_map<std::string, int32_t, RandomStringHash, std::equal_to<>> ids_;
  std::vector<uint32_t> len_;
  std::vector<int32_t> link_;
  std::vector<std::unordered_map<int32_t, int32_t>> next_;  // each state's edges by word
  std::vector<int32_t> ends_;  // the state of the pieces' prefix ending at each word
  std::vector<std::pair<size_t, size_t>> piece_spans_;  // each piece's last word and count of words
  std::vector<size_t> piece_of_span_;                    // the piece of each span
  std::vector<bool> spaced_;                             // by word id: of a script written with spaces
  std::unordered_map<std::string, int32_t, RandomStringHash, std::equal_to<>> affix_ids_;
  bool affixes_ready_ = false;
  bool learner_forms_ = false;
  std::vector<bool> exact_anywhere_;        // by word id: a text of the learner writes it as it is
  std::vector<std::string_view> id_texts_;  // by word id
  std::vector<size_t> id_chars_;            // by word id: its characters
  std::vector<int32_t> spaced_ids_;         // words of scripts written with spaces
  std::vector<int32_t> unsure_ids_;         // those holding a letter folding leaves outside ASCII
  mutable std::unordered_map<std::string, int32_t, RandomStringHash, std::equal_to<>> unsure_memo_;
  std::vector<int32_t> by_len_desc_;
  std::vector<std::vector<int32_t>> up_;
};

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
  // Each run as its folded text writes it, every word between separators
  // (see run_check.cpp): with kRunsLookedForAlone or fewer runs, what they
  // are looked for with...
  std::vector<std::string> patterns;
  size_t longest_pattern = 0;
  // ...more: one automaton over them all, a run it finds looked for again
  // on word boundaries where the text joins words.
  std::unique_ptr<const WordAutomaton> automaton;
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

 private:
  ContextRunList runs_;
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
