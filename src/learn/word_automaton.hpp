// The automatons over the words of runs: RunAutomaton looks for a list of
// runs in a folded stream (learn/run_index.hpp) in one reading of it, for a
// requester's check; WordAutomaton finds the longest runs of a list of
// pieces that a learner's texts write. Made once by one thread, then read
// by any (a Search or Walk is one thread's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "learn/run_stream.hpp"
#include "util/random_hash.hpp"

namespace zelph {

// Aho-Corasick over words: the runs (each as folded_pattern writes it) as
// one trie of word ids with its fail and output links. A search reads the
// stream's words once; it starts a match only after a word boundary
// (kWordSep), follows fail links past starts that are not, and reports a
// run only where a boundary ends it: what find_run(stream, run, 0, true)
// finds, without comparing a run again at each place its first word
// stands. Each word read costs at most two steps of the fail links
// (amortised, as in any such automaton) and each run is reported once.
// Where a boundary ends many runs that end alike (each a suffix of the
// next) and the stream joins words (kInner), most of them may start within
// a joined word there, again and again: such a list is read as a set of
// bits by depth against the boundaries' bits, 64 depths a step, in place
// of one step a run.
class RunAutomaton {
 public:
  // `patterns`: runs as folded_pattern writes them. One of no word is
  // never found.
  explicit RunAutomaton(const std::vector<std::string>& patterns);

  size_t patterns() const { return pattern_end_.size(); }
  // About what it holds in memory: its nodes, edges and words.
  size_t bytes() const {
    return depth_.size() * 20 + edges_.size() * 32 + ids_.size() * 48 + longest_word_ + output_depth_.size() * 48 +
           pattern_end_.size() * 8;
  }
  // Steps taken to build the fail links: within the patterns' words.
  uint64_t build_steps() const { return build_steps_; }

  // One reading of a folded stream, fed as it grows. Every character fed is
  // taken as final: a caller whose stream may still change its last
  // separator (a joined word) holds that character back.
  class Search {
   public:
    // With `on_boundaries` false, every separator counts as a boundary (a
    // run may stand within an identifier or a longer word).
    explicit Search(const RunAutomaton& a, bool on_boundaries = true);

    // Reads the next characters of the stream (offsets, for where_found,
    // count from the first character read).
    void read(std::string_view more);
    bool found(size_t pattern) const;
    // The offset of the separator before the first place the search found
    // `pattern` at (the place that ends first); npos when not found.
    size_t where_found(size_t pattern) const;
    // Patterns not found yet (one of no word counts for ever).
    size_t left() const { return left_; }
    // Steps taken: words looked up, fail and output links followed. The
    // test of linearity counts these, never time.
    uint64_t steps() const { return steps_; }

   private:
    // The outputs down the links of one output, unfound when last looked
    // at, as bits by depth: bit j stands for depth (its depth - j).
    struct Unfound {
      std::vector<uint64_t> bits;
      std::vector<int32_t> outputs;  // deepest first
    };

    void separator(char c);
    bool boundary_back(size_t back) const;
    uint64_t boundaries_from(uint64_t sep) const;
    void report(size_t output, uint32_t depth);
    void walk_outputs(int32_t first);
    void read_unfound(int32_t first);

    const RunAutomaton* a_;
    bool on_boundaries_;
    std::string word_;  // the word being read, up to the longest word of a run
    bool word_too_long_ = false;
    bool started_ = false;  // a separator was read: words may start
    int32_t state_ = 0;
    uint64_t words_ = 0;      // words read (the separator after word i is seps_[i % ring])
    uint64_t offset_ = 0;     // characters read
    std::vector<uint64_t> boundary_;  // ring of bits by separator: a word boundary
    std::vector<uint64_t> sep_at_;    // ring by separator: its offset
    std::vector<uint8_t> found_;      // by output
    std::vector<uint8_t> done_;       // by output: it and every output its links reach found
    std::vector<uint64_t> first_at_;  // by output
    std::vector<int32_t> visited_;
    std::vector<int32_t> unfound_of_;  // by output: its entry in unfound_, or -1
    std::vector<Unfound> unfound_;
    size_t left_ = 0;
    uint64_t steps_ = 0;
  };

 private:
  int32_t child(int32_t node, int32_t word) const {
    auto it = edges_.find((static_cast<uint64_t>(node) << 32) | static_cast<uint32_t>(word));
    return it == edges_.end() ? -1 : it->second;
  }

  std::unordered_map<std::string, int32_t, RandomStringHash, std::equal_to<>> ids_;
  size_t longest_word_ = 0;
  std::unordered_map<uint64_t, int32_t> edges_;  // (node, word id) -> node
  std::vector<uint32_t> depth_;                  // by node: words from the root
  std::vector<int32_t> fail_;                    // by node
  std::vector<int32_t> output_of_;               // by node: its output, or -1
  std::vector<int32_t> dict_;                    // by node: the first output its fail links reach, or -1
  std::vector<int32_t> next_output_;             // by output: the next output its fail links reach, or -1
  std::vector<uint32_t> output_depth_;           // by output
  std::vector<uint32_t> chain_outputs_;          // by output: it and the outputs its links reach
  std::vector<uint32_t> chain_low_;              // by output: the depth of the last its links reach
  std::vector<std::vector<uint32_t>> output_patterns_;  // by output: the patterns it ends
  std::vector<int32_t> pattern_end_;             // by pattern: its output, or -1 (no word)
  size_t longest_pattern_ = 0;                   // in words
  uint64_t build_steps_ = 0;
};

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

  // For each word of the pieces, the length in words of the longest run
  // ending there that a walk's `best` holds.
  std::vector<uint32_t> longest_runs(const std::vector<uint32_t>& best) const;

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

}  // namespace zelph
