// Small text helpers shared by every layer: UTF-8 validity and character
// counting, lower-casing, cutting texts for logs and stored rows. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelph {

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// Number of Unicode scalar values in valid UTF-8 text.
size_t char_count(std::string_view s);

// A copy of `s` cut to at most `max_chars` characters, never inside a
// character, with "..." appended when anything was cut.
std::string truncate_chars(std::string_view s, size_t max_chars);

// The length of the longest head of `s` of at most `max_bytes` bytes that
// ends between two characters (all of `s` when it is that short). When no
// character starts within the first `max_bytes` bytes (text that is not
// UTF-8), `max_bytes`, so that every cut moves on.
size_t utf8_cut(std::string_view s, size_t max_bytes);

// How many characters of a client's value an error message quotes: enough
// to find it, never what a request holds (a message that echoed a value
// whole would double every answer to a bad request).
inline constexpr size_t kQuotedInputChars = 100;

// The head of `s` an error message quotes: all of it when it holds at most
// kQuotedInputChars characters, else its first kQuotedInputChars characters,
// cut between two characters (a byte that is no UTF-8 counts as one).
std::string_view quoted_input_head(std::string_view s);

// `s` between `open` and `close` as an error message quotes a client's
// value: whole when it is that short; else its head, "…" before `close` and
// its length after: "`abc…` (1048576 bytes)".
std::string quote_input(std::string_view s, std::string_view open, std::string_view close);

// " ({n} bytes)" after a quoted value that was cut, "" after one quoted
// whole: what quote_input and the other quoting forms append.
std::string quoted_input_length(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Byte length of the Unicode White_Space character at the start of `s`, or 0.
size_t white_space_len(std::string_view s);

// `s` without Unicode White_Space characters at either end; an invalid UTF-8
// sequence counts as text and stops the trim.
std::string_view trim_white_space(std::string_view s);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Full Unicode lower-casing with the root locale (so "İ" becomes "i̇" and a
// capital sigma at a word's end becomes "ς"). Invalid UTF-8 is lowered as its
// U+FFFD replacement.
std::string unicode_lower(std::string_view text);

}  // namespace zelph
