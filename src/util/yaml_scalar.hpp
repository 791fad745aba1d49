// How YAML scalars are resolved: the null, boolean, integer and float forms
// the configuration reader accepts, and the texts that describe a found value
// in reading errors. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/yaml_document.hpp"

namespace zelph::yaml {

// "~", "null", "Null", "NULL".
bool is_null_word(std::string_view s);
// true, True, TRUE, false, False, FALSE; nothing else.
std::optional<bool> parse_bool(std::string_view s);
// An optional "+", then "0x"/"0o"/"0b" and digits of that base, or decimal
// digits without a leading zero (a lone "0" is fine).
std::optional<uint64_t> parse_unsigned(std::string_view s);
// The signed forms: "-" with the same prefixes, or a decimal with its sign.
std::optional<int64_t> parse_signed(std::string_view s);
// A finite decimal number (sign, fraction and exponent allowed) or one of
// .inf/.Inf/.INF (signed), .nan/.NaN/.NAN.
std::optional<double> parse_float(std::string_view s);
// Two or more characters, a leading zero and only digits after an optional
// sign: such a plain scalar is text, never a number.
bool digits_but_not_number(std::string_view s);

// What a scalar reads as when the receiving type takes any value.
struct ScalarValue {
  // Wide: an integer beyond 64 bits, already described in `text`.
  enum class Kind { Null, Bool, Unsigned, Signed, Float, Wide, String } kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  std::string text;  // the scalar's text (for String, the value)
};

// Resolves a plain, untagged scalar text.
ScalarValue resolve_plain(std::string_view text);

// The description of a found value used in "invalid type: {}, expected {}":
// "unit value", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"" and so on.
std::string describe(const ScalarValue& v);
std::string describe_string(std::string_view s);
std::string describe_float(double d);

// Decimal text of a double as the reading errors show it: shortest digits
// that read back exactly, never an exponent ("1e20" is 100000000000000000000),
// "inf", "-inf", "NaN".
std::string float_text(double d);

}  // namespace zelph::yaml
