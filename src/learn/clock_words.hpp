// What a clock or a counter writes into a text that otherwise stays the
// same from turn to turn: the stretches a customer's identity is read
// without (learn/template_agreement.hpp). Pure; any thread.
//
// A stretch is masked when it is
// - a token (a run of characters between white space) holding a digit of
//   any script (general category N: 2026-12-18, 02:19:27, req-8842, v2,
//   ١٢:٣٠, ①), the whole token with its punctuation, or
// - a whole word (a run of letters and marks) that is a weekday or month
//   name, full or abbreviated, of any locale ICU's date symbols give (their
//   default calendar and the Gregorian one), compared case-folded: Friday,
//   Fri, vendredi, déc, пятница, Σάββατο, ศุกร์. In the scripts written
//   without spaces (Han, kana, Thai and their kin) words are not marked,
//   so there a name is masked wherever its letters stand (金曜日 in
//   今日は金曜日です).
// Names of one letter are not masked (the abbreviations of one character
// would take every such word); words and codes without a digit stay.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "learn/shapes.hpp"

namespace zelph {

// The masked stretches of `text` (UTF-8; invalid bytes count as neither
// digits, letters nor white space), in order, never overlapping. One pass:
// each byte is read a bounded number of times, and a word is folded only
// up to the longest name, so a long text costs its length. The first call
// builds the name set (once, thread-safe; a few hundred milliseconds).
std::vector<ByteSpan> clock_spans(std::string_view text);

// Whether `word` (as written) folds to a weekday or month name of some
// locale: the set the masking looks names up in.
bool is_clock_word(std::string_view word);

// How many distinct folded names the set holds (0 when ICU gave none).
size_t clock_word_count();

}  // namespace zelph
