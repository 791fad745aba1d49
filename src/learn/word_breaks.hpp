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

// The bytes of `text` (UTF-8) in the common blocks of the scripts split by
// dictionary (Thai, Lao, Burmese, Khmer, kana, CJK ideographs), told from
// the bytes alone: their words cost the break iterator several times what
// folding a byte costs.
size_t dictionary_bytes(std::string_view text);

// How many bytes of other text one byte of a dictionary script costs to
// read (fold, split with the break iterator, look for runs in), measured
// with bench/learn_bench.cpp's reading by script (Japanese 6 to 9 times
// ASCII a byte, Thai 3 to 5).
inline constexpr size_t kDictionaryByteWork = 8;

// Whether the break iterator with its dictionaries could be made.
bool dictionary_breaks_loaded();

}  // namespace zelph
