/*
 * Reads JSON from a text in memory with one forward cursor, pos_. Callers either step through
 * containers (begin_array, next_element before each element, end_array, and likewise next_key and
 * member_colon for objects) or take a whole value with read_value or skip_value. The first byte
 * after the blanks decides how a value is parsed. Failures go through fail_at, which stores
 * message, position and path in failure_ and builds the Error; the functions that return bool
 * leave it there for recorded_error. reset_to clears a failure and returns to a Mark.
 */
#include "util/json_reader.hpp"

#include <boost/json.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/char_codes.hpp"
#include "util/json_chars.hpp"
#include "util/json_debug.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// What the one-letter escape `\c` stands for; '\0' for `u` and for what is
// no escape.
char simple_escape(char c) {
  // No one-letter escape decodes to NUL, which leaves '\0' free to mean "not handled here".
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

// For a decimal text that the float parser found out of range: true when it
// is too large (an error), false when it is too small (it reads as zero).
bool decimal_overflows(std::string_view t) {
  // Only the sign of the total decimal exponent matters, since the text is already known to be out
  // of range. 123e400 has lead 2 and exponent 400, so 402 > 0 means too large; 0.001e-400 has lead
  // -3, so -403 means too small.
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  long lead = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  long int_digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    // Leading zeros do not count: int_digits starts at the first non-zero digit.
    if (t[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (seen) {
    lead = int_digits - 1;
  } else if (i < t.size() && t[i] == '.') {
    long zeros = 0;
    for (++i; i < t.size() && t[i] == '0'; ++i) ++zeros;
    // The first significant digit after k zeros has exponent -(k + 1): in 0.001 there are two
    // zeros, which gives -3.
    lead = -(zeros + 1);
  }
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
  }
  long exp = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Digits stop being added once exp has nine of them, so a very long exponent cannot overflow
      // a long, even one of 32 bits, and keeps its sign and rough size.
      if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

// A string ('"' at `pos`) that ends within the sixteen bytes after its
// quote with no byte needing care: true with `out` and `pos` moved past it;
// false, with nothing moved, for any other.
bool short_string(std::string_view text, size_t& pos, std::string_view& out) {
  const size_t start = pos + 1;
  // find_special_16 reads sixteen bytes whatever the string's length, so all of them must lie
  // inside the text. A short string near the end of the text therefore takes the long route.
  if (text.size() - start < 16) return false;
  const char* p = text.data() + start;
  const size_t k = json_chars::find_special_16(p);
  // The first special byte must be the closing quote. A backslash, a control character or a byte
  // of 0x80 and above is left to the general scan.
  if (k == 16 || p[k] != '"') return false;
  out = std::string_view(p, k);
  // Skips the opening quote, k bytes and the closing quote: for "id" at pos 10, start is 11, k is
  // 2 and pos becomes 14.
  pos = start + k + 1;
  return true;
}

// A key in the path of a message, cut as a quoted value is: a client's key
// of megabytes is named by its head.
void append_path_key(std::string& out, std::string_view key) {
  const std::string_view head = quoted_input_head(key);
  out.append(head);
  if (head.size() < key.size()) out += "\xE2\x80\xA6";
}

}  // namespace

std::string JsonFailure::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonFailure::detail() const { return path.empty() ? text() : path + ": " + text(); }

std::string describe_json_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::F64: break;
  }
  return "floating point `" + format_float_shortest(n.f, FloatTextStyle{-5, false}) + "`";
}

// The reader keeps a view, so the text must outlive it and every string view scan_string hands out
// from it.
JsonReader::JsonReader(std::string_view text, JsonReaderOptions options)
    : text_(text), options_(options) {}

JsonReader JsonReader::over_value_text(std::string_view compact_text) {
  JsonReaderOptions o;
  o.trailing = JsonTrailing::WhitespaceOnly;
  // With positions off, fail_at skips the line count and the message carries no line or column.
  o.positions = false;
  return JsonReader(compact_text, o);
}

int JsonReader::peek_after_blanks() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // The cast keeps bytes of 0x80 and above positive, so none of them can be mistaken for the -1
    // that means end of text. The cursor stays on the byte returned.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Lines are counted only here, by scanning the text before offset, so a successful read pays
// nothing for them. The path is likewise taken as it stands now, which is why callers push a level
// before they read the value in it.
Error JsonReader::fail_at(size_t offset, JsonErrorKind kind, std::string message) {
  failure_ = JsonFailure{};
  failure_.kind = kind;
  failure_.message = std::move(message);
  failure_.path = path_text();
  if (options_.positions) {
    std::string_view before = text_.substr(0, offset);
    size_t nl = before.rfind('\n');
    size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    size_t lines = 0;
    for (size_t i = 0; i < line_start; ++i)
      if (before[i] == '\n') ++lines;
    failure_.line = base_line_ + lines + std::max<size_t>(options_.first_line, 1);
    failure_.column = offset - line_start + (nl == std::string_view::npos ? base_column_ : 0);
  }
  failed_ = true;
  return recorded_error();
}

Error JsonReader::recorded_error() const {
  return Error(options_.path_in_message ? failure_.detail() : failure_.text());
}

Error JsonReader::error(JsonErrorKind kind, std::string message) {
  // For a byte already consumed: pos_ is then one past it.
  return fail_at(pos_, kind, std::move(message));
}

Error JsonReader::peek_error(JsonErrorKind kind, std::string message) {
  // For a byte only peeked at: one is added so that the column names that byte, but never beyond
  // the end of the text.
  return fail_at(std::min(text_.size(), pos_ + 1), kind, std::move(message));
}

// A scalar is read in full before the mismatch is reported, so a malformed one gives its own
// syntax error instead. Arrays and objects are named by their opening bracket without being read.
Error JsonReader::invalid_type_here(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n': {
      eat();
      auto r = parse_ident("ull");
      if (!r.ok()) return std::move(r).error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      eat();
      auto r = parse_ident(c == 't' ? "rue" : "alse");
      if (!r.ok()) return std::move(r).error();
      found = c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s.ok()) return std::move(s).error();
      found = "string " + debug_str_input(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n.ok()) return std::move(n).error();
        found = describe_json_number(*n);
        break;
      }
      return peek_error(JsonErrorKind::Syntax, "expected value");
  }
  return data_error("invalid type: " + found + ", expected " + std::string(expected));
}

Result<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return error(JsonErrorKind::Eof, "EOF while parsing a value");
    // The byte is consumed before it is compared, so that error() points at the one that does not
    // match.
    char c = text_[pos_++];
    if (c != expected) return error(JsonErrorKind::Syntax, "expected ident");
  }
  return {};
}

Result<bool> JsonReader::take_null() {
  // A value that starts with n is committed to null: anything but the full word is an error, not
  // false. On false the value is still there to be read.
  if (peek() != 'n') return false;
  eat();
  ZELPH_TRY(parse_ident("ull"));
  return true;
}

Result<std::string> JsonReader::parse_string() {
  std::string out;
  ZELPH_TRY(parse_string_into(out));
  return out;
}

Result<uint16_t> JsonReader::decode_hex_escape() {
  if (text_.size() - pos_ < 4) {
    // Moves to the end so that the failure is placed where the text stops.
    pos_ = text_.size();
    return error(JsonErrorKind::Eof, "EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit_value(text_[pos_ + static_cast<size_t>(k)]);
    if (h < 0) ok = false;
    // A bad digit counts as zero and all four are consumed before the failure is raised, so its
    // position is the end of the escape.
    v = v * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return error(JsonErrorKind::Syntax, "invalid escape");
  return static_cast<uint16_t>(v);
}

Result<void> JsonReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return error(JsonErrorKind::Eof, "EOF while parsing a string");
  const char c = text_[pos_++];
  if (const char decoded = simple_escape(c); decoded != '\0') {
    out.push_back(decoded);
    return {};
  }
  if (c != 'u') return error(JsonErrorKind::Syntax, "invalid escape");
  ZELPH_TRY_ASSIGN(uint16_t n1, decode_hex_escape());
  // A trailing surrogate cannot come first. Values outside D800 to DFFF are complete code points
  // and are written at once.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(JsonErrorKind::Syntax, "lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return error(JsonErrorKind::Eof, "EOF while parsing a string");
    if (text_[pos_++] != expected) return error(JsonErrorKind::Syntax, "unexpected end of hex escape");
  }
  ZELPH_TRY_ASSIGN(uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(JsonErrorKind::Syntax, "lone leading surrogate in hex escape");
  append_utf8(out, 0x10000u + ((static_cast<uint32_t>(n1) - 0xD800u) << 10) + (n2 - 0xDC00u));
  return {};
}

Result<void> JsonReader::parse_string_into(std::string& out) {
  // The cursor must stand on the opening quote; the byte is skipped without a check.
  eat();  // opening quote
  out.clear();
  return parse_string_rest(out);
}

// Appends to out without clearing it and starts at pos_, inside the string. This lets
// scan_long_string hand over a string whose beginning it has already checked and copied.
Result<void> JsonReader::parse_string_rest(std::string& out) {
  // Malformed UTF-8 is reported once the whole string has been read, so a
  // later syntax error in the same string wins.
  bool bad_utf8 = false;
  const char* p = text_.data();
  const size_t n = text_.size();
  while (true) {
    // Bytes that need no decoding, checked UTF-8 included, are gathered as one run and appended
    // together.
    size_t run = pos_;
    while (true) {
      pos_ = json_chars::find_special(p, pos_, n);
      if (pos_ >= n || static_cast<unsigned char>(p[pos_]) < 0x80) break;
      const size_t len = json_chars::utf8_sequence(p, pos_, n);
      if (len == 0) {
        bad_utf8 = true;
        // Steps over one byte only, so that a quote or a backslash right after a broken sequence
        // is still seen.
        ++pos_;
      } else {
        pos_ += len;
      }
    }
    out.append(p + run, pos_ - run);
    // Has to come before the read below, since find_special returns n when no special byte is
    // left.
    if (pos_ >= n) return error(JsonErrorKind::Eof, "EOF while parsing a string");
    char c = p[pos_++];
    if (c == '"') break;
    if (c == '\\') {
      // The one-letter escapes, and a run of them (a text of line breaks),
      // are decoded here; the rest, and every error, by parse_escape.
      char decoded = pos_ < n ? simple_escape(p[pos_]) : '\0';
      if (decoded == '\0') {
        ZELPH_TRY(parse_escape(out));
        continue;
      }
      out.push_back(decoded);
      ++pos_;
      while (pos_ + 1 < n && p[pos_] == '\\' && (decoded = simple_escape(p[pos_ + 1])) != '\0') {
        out.push_back(decoded);
        pos_ += 2;
      }
      continue;
    }
    return error(JsonErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
  }
  if (bad_utf8) return error(JsonErrorKind::Syntax, "invalid unicode code point");
  return {};
}

// Most strings hold no escape: they are checked in place and handed out as
// views of the text; the first byte that needs more than a check moves the
// rest to the general loop.
bool JsonReader::scan_string(std::string_view& out) {
  // The view points into the text, or into scratch_ when the string had an escape. The next string
  // that needs scratch_ overwrites it, so a caller must use or copy the view before scanning
  // again. On false the failure is already recorded.
  return short_string(text_, pos_, out) || scan_long_string(out);
}

bool JsonReader::scan_long_string(std::string_view& out) {
  const char* p = text_.data();
  const size_t n = text_.size();
  const size_t start = ++pos_;
  while (true) {
    pos_ = json_chars::find_special(p, pos_, n);
    if (pos_ >= n) break;
    const auto c = static_cast<unsigned char>(p[pos_]);
    if (c == '"') {
      out = std::string_view(p + start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c < 0x80) break;
    const size_t len = json_chars::utf8_sequence(p, pos_, n);
    if (len == 0) break;
    pos_ += len;
  }
  // Reached with the cursor on the byte that stopped the scan, or at the end of the text.
  // parse_string_rest meets that byte again and either decodes it or reports it, so errors are the
  // same on both routes.
  scratch_.assign(p + start, pos_ - start);
  if (!parse_string_rest(scratch_).ok()) return false;
  out = scratch_;
  return true;
}
Result<JsonNumber> JsonReader::parse_number() {
  // The cursor must stand on a minus sign or a digit. The grammar is checked by hand first,
  // because from_chars accepts forms that JSON does not, such as 01.
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return error(JsonErrorKind::Eof, "EOF while parsing a value");
  char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must be the whole integer part: 0, 0.5 and 0e1 pass, 01 does not.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return peek_error(JsonErrorKind::Syntax, "invalid number");
  } else if (first >= '1' && first <= '9') {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return error(JsonErrorKind::Syntax, "invalid number");
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
    if (!is_digit(text_[pos_])) return peek_error(JsonErrorKind::Syntax, "invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return error(JsonErrorKind::Eof, "EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return error(JsonErrorKind::Syntax, "invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  JsonNumber n;
  n.text = text_.substr(start, pos_ - start);
  if (!is_float) {
    // from_chars takes no minus sign for an unsigned type, so the magnitude is read from behind
    // it. One that does not fit 64 bits falls through and is read as a float.
    const char* b = text_.data() + (negative ? start + 1 : start);
    const char* e = text_.data() + int_end;
    uint64_t mag = 0;
    auto r = std::from_chars(b, e, mag);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = JsonNumber::Kind::U64;
        n.u = mag;
        return n;
      }
      // -0 and magnitudes beyond the signed range read as floats.
      if (mag != 0 && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        n.kind = JsonNumber::Kind::I64;
        // The negation is done unsigned, as a magnitude of 2^63 has no positive int64; 0 - 2^63
        // keeps the bit pattern of the smallest int64.
        n.i = static_cast<int64_t>(0 - mag);
        return n;
      }
    }
  }
  n.kind = JsonNumber::Kind::F64;
  auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // The parser gives the same code for too large and too small, hence the look at the text:
    // 1e999 is refused, while -1e-999 reads as -0.0.
    if (decimal_overflows(n.text)) return error(JsonErrorKind::Syntax, "number out of range");
    n.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return error(JsonErrorKind::Syntax, "invalid number");
  }
  return n;
}

Result<void> JsonReader::begin_array() {
  // Tested before the bracket is consumed, so the failure points at it. Arrays and objects share
  // the one counter: with a limit of 2, [{ is accepted and a third opening bracket fails.
  if (nesting_ >= options_.max_nesting) return peek_error(JsonErrorKind::Syntax, "recursion limit exceeded");
  ++nesting_;
  eat();
  return {};
}

Result<void> JsonReader::begin_object() { return begin_array(); }

Result<bool> JsonReader::next_element(bool& first) {
  int c = peek();
  if (c < 0) return peek_error(JsonErrorKind::Eof, "EOF while parsing a list");
  // The closing bracket is left in place for end_array, which consumes it and lowers nesting_.
  if (c == ']') return false;
  if (first) {
    // The first element has no comma before it. Its own first byte is not checked here, so [,1]
    // fails when the value is read.
    first = false;
    return true;
  }
  if (c != ',') return peek_error(JsonErrorKind::Syntax, "expected `,` or `]`");
  eat();
  // The comma is consumed first, so the bracket or the end of text behind it can be told apart
  // from a missing comma.
  c = peek();
  if (c == ']') return peek_error(JsonErrorKind::Syntax, "trailing comma");
  if (c < 0) return peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  return true;
}

Result<void> JsonReader::end_array() {
  int c = peek();
  if (c == ']') {
    eat();
    --nesting_;
    return {};
  }
  if (c < 0) return peek_error(JsonErrorKind::Eof, "EOF while parsing a list");
  // Also gives the failure for a caller that stops before the last element: a comma followed by
  // more elements counts as trailing characters.
  if (c == ',') {
    eat();
    if (peek() == ']') return peek_error(JsonErrorKind::Syntax, "trailing comma");
  }
  return peek_error(JsonErrorKind::Syntax, "trailing characters");
}

Result<bool> JsonReader::next_key(bool& first) {
  int c = peek();
  if (c == '}') return false;
  // A comma before the first member is not taken as a separator. It reaches the checks below, and
  // {,"a":1} fails with "key must be a string".
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c < 0) {
    return peek_error(JsonErrorKind::Eof, "EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return peek_error(JsonErrorKind::Syntax, "expected `,` or `}`");
  }
  // True leaves the cursor on the key's opening quote, where scan_string and parse_string_into
  // expect it.
  if (c == '"') return true;
  if (c == '}') return peek_error(JsonErrorKind::Syntax, "trailing comma");
  if (c < 0) return peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  return peek_error(JsonErrorKind::Syntax, "key must be a string");
}

Result<void> JsonReader::member_colon() {
  int c = peek();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return peek_error(JsonErrorKind::Eof, "EOF while parsing an object");
  return peek_error(JsonErrorKind::Syntax, "expected `:`");
}

Result<void> JsonReader::end_object() {
  int c = peek();
  if (c == '}') {
    eat();
    // Balances the increment made by begin_object; every object that is left successfully must
    // come through here, or later values would meet the nesting limit too early.
    --nesting_;
    return {};
  }
  if (c < 0) return peek_error(JsonErrorKind::Eof, "EOF while parsing an object");
  if (c == ',') return peek_error(JsonErrorKind::Syntax, "trailing comma");
  return peek_error(JsonErrorKind::Syntax, "trailing characters");
}

// Skipped values add nothing to the path unless asked: a failure inside
// then names the member that was being skipped.
Result<void> JsonReader::skip_value(bool with_path) {
  int c = peek();
  switch (c) {
    case -1: return peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      std::string_view s;
      if (!scan_string(s)) return recorded_error();
      return {};
    }
    case '[': {
      ZELPH_TRY(begin_array());
      bool first = true;
      for (size_t i = 0;; ++i) {
        ZELPH_TRY_ASSIGN(bool more, next_element(first));
        if (!more) break;
        // Pushed before the element is read, because fail_at takes the path at the moment of
        // failure.
        if (with_path) push_index(i);
        ZELPH_TRY(skip_value(with_path));
        if (with_path) pop_path();
      }
      return end_array();
    }
    case '{': {
      ZELPH_TRY(begin_object());
      bool first = true;
      while (true) {
        ZELPH_TRY_ASSIGN(bool more, next_key(first));
        if (!more) break;
        // The offset of the quote is kept since the key view may point into scratch_, which the
        // value's strings can overwrite.
        const size_t key_at = pos_;
        std::string_view key;
        if (!scan_string(key)) return recorded_error();
        ZELPH_TRY(member_colon());
        // Comes after the colon, so a missing colon is reported against the object and not against
        // the member.
        if (with_path) push_key_in_text(key_at);
        ZELPH_TRY(skip_value(with_path));
        if (with_path) pop_path();
      }
      return end_object();
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n.ok()) return std::move(n).error();
        return {};
      }
      return peek_error(JsonErrorKind::Syntax, "expected value");
  }
}

// Values are built on a Boost.JSON value stack whose scratch space lives on
// this frame, so a small text needs no allocation beyond the value itself.
Result<boost::json::value> JsonReader::read_value(boost::json::storage_ptr storage) {
  // Declared before the stack that uses it, so it is destroyed after it.
  unsigned char temp[4096];
  boost::json::value_stack st(boost::json::storage_ptr(), temp, sizeof temp);
  st.reset(std::move(storage));
  // Levels below base belong to the caller and are already in order. Only those added by
  // read_into_stack are reversed: a failure in a[3].b pushes b, then 3, then a.
  const size_t base = path_depth_;
  if (!read_into_stack(st, peek())) {
    // The levels the failure sits in were added on the way out, innermost
    // first.
    if (path_depth_ > base) {
      std::reverse(path_.begin() + static_cast<std::ptrdiff_t>(base),
                   path_.begin() + static_cast<std::ptrdiff_t>(path_depth_));
      // fail_at stored the path without the inner levels, so it is rendered again before
      // recorded_error builds the message from it.
      failure_.path = path_text();
    }
    return recorded_error();
  }
  return st.release();
}

// The common case of each step is decided here; anything else goes to the
// general cursor functions (from the same position), which produce the
// exact failure. Returns false once a failure is recorded; the path then
// lacks the levels inside this value, which each level adds for itself on
// the way out (read_value puts them in order).
bool JsonReader::read_into_stack(boost::json::value_stack& st, int c) {
  const char* p = text_.data();
  const size_t n = text_.size();
  // The literal `word`, whose first byte stands at the cursor; anything else
  // fails as the cursor functions report it.
  auto take_literal = [&](std::string_view word) {
    // The length is tested first so that memcmp stays inside the text.
    if (n - pos_ >= word.size() && std::memcmp(p + pos_, word.data(), word.size()) == 0) {
      pos_ += word.size();
      return true;
    }
    // Goes through the word letter by letter to find the exact failure: "nul" at the end of the
    // text is an EOF, "nulx" an "expected ident".
    eat();
    return parse_ident(word.substr(1)).ok();
  };
  switch (c) {
    case '"': {
      std::string_view s;
      if (!short_string(text_, pos_, s) && !scan_long_string(s)) return false;
      st.push_string(boost::json::string_view(s.data(), s.size()));
      return true;
    }
    case 'n':
      if (!take_literal("null")) return false;
      st.push_null();
      return true;
    case 't':
      if (!take_literal("true")) return false;
      st.push_bool(true);
      return true;
    case 'f':
      if (!take_literal("false")) return false;
      st.push_bool(false);
      return true;
    case '[': {
      // begin_array is called only when it is sure to fail, for its message; otherwise the same
      // two steps are done below.
      if (nesting_ >= options_.max_nesting) {
        (void)begin_array();  // records the failure
        return false;
      }
      ++nesting_;
      eat();
      // Serves three ends: zero marks the first element, the value is the index named on failure,
      // and at the end it tells push_array how many values to take off the stack.
      size_t count = 0;
      while (true) {
        int d = peek();
        const size_t at = pos_;
        bool element = false;
        if (count == 0) {
          element = d >= 0 && d != ']';
        } else if (d == ',') {
          eat();
          d = peek();
          element = d >= 0 && d != ']';
          // Puts the cursor back on the comma, so that next_element sees the same input and
          // reports a trailing comma or the end of the text.
          if (!element) pos_ = at;
        }
        if (!element) {
          bool first = count == 0;
          auto more = next_element(first);
          if (!more.ok()) return false;
          if (!*more) break;
          d = peek();
        }
        if (!read_into_stack(st, d)) {
          push_index(count);
          return false;
        }
        ++count;
      }
      // next_element returns false only with the cursor on the closing bracket, so no further
      // check is needed.
      eat();  // ']'
      --nesting_;
      st.push_array(count);
      return true;
    }
    case '{': {
      if (nesting_ >= options_.max_nesting) {
        (void)begin_object();  // records the failure
        return false;
      }
      ++nesting_;
      eat();
      size_t count = 0;
      while (true) {
        int d = peek();
        const size_t at = pos_;
        bool member = false;
        if (count == 0) {
          member = d == '"';
        } else if (d == ',') {
          eat();
          member = peek() == '"';
          // As for arrays, the comma is given back so that next_key can name what is wrong behind
          // it.
          if (!member) pos_ = at;
        }
        if (!member) {
          bool first = count == 0;
          auto more = next_key(first);
          if (!more.ok()) return false;
          if (!*more) break;
        }
        const size_t key_at = pos_;
        std::string_view key;
        if (!short_string(text_, pos_, key) && !scan_long_string(key)) return false;
        // Pushed before the value is scanned: key may be a view of scratch_, and the value can
        // reuse that buffer. The stack keeps its own copy.
        st.push_key(boost::json::string_view(key.data(), key.size()));
        if (peek() == ':') {
          eat();
        } else if (!member_colon().ok()) {
          return false;
        }
        // String values, the most common, without another call level.
        const int v = peek();
        // Used only when the value is a string. Any other value, or the end of the text, goes
        // through read_into_stack, which has then pushed it already.
        std::string_view text;
        if (v == '"' ? !short_string(text_, pos_, text) && !scan_long_string(text) : !read_into_stack(st, v)) {
          push_key_in_text(key_at);
          return false;
        }
        if (v == '"') st.push_string(boost::json::string_view(text.data(), text.size()));
        ++count;
      }
      eat();  // '}'
      --nesting_;
      // A repeated name keeps its first place and takes the later value.
      st.push_object(count);
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        // Up to 18 digits without fraction or exponent always fit an int64.
        const size_t start = pos_;
        size_t i = c == '-' ? start + 1 : start;
        const size_t digits_at = i;
        uint64_t mag = 0;
        while (i < n && is_digit(p[i])) mag = mag * 10 + static_cast<uint64_t>(p[i++] - '0');
        const size_t digits = i - digits_at;
        // Rejects what needs parse_number: a lone minus, leading zeros, 19 digits or more,
        // fractions, exponents and -0, which has to stay a float. mag may have wrapped on a longer
        // run, but it is then not used, and pos_ has not moved.
        if (digits >= 1 && digits <= 18 && (digits == 1 || p[digits_at] != '0') &&
            (i >= n || (p[i] != '.' && p[i] != 'e' && p[i] != 'E')) && !(c == '-' && mag == 0)) {
          pos_ = i;
          st.push_int64(c == '-' ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag));
          return true;
        }
        auto num = parse_number();
        if (!num.ok()) return false;
        switch (num->kind) {
          case JsonNumber::Kind::U64:
            // Integers that fit are stored as int64 whatever their length, in line with the short
            // route above. Only 9223372036854775808 and up become uint64.
            if (num->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
              st.push_int64(static_cast<int64_t>(num->u));
            else
              st.push_uint64(num->u);
            return true;
          case JsonNumber::Kind::I64: st.push_int64(num->i); return true;
          case JsonNumber::Kind::F64: st.push_double(num->f); return true;
        }
      }
      if (c < 0) {
        (void)peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
      } else {
        (void)peek_error(JsonErrorKind::Syntax, "expected value");
      }
      return false;
  }
}

// Also drops the recorded failure, so another reading can be tried from the mark. The mark holds
// an offset into the current text, and slide does not adjust it.
void JsonReader::reset_to(const Mark& m) {
  pos_ = m.pos;
  nesting_ = m.nesting;
  path_depth_ = m.path_depth;
  failed_ = false;
  failure_ = JsonFailure{};
}

// Adds the lines and columns of the first dropped bytes to the base that fail_at starts from. It
// reads text_, so it must run before slide replaces it.
void JsonReader::count_dropped(size_t dropped) {
  const std::string_view gone = text_.substr(0, dropped);
  const size_t nl = gone.rfind('\n');
  if (nl == std::string_view::npos) {
    base_column_ += gone.size();
  } else {
    for (size_t i = 0; i <= nl; ++i)
      if (gone[i] == '\n') ++base_line_;
    // Only what follows the last newline counts: dropping 4 bytes of "ab\ncd" adds one line and
    // leaves a base column of 1, so the d is still reported as column 2.
    base_column_ = gone.size() - (nl + 1);
  }
}

// text must be the old text without its first dropped bytes, and the cursor must not lie in the
// part that went. The key of a KeyInText level still on the path must be kept too, as path_text
// reads it again.
void JsonReader::slide(std::string_view text, size_t dropped) {
  text_ = text;
  pos_ -= dropped;
  for (PathSegment& s : path_)
    if (s.kind == PathSegment::Kind::KeyInText && s.index >= dropped) s.index -= dropped;
}

Result<void> JsonReader::finish() {
  // What follows the value is then left unread and unchecked.
  if (options_.trailing == JsonTrailing::Ignore) return {};
  if (peek() >= 0) return peek_error(JsonErrorKind::Syntax, "trailing characters");
  return {};
}

JsonReader::PathSegment& JsonReader::push_segment() {
  // Levels above path_depth_ are kept for reuse along with their string buffers, so path_.size()
  // is not the depth. A reused segment holds old data: each push must set kind and the field that
  // path_text reads for it.
  if (path_depth_ == path_.size()) path_.emplace_back();
  return path_[path_depth_++];
}

void JsonReader::push_key(std::string_view key) {
  PathSegment& s = push_segment();
  s.kind = PathSegment::Kind::Key;
  s.key.assign(key);
}

// The key is decoded again only when a failure names it.
void JsonReader::push_key_in_text(size_t quote_offset) {
  PathSegment& s = push_segment();
  s.kind = PathSegment::Kind::KeyInText;
  // Here index is the offset of the key's opening quote in text_, not an element number.
  s.index = quote_offset;
}

void JsonReader::push_index(size_t index) {
  PathSegment& s = push_segment();
  s.kind = PathSegment::Kind::Index;
  s.index = index;
}

// Joins the live levels from the outside in: the key messages, index 2 and the key content give
// messages[2].content.
std::string JsonReader::path_text() const {
  std::string out;
  for (size_t k = 0; k < path_depth_; ++k) {
    const PathSegment& s = path_[k];
    switch (s.kind) {
      case PathSegment::Kind::Index:
        out.push_back('[');
        out += std::to_string(s.index);
        out.push_back(']');
        break;
      case PathSegment::Kind::Key:
        if (!out.empty()) out.push_back('.');
        append_path_key(out, s.key);
        break;
      case PathSegment::Kind::KeyInText: {
        if (!out.empty()) out.push_back('.');
        // The key was read without failure before it was pushed.
        JsonReader again(text_);
        std::string key;
        // A separate reader is used, so that the cursor and the failure of this one stay as they
        // are.
        again.pos_ = s.index;
        (void)again.parse_string_into(key);
        append_path_key(out, key);
        break;
      }
    }
  }
  return out;
}

}  // namespace zelph
