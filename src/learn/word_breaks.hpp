// Words of the scripts written without spaces between them that ICU's word
// break iterator splits with its dictionaries: Han, hiragana and katakana,
// Thai, Lao, Khmer and Burmese. (Hangul is written with spaces between
// words whose particles and endings are glued on; it is not split here.)
// Any thread: each thread keeps its own iterator.
#pragma once

#include <unicode/umachine.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace zelph {

// Whether `c` is a letter of a script split by dictionary, or a mark of
// Japanese iteration or prolonged sound that ICU counts as common.
bool dictionary_script_char(UChar32 c);

// The byte offsets within `span` (valid UTF-8 of dictionary-script
// characters and their marks) where a word starts, rising, 0 first. Without
// the iterator (ICU data missing), every character starts a word.
std::vector<size_t> dictionary_word_starts(std::string_view span);

// Whether the break iterator with its dictionaries could be made.
bool dictionary_breaks_loaded();

}  // namespace zelph
