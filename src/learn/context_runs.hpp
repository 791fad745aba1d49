// Words a learned route replays that a request wrote outside its question.
// A template or a constant argument learned from one request may copy a
// name, an account or an address from that request's system text, its user,
// its earlier turns, its retrieved passages or its tools; such a run of
// words is replayed only to a request that writes the same run in the same
// kind of text, and whose text of that kind is of the learner's order of
// size (a list of guesses meets nothing).
//
// Texts are compared in their folded form, word by word (learn/text_fold.hpp,
// learn/folded_words.hpp); a run is met only where it starts and ends on a
// word boundary (never inside an identifier, a user or a word ICU's
// dictionaries find) and crosses no punctuation beside a word of a dictionary
// script. On the learner's side, outside the question (which copies exactly),
// a word of the pieces counts as copied from a word of the learner's text
// that it begins or ends, or that begins or ends it, when the shorter of the
// two has at least three letters and at least half the longer's characters
// (at most 64), unless a text of the learner writes it as it is; and from a
// word it differs from only where one holds a Latin letter folding leaves
// outside ASCII. A run keeps the learner's words and grows to the whole
// identifier or dictionary word the learner wrote it in, so the learner's own
// texts, read as a requester's, write every run. A requester's texts are
// checked against a route's runs by one checker (learn/run_check.hpp), over
// the route's index (learn/run_index.hpp). Pure; any thread.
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

#include "learn/request_texts.hpp"
#include "learn/run_index.hpp"
#include "util/random_hash.hpp"

namespace zelph {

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
