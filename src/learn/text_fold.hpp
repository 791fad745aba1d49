// How the learned road compares texts: the folded form of a text.
//
// Folding: NFKC normalisation with full case folding, then decomposed; the
// marks of Latin, Greek and Cyrillic letters (U+0300-036F), Hebrew points
// and cantillation and Arabic harakat and tatweel are removed (the vowel
// signs of other scripts, letters there, stay), letters written two ways
// for one are folded (learn/letter_fold.hpp: the Latin letters as ICU's
// Latin-ASCII writes them, Hebrew finals, Persian and Arabic variants), and
// the text is recomposed. Before ICU sees a text it is brought to
// stream-safe form: no more than 30 characters in a row that normalisation
// does not start afresh before (a run of combining marks); the 31st starts
// afresh, as if a combining grapheme joiner stood before it. So folding
// costs the same few steps a byte whatever the characters.
//
// Folding is piecewise: a text cut after an ASCII white space (fold_cut)
// folds, piece by piece, to what it folds to whole, and its words
// (learn/folded_words.hpp) are the words of its pieces. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/saturating.hpp"

namespace zelph {

// The most bytes folding a text of `text_bytes` may give: beyond it the
// text is not read (compatibility characters chosen to swell it). The
// bound is the text's, however it is read: whole, or a piece at a time.
constexpr size_t fold_limit(size_t text_bytes) {
  return saturating_add(saturating_mul(text_bytes, size_t{3}), size_t{64});
}

// Appends the folded form of `text` (invalid UTF-8 read as U+FFFD) to `out`.
// False, with `out` as it was, once what it appends would pass `limit`
// bytes; a text past its limit costs no more than the limit.
bool fold_text_into(std::string_view text, size_t limit, std::string& out);

// The folded form of `text` (lower-cased when ICU is not at hand).
std::string fold_text(std::string_view text);

// The first place at or after `from` where `text` may be cut so that its two
// sides fold and split into words as it does whole: just after an ASCII
// white space. text.size() when there is none.
size_t fold_cut(std::string_view text, size_t from);

}  // namespace zelph
