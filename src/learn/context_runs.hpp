// Words a learned route replays that a request wrote outside its question.
// A template or a constant argument learned from one request may copy a
// name, an account or an address from that request's system text, its user,
// its earlier turns, its retrieved passages or its tools; such a run of
// words is replayed only to a request that writes the same run in the same
// kind of text, and whose text of that kind is of the learner's order of
// size (a list of guesses meets nothing).
//
// Texts are compared in their folded form, word by word
// (learn/text_fold.hpp); a run is met only where it starts and ends on a
// word boundary (never inside an identifier, a user or a word ICU's
// dictionaries find) and crosses no punctuation beside a word of a
// dictionary script. On the learner's side, outside the question (which
// copies exactly), a word of the pieces counts as copied from a word of the
// learner's text that it begins or ends, or that begins or ends it, when the
// shorter of the two has at least three letters and at least half the
// longer's characters (at most 64), unless a text of the learner writes it
// as it is; and from a word it differs from only where one holds a Latin
// letter folding leaves outside ASCII. A run keeps the learner's words and
// grows to the whole identifier or dictionary word the learner wrote it in,
// so the learner's own texts, read as a requester's, write every run. A
// requester's texts are checked against a route's runs by one checker
// (learn/run_check.hpp), over the route's index (learn/run_index.hpp).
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

#include "learn/run_check.hpp"
#include "learn/run_index.hpp"
#include "util/random_hash.hpp"

namespace zelph {

struct RouteRequest;

// The texts of one request, normalised once, by kind.
class RequestTexts {
 public:
  RequestTexts() = default;

  // The texts of `request` by kind (see TextKind); texts the gateway adds
  // (a selected prompt, grounding) and tool names are not among them. A
  // tool call's arguments and a tool result that read as JSON are read as
  // their keys and values. Linear in the request's size.
  // With `wanted` (the letters of what the learner looks for: a call's
  // arguments, a template), a span of a script split by dictionary that
  // holds none of them is one word (DictionaryLetters).
  static RequestTexts of_request(const RouteRequest& request, const DictionaryLetters* wanted = nullptr);

  // Appends one text of `kind`; runs never span two texts.
  void add(TextKind kind, std::string_view text);
  // Appends the keys and values of a JSON text, each a text of its own (the
  // text itself when it is not JSON).
  void add_json(TextKind kind, std::string_view text);
  // Sets the text of the question.
  void set_question(std::string_view question);

  // The bytes the texts of `kind` took as given (see RequestProfile).
  uint64_t bytes(TextKind kind) const { return bytes_[static_cast<size_t>(kind)]; }

  // False when a text's normalised form grew past three times its size
  // (compatibility characters chosen to swell it): the texts are then not
  // read at all, no run is written, and a learner's runs are not known.
  bool complete() const { return !over_bound_; }

  // The folded stream of one kind (see kWordSep).
  const std::string& canonical(TextKind kind) const { return canon_[static_cast<size_t>(kind)]; }

 private:
  std::array<std::string, kTextKinds> canon_;
  std::array<uint64_t, kTextKinds> bytes_{};
  bool over_bound_ = false;
  const DictionaryLetters* wanted_ = nullptr;  // while of_request reads
};

// RequestTexts::of_request, read on the blocking pool when the request's
// texts come to more than a read does in about a millisecond
// (kReadOnPoolFrom), on the calling thread below. `request` must outlive the
// call.
boost::asio::awaitable<RequestTexts> await_request_texts(const RouteRequest& request,
                                                         const DictionaryLetters* wanted = nullptr);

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
// Made with the runs' index: no fold at a lookup.
const WordSet& words_of_runs(const ContextRuns& runs);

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
