// Letters written two ways for one, folded to one form when texts are
// compared: the Latin letters ICU's Latin-ASCII transliterator writes in
// ASCII (ø as o, ł as l, đ and ð as d, æ as ae, œ as oe, þ as th, ß as ss and
// the like), dotless i, Hebrew final letters, the Persian forms of yeh and
// kaf, and the Arabic teh marbuta and alef maksura (ة as ه, ى as ي).
//
// The Latin folds are read from the transliterator once, a letter at a
// time, into a table (the transliterator itself costs about a microsecond a
// byte); folding is then a look-up. Pure; any thread.
#pragma once

#include <unicode/umachine.h>

#include <string>

namespace zelph {

// Appends the folded form of the lower-case letter `c` to `out` and returns
// true, or returns false when `c` has none (it stands as it is).
bool append_folded_letter(UChar32 c, std::string& out);

// Whether the Latin-ASCII table could be built (the ICU data holds the
// transliterator): without it, only the folds this unit lists are made.
bool latin_folds_loaded();

// A letter of Latin script outside ASCII that folding leaves as it is (ə,
// ʃ, ɔ): a word holding one may be written in ASCII in more than one way,
// so a comparison cannot tell such a word from the ASCII word it stands for.
bool unfolded_latin_letter(UChar32 c);

}  // namespace zelph
