/*
 * Sorts plain scalar text into types and turns typed values back into phrases for messages.
 * resolve_plain tries null, bool, 64-bit integers, 128-bit integers and float in that order and
 * falls back to string, so the first reading that accepts the text wins. The integer readings
 * share one 128-bit digit loop and differ in the signs, prefixes and limits around it; floats must
 * pass a strict syntax check before strtod sees them. describe goes the other way and reads the
 * field that belongs to the kind.
 */
#include "util/yaml_scalar.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelph::yaml {

namespace {

using U128 = unsigned __int128;

// substr clamps the length, so a text shorter than p compares unequal instead of being read past
// its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every radix used here (2, 8, 10, 16), so the one test against radix in
  // parse_digits also rejects signs, dots and letters.
  return 99;
}

// Digits of `radix` (at least one, no sign) up to `limit`.
std::optional<U128> parse_digits(std::string_view s, int radix, U128 limit) {
  if (s.empty()) return std::nullopt;
  U128 v = 0;
  for (char c : s) {
    int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    // Tested before multiplying, so v stays within limit and cannot wrap. With the 64-bit limit
    // and v = 1844674407370955161, a next digit 5 gives exactly 18446744073709551615 and passes,
    // while 6 lowers the quotient to 1844674407370955160 and is refused.
    if (v > (limit - static_cast<U128>(d)) / static_cast<U128>(radix)) return std::nullopt;
    v = v * static_cast<U128>(radix) + static_cast<U128>(d);
  }
  return v;
}

// An optional "+" and digits, as an unsigned integer parser takes them.
std::optional<U128> parse_unsigned_radix(std::string_view s, int radix, U128 limit) {
  if (starts_with(s, "+")) s.remove_prefix(1);
  return parse_digits(s, radix, limit);
}

std::optional<U128> parse_unsigned_int(std::string_view scalar, U128 limit) {
  std::string_view unpositive = starts_with(scalar, "+") ? scalar.substr(1) : scalar;
  struct Prefix {
    std::string_view text;
    int radix;
  };
  for (Prefix p : {Prefix{"0x", 16}, Prefix{"0o", 8}, Prefix{"0b", 2}}) {
    if (starts_with(unpositive, p.text)) {
      std::string_view rest = unpositive.substr(2);
      // parse_unsigned_radix takes a plus itself, so without this test "0x+5" would read as 5.
      if (starts_with(rest, "+") || starts_with(rest, "-")) return std::nullopt;
      // A failed prefix reading falls through to the decimal one, which stops at the prefix
      // letter, so "0b12" ends as no integer.
      if (auto v = parse_unsigned_radix(rest, p.radix, limit)) return v;
    }
  }
  // One plus is already gone here; without this test "++5" would lose the second one below and
  // read as 5.
  if (starts_with(unpositive, "+") || starts_with(unpositive, "-")) return std::nullopt;
  if (digits_but_not_number(scalar)) return std::nullopt;
  return parse_unsigned_radix(unpositive, 10, limit);
}

// A signed value as magnitude and sign; `limit` is the largest positive value.
struct Signed {
  bool negative = false;
  U128 magnitude = 0;
};

std::optional<Signed> parse_signed_radix(std::string_view s, int radix, U128 limit) {
  Signed out;
  if (starts_with(s, "-")) {
    out.negative = true;
    s.remove_prefix(1);
  } else if (starts_with(s, "+")) {
    s.remove_prefix(1);
  }
  // The negative range reaches one further: with the 64-bit limit, -9223372036854775808 passes and
  // +9223372036854775808 does not. limit + 1 must not wrap, so limit has to be below kU128Max.
  auto v = parse_digits(s, radix, out.negative ? limit + 1 : limit);
  if (!v) return std::nullopt;
  out.magnitude = *v;
  return out;
}

// Also takes decimals with a plus or no sign, but the prefixed forms need the minus: "12" gives
// 12, "0x1F" gives nothing.
std::optional<Signed> parse_negative_int(std::string_view scalar, U128 limit) {
  struct Prefix {
    std::string_view text;
    int radix;
  };
  for (Prefix p : {Prefix{"-0x", 16}, Prefix{"-0o", 8}, Prefix{"-0b", 2}}) {
    if (starts_with(scalar, p.text)) {
      // The prefix sits between sign and digits, so the text is rebuilt without it: "-0x1F"
      // becomes "-1F", magnitude 31. A second sign, as in "-0x-5", leaves "--5" and fails in the
      // digit loop.
      std::string negative(1, '-');
      negative.append(scalar.substr(3));
      if (auto v = parse_signed_radix(negative, p.radix, limit)) return v;
    }
  }
  if (digits_but_not_number(scalar)) return std::nullopt;
  return parse_signed_radix(scalar, 10, limit);
}

std::string u128_text(U128 v) {
  // The loop below produces no digit for zero.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

constexpr U128 kU64Max = UINT64_MAX;
constexpr U128 kI64Max = INT64_MAX;
constexpr U128 kU128Max = ~U128(0);
constexpr U128 kI128Max = kU128Max >> 1;

// Rust-like float syntax: [sign] (digits [. digits*] | . digits) [e [sign] digits].
bool float_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, "." fails.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters mean refusal, which keeps out texts strtod would accept or read only in
  // part, such as "0x10" or "1.5abc".
  return i == s.size();
}

void append_escaped(std::string& out, char32_t c) { out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c)); }

bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  // Settles ASCII before the category lookup, because the ordinary space is itself a
  // U_SPACE_SEPARATOR and would be escaped.
  if (c < 0x80) return false;
  auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      // Combining marks such as U+0301 would attach to the character before them, so they are
      // escaped too.
      return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool digits_but_not_number(std::string_view s) {
  if (starts_with(s, "+") || starts_with(s, "-")) s.remove_prefix(1);
  // A lone "0" stays a number, while "007" and "-00" count as text.
  if (s.size() <= 1 || s[0] != '0') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
  auto v = parse_unsigned_int(s, kU64Max);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<int64_t> parse_signed(std::string_view s) {
  auto v = parse_negative_int(s, kI64Max);
  if (!v) return std::nullopt;
  // Negated in 128 bits because the magnitude 9223372036854775808 does not fit int64_t until it is
  // negative.
  if (v->negative) return static_cast<int64_t>(-static_cast<__int128>(v->magnitude));
  return static_cast<int64_t>(v->magnitude);
}

std::optional<double> parse_float(std::string_view scalar) {
  std::string_view unpositive = scalar;
  if (starts_with(scalar, "+")) {
    unpositive = scalar.substr(1);
    // float_syntax accepts a sign of its own, so "+-1" would otherwise pass as -1.
    if (starts_with(unpositive, "+") || starts_with(unpositive, "-")) return std::nullopt;
  }
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") return HUGE_VAL;
  if (scalar == "-.inf" || scalar == "-.Inf" || scalar == "-.INF") return -HUGE_VAL;
  // Compared with the whole scalar, so "+.nan" is no float although "+.inf" is.
  if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") return std::nan("");
  if (!float_syntax(unpositive)) return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise.
  std::string copy(unpositive);
  double d = std::strtod(copy.c_str(), nullptr);
  // Overflowing input such as "1e400" comes back infinite and is refused; infinity has to be
  // spelled out.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

ScalarValue resolve_plain(std::string_view v) {
  ScalarValue out;
  out.text = std::string(v);
  if (v.empty() || is_null_word(v)) {
    out.kind = ScalarValue::Kind::Null;
    return out;
  }
  if (auto b = parse_bool(v)) {
    out.kind = ScalarValue::Kind::Bool;
    out.boolean = *b;
    return out;
  }
  // Unsigned goes first, so "5" and "+5" become Unsigned and the Signed kind is left for texts
  // with a minus, including "-0".
  if (auto u = parse_unsigned_int(v, kU64Max)) {
    out.kind = ScalarValue::Kind::Unsigned;
    out.unsigned_value = static_cast<uint64_t>(*u);
    return out;
  }
  if (auto i = parse_signed(v)) {
    out.kind = ScalarValue::Kind::Signed;
    out.signed_value = *i;
    return out;
  }
  // Reached only when 64 bits were too few: 18446744073709551616 is kept as its description, which
  // replaces the raw text.
  if (auto u = parse_unsigned_int(v, kU128Max)) {
    out.kind = ScalarValue::Kind::Wide;
    out.text = fmt::format("integer `{}` as u128", u128_text(*u));
    return out;
  }
  if (auto i = parse_negative_int(v, kI128Max)) {
    out.kind = ScalarValue::Kind::Wide;
    out.text = fmt::format("integer `{}{}` as i128", i->negative ? "-" : "", u128_text(i->magnitude));
    return out;
  }
  // parse_float alone would read "007" as 7, so such texts are held back and end as strings.
  // Integers beyond 128 bits do get here and become floats.
  if (!digits_but_not_number(v)) {
    if (auto f = parse_float(v)) {
      out.kind = ScalarValue::Kind::Float;
      out.float_value = *f;
      return out;
    }
  }
  out.kind = ScalarValue::Kind::String;
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double;
  // 123.456 gives "1.23456e+02", which fits the buffer easily.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;
  // Appended piece by piece: g++ 12 at -O3 reports false overlaps for "x" + std::string(...).
  std::string out;
  if (negative) out.push_back('-');
  if (digits == "0") {
    out.push_back('0');
  } else if (point <= 0) {
    // 0.00012 has digits "12" and exponent -4, so point is -3 and three zeros go in before the
    // digits.
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    // 1e20 has the single digit "1" and point 21, so 20 zeros are added.
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: "123456" with point 3 becomes 123.456.
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string describe_float(double d) {
  std::string t = float_text(d);
  // Marks whole numbers as floats, 5 as `5.0`; the finite test keeps "inf" and "NaN" unchanged.
  if (std::isfinite(d) && t.find('.') == std::string::npos) t += ".0";
  return "floating point `" + t + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    size_t len = 1;
    // The lead byte gives the sequence length, and the index test keeps the reads inside s. For
    // the bytes C3 A9, the two-byte branch computes 0x03 << 6 | 0x29 = 0xE9.
    if (b >= 0xF0 && i + 3 < s.size()) {
      len = 4;
      c = (b & 0x07u) << 18 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12 |
          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    } else if (b >= 0xE0 && i + 2 < s.size()) {
      len = 3;
      c = (b & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      len = 2;
      c = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    }
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (needs_unicode_escape(c)) {
          append_escaped(out, c);
        } else {
          // Copies the original bytes, so printable text needs no re-encoding.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

std::string describe(const ScalarValue& v) {
  switch (v.kind) {
    case ScalarValue::Kind::Null: return "unit value";
    case ScalarValue::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case ScalarValue::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
    case ScalarValue::Kind::Signed: return fmt::format("integer `{}`", v.signed_value);
    case ScalarValue::Kind::Float: return describe_float(v.float_value);
    case ScalarValue::Kind::Wide: return v.text;
    case ScalarValue::Kind::String: return describe_string(v.text);
  }
  return "unit value";
}

}  // namespace zelph::yaml
