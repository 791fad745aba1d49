// Words a learned route replays that a request wrote outside its question.
// A template or a constant argument learned from one request may copy a
// name, an account or an address from that request's system text, its user,
// its earlier turns, its retrieved passages or its tools; such a run of
// words is replayed only to a request that writes the same run in the same
// kind of text, and whose text of that kind is of the learner's order of
// size (a list of guesses meets nothing).
//
// One comparison for every script: texts are compared after NFKC
// normalisation with full case folding, then decomposed; the marks of Latin,
// Greek and Cyrillic letters (U+0300-036F), Hebrew points and cantillation
// and Arabic harakat and tatweel are removed (the vowel signs of other
// scripts, letters there, stay), letters written two ways for one are folded
// (letter_fold.hpp: the Latin letters as ICU's Latin-ASCII writes them,
// Hebrew finals, Persian and Arabic variants), and the text is recomposed.
// A word is a run of letters, marks and digits of one script; in scripts
// written without spaces (Han, kana, Hangul, Thai and their kin) every
// character is a word of its own, a run of two or more of them. Words with
// no word boundary between them — the characters of one word ICU's
// dictionaries find in Han, kana, Thai, Lao, Khmer and Burmese
// (word_breaks.hpp), the parts of an identifier (letters or digits joined by
// one of . - _ @ +), the words of a user — are met only together: a run is
// written where it starts and ends on word boundaries, and never across
// punctuation beside a word of a dictionary script. On the learner's side,
// outside the question (which copies exactly), a word of the pieces counts
// as copied from a word of the learner's text that it begins or ends, or
// that begins or ends it, when the shorter of the two has at least three
// letters and at least half the longer's characters (at most 64), unless a
// text of the learner writes it as it is; and from a word it differs from
// only where one holds a Latin letter folding leaves outside ASCII. A run
// keeps the learner's words and grows to the whole identifier or dictionary
// word the learner wrote it in, so the learner's own texts write every run.
// Pure; any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/random_hash.hpp"

namespace zelph {

struct RouteRequest;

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

// One run: its words in normalised form, written as the normalised text
// writes them (a blank between two words, nothing beside a character of a
// script without spaces), and the bytes of the learner's text of its kind
// (the most over the turns that wrote it; 0 when not known, as for a run read
// from a snapshot written without them: the bytes of the route's runs of
// that kind stand for them). Two runs are the same run when their kind and
// words are.
struct ContextRun {
  TextKind kind = TextKind::System;
  std::string text;
  uint64_t bytes = 0;
  bool operator==(const ContextRun& o) const { return kind == o.kind && text == o.text; }
};
using ContextRuns = std::vector<ContextRun>;

// Most runs one template or argument list keeps; a list read with more is
// not read at all (it is what a hand-edited file would hold).
inline constexpr size_t kMaxContextRuns = 1024;

// The texts of one request, normalised once, by kind.
class RequestTexts {
 public:
  RequestTexts() = default;

  // The texts of `request` by kind (see TextKind); texts the gateway adds
  // (a selected prompt, grounding) and tool names are not among them. A
  // tool call's arguments and a tool result that read as JSON are read as
  // their keys and values. Linear in the request's size.
  static RequestTexts of_request(const RouteRequest& request);

  // Appends one text of `kind`; runs never span two texts.
  void add(TextKind kind, std::string_view text);
  // Appends the keys and values of a JSON text, each a text of its own (the
  // text itself when it is not JSON).
  void add_json(TextKind kind, std::string_view text);
  // Sets the text of the question.
  void set_question(std::string_view question);

  // Whether the text of the run's kind writes the run (see writes_all).
  bool writes(const ContextRun& run) const;
  // Whether every run is written: the text of each run's kind other than
  // the question is within requester_bytes_bound of the route's runs of that
  // kind, and writes the run's words as a run. A run of no word is written
  // nowhere. One read of each kind's text for all the runs of that kind.
  bool writes_all(const ContextRuns& runs) const;

  // The bytes the texts of `kind` took as given (see request_text_bytes_by_kind).
  uint64_t bytes(TextKind kind) const { return bytes_[static_cast<size_t>(kind)]; }

  // False when a text's normalised form grew past three times its size
  // (compatibility characters chosen to swell it): the texts are then not
  // read at all, no run is written, and a learner's runs are not known.
  bool complete() const { return !over_bound_; }

  // The normalised form of one kind (for tests and the run finder).
  const std::string& canonical(TextKind kind) const { return canon_[static_cast<size_t>(kind)]; }

 private:
  std::array<std::string, kTextKinds> canon_;
  std::array<uint64_t, kTextKinds> bytes_{};
  bool over_bound_ = false;
};

// The bytes RequestTexts::of_request reads from `request`, from sizes alone.
size_t request_text_bytes(const RouteRequest& request);
// The same by kind: the question's content; system and developer messages;
// the user; every other message's content and every message's tool call
// arguments; passages' texts and sources; tools' descriptions and schemas
// (their keys and strings, with a few bytes for every other value) and the
// response_format's.
std::array<uint64_t, kTextKinds> request_text_bytes_by_kind(const RouteRequest& request);

// The most bytes a requester's text of one kind may take for a run learned
// from `learner_bytes` of that kind to be met: four times the learner's and
// an allowance, so that a text written to list guesses at a name is not
// read at all.
inline constexpr uint64_t kRequesterBytesAllowance = 512;
constexpr uint64_t requester_bytes_bound(uint64_t learner_bytes) {
  return 4 * learner_bytes + kRequesterBytesAllowance;
}

// Whether `request`'s texts write every run, as RequestTexts::writes_all
// over RequestTexts::of_request, reading only what the runs need: every
// kind's size is checked against its bound before anything is read; only
// the kinds the runs name are read, a text at a time; a kind is read no
// further once its runs are found, and the check ends at the first run its
// kind's texts do not write.
bool request_writes(const RouteRequest& request, const ContextRuns& runs);

// The bytes request_writes may read from `request` for `runs`, from sizes
// alone.
size_t request_writes_bytes(const RouteRequest& request, const ContextRuns& runs);

// From this many bytes of a request's texts, reading them (normalising,
// looking for runs) takes about a millisecond on a loaded machine (11 to
// 19 ns a byte, Cyrillic the costliest): a read that may come to more runs
// on the blocking pool, never on a shard.
inline constexpr size_t kTextReadOnPoolFrom = size_t{48} << 10;

// RequestTexts::of_request, read on the blocking pool when the request's
// texts come to more than a read takes in about a millisecond, on the
// calling thread below. `request` must outlive the call.
boost::asio::awaitable<RequestTexts> await_request_texts(const RouteRequest& request);

// request_writes, on the calling thread as long as it is decided within
// what a read takes in about a millisecond, and on the blocking pool when it
// must read on. `request` and `runs` must outlive the call.
boost::asio::awaitable<bool> await_request_writes(const RouteRequest& request, const ContextRuns& runs);

// The context runs of `pieces` (the literal texts of a template, or the
// constant leaves of an argument list; a run never spans two pieces) that
// `learner` writes: for each kind, the longest runs of words of a piece
// that the learner's text of that kind writes as a run (a word counting as
// written by a word it begins or ends, or that begins or ends it, as the
// header says), none inside another, each in the learner's form, grown to
// the learner's word boundaries, and with the learner's bytes of its kind. A word the learner's question writes is no
// context word: it splits the runs of other kinds and stands in a run of
// the question's kind. A single character of a script without spaces is no
// run. Linear in the pieces and the learner's texts.
ContextRuns find_context_runs(const std::vector<std::string>& pieces, const RequestTexts& learner);

// The runs of `held` that `fresh` (another turn's runs of the same text)
// also holds, of any kind (that turn's question's included): the longest
// common parts, none inside another, each kept in its held kind and in the
// shorter form (words compared as find_context_runs compares them), with the
// larger of the two turns' bytes of that kind. What two turns both copied
// from their texts.
ContextRuns narrow_context_runs(const ContextRuns& held, const ContextRuns& fresh);

// The texts rendering copies from `tmpl`: what stands outside its
// placeholders ("{{" to "}}"), each stretch a piece.
std::vector<std::string> template_literal_pieces(std::string_view tmpl);

// The texts of the leaves of an arguments template that no placeholder
// stands for (strings and numbers). None when it is not JSON.
std::vector<std::string> constant_argument_texts(std::string_view args_template);

// The normalised words the runs hold, for lookups of a word (normalised_words).
using WordSet = std::unordered_set<std::string, RandomStringHash, std::equal_to<>>;
WordSet words_of_runs(const ContextRuns& runs);

// The words of `text` in normalised form.
std::vector<std::string> normalised_words(std::string_view text);

// Whether the normalised word `word` is one of `words`, or begins or ends
// with one of them that has at least three letters and half of its own: a
// word of a template or constant that a context run holds in its shorter
// form.
bool word_in_runs(std::string_view word, const WordSet& words);

// A run's text in the form the gateway writes it (find_context_runs): its
// words normalised, a blank between two, nothing beside a character of a
// script without spaces. Empty when it holds no word.
std::string normalised_run_text(std::string_view text);

// The most bytes the texts of the runs of a text of `text_bytes` take: a
// word stands in at most two runs of each kind but the question's (runs
// overlapping more are joined), and normalising may lengthen it.
constexpr size_t max_context_run_bytes(size_t text_bytes) { return 6 * text_bytes + 1024; }

// Whether a list found or read is within the bounds of one text of
// `max_text` bytes: at most kMaxContextRuns runs and
// max_context_run_bytes(max_text) bytes of run texts. A list past them is
// not kept: its template or call waits for a turn instead.
bool context_runs_within_bounds(const ContextRuns& runs, size_t max_text);

}  // namespace zelph
