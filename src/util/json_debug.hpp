// One-line debug forms of floats and texts, as embedded in error messages
// (lists of attempts, lists of reasons) and in the reader's descriptions of a
// found string. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// Shortest round-trip text, always with a fractional part in fixed notation
// (0.0, 0.00042, 3.0); exponent notation without a plus sign when
// |x| < 1e-4 or |x| >= 1e16 (1e-5, 1e16, 2.5e-7); NaN, inf and -inf as such.
std::string debug_f64(double x);

// What the debug form of a text may write differently: a report that shows
// texts alone on a line writes NUL as \0, and escapes combining marks, which
// would otherwise join the quote or the blank before them on screen.
struct DebugStrOptions {
  bool nul_as_backslash_zero = false;
  bool escape_combining_marks = false;
};

// `s` between double quotes with \\ \" \n \r \t escaped and every other
// non-printable character (controls, format characters, separators other than
// the blank, unassigned and private-use code points) as \u{hex} in lower
// case. Invalid UTF-8 bytes are shown as \u{fffd}. `options` as they say.
std::string debug_str(std::string_view s, DebugStrOptions options = {});
void append_debug_str(std::string& out, std::string_view s, DebugStrOptions options = {});

// debug_str of a client's value as an error message quotes it: at most its
// first kQuotedInputChars characters (util/text.hpp); a longer value is cut
// between two characters, with "…" before the closing quote and its length
// after it: "abc…" (1048576 bytes).
std::string debug_str_input(std::string_view s);

// A value (an operator's path, host or configuration key, a client's model
// or tag) as a message shows it: as it is, between `open` and `close`, when
// debug_str would write it unchanged and it is no longer than a client's
// value is quoted; otherwise as debug_str_input quotes it. A value holding
// a line feed or an escape code never reaches a terminal, a log or an answer
// raw, and a 100 KB value is not echoed whole.
std::string shown_value(std::string_view s, std::string_view open = "", std::string_view close = "");

// Whether the debug form writes code point `c` as it is: false for controls,
// format characters, separators other than the blank, surrogates,
// unassigned and private-use code points.
bool debug_prints_plainly(int32_t c);

// ["a", "b"]: each text by `debug_str`, separated by a comma and a blank.
std::string debug_str_list(const std::vector<std::string>& items);

// debug_str_list of a client's values as an error message quotes them: each
// by debug_str_input, and no more of them once the texts quoted hold
// kQuotedInputChars characters: ["a", "b", …] (30000 items).
std::string debug_str_list_input(const std::vector<std::string>& items);

}  // namespace zelph
