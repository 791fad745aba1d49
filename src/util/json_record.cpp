#include "util/json_record.hpp"

#include <boost/json.hpp>
#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>

#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {
namespace {

bool is_ascii_digit_char(int c) { return c >= '0' && c <= '9'; }

// The number at the cursor, or the error for a value of another kind.
Result<JsonNumber> number_here(JsonReader& r, std::string_view expected) {
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c == '-' || is_ascii_digit_char(c)) return r.parse_number();
  return r.invalid_type_here(expected);
}

Error invalid_value(JsonReader& r, const JsonNumber& n, std::string_view expected) {
  return r.data_error("invalid value: " + describe_json_number(n) + ", expected " + std::string(expected));
}

Error invalid_type(JsonReader& r, const JsonNumber& n, std::string_view expected) {
  return r.data_error("invalid type: " + describe_json_number(n) + ", expected " + std::string(expected));
}

// Integer conversion with the range rules of unsigned and signed fields.
Result<uint64_t> unsigned_from(JsonReader& r, const JsonNumber& n, uint64_t max, std::string_view expected) {
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      if (n.u > max) return invalid_value(r, n, expected);
      return n.u;
    case JsonNumber::Kind::I64: return invalid_value(r, n, expected);
    case JsonNumber::Kind::F64: break;
  }
  return invalid_type(r, n, expected);
}

std::string expected_struct(std::string_view name) { return "struct " + std::string(name); }

}  // namespace

Result<std::string> read_string(JsonReader& r) {
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c != '"') return r.invalid_type_here("a string");
  return r.parse_string();
}

Result<bool> read_bool(JsonReader& r) {
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c == 't' || c == 'f') {
    r.eat();
    ZELPH_TRY(r.parse_ident(c == 't' ? "rue" : "alse"));
    return c == 't';
  }
  return r.invalid_type_here("a boolean");
}

Result<uint32_t> read_u32(JsonReader& r) {
  ZELPH_TRY_ASSIGN(JsonNumber n, number_here(r, "u32"));
  ZELPH_TRY_ASSIGN(uint64_t v, unsigned_from(r, n, std::numeric_limits<uint32_t>::max(), "u32"));
  return static_cast<uint32_t>(v);
}

Result<uint64_t> read_u64(JsonReader& r) {
  ZELPH_TRY_ASSIGN(JsonNumber n, number_here(r, "u64"));
  return unsigned_from(r, n, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint64_t> read_u64_or_digits(JsonReader& r) {
  static constexpr std::string_view kExpected = "u64 or a string of its decimal digits";
  if (r.peek() != '"') {
    ZELPH_TRY_ASSIGN(JsonNumber n, number_here(r, kExpected));
    return unsigned_from(r, n, std::numeric_limits<uint64_t>::max(), kExpected);
  }
  ZELPH_TRY_ASSIGN(std::string text, r.parse_string());
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit_char(c); });
  if (digits) {
    const std::from_chars_result got = std::from_chars(text.data(), end, v);
    if (got.ec == std::errc() && got.ptr == end) return v;
  }
  return r.data_error("invalid value: string " + quote_input(text, "\"", "\"") + ", expected " + std::string(kExpected));
}

Result<int64_t> read_i64(JsonReader& r) {
  ZELPH_TRY_ASSIGN(JsonNumber n, number_here(r, "i64"));
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(r, n, "i64");
      return static_cast<int64_t>(n.u);
    case JsonNumber::Kind::I64: return n.i;
    case JsonNumber::Kind::F64: break;
  }
  return invalid_type(r, n, "i64");
}

Result<double> read_f64(JsonReader& r) {
  ZELPH_TRY_ASSIGN(JsonNumber n, number_here(r, "f64"));
  switch (n.kind) {
    case JsonNumber::Kind::U64: return static_cast<double>(n.u);
    case JsonNumber::Kind::I64: return static_cast<double>(n.i);
    case JsonNumber::Kind::F64: break;
  }
  return n.f;
}

Result<float> read_f32(JsonReader& r) {
  ZELPH_TRY_ASSIGN(JsonNumber n, number_here(r, "f32"));
  switch (n.kind) {
    case JsonNumber::Kind::U64: return static_cast<float>(n.u);
    case JsonNumber::Kind::I64: return static_cast<float>(n.i);
    case JsonNumber::Kind::F64: break;
  }
  return static_cast<float>(n.f);
}

#define ZELPH_READ_INTO(T, fn)                         \
  Result<void> read_into(JsonReader& r, T& out) {      \
    ZELPH_TRY_ASSIGN(out, fn(r));                      \
    return {};                                         \
  }
ZELPH_READ_INTO(std::string, read_string)
ZELPH_READ_INTO(bool, read_bool)
ZELPH_READ_INTO(uint32_t, read_u32)
ZELPH_READ_INTO(uint64_t, read_u64)
ZELPH_READ_INTO(int64_t, read_i64)
ZELPH_READ_INTO(double, read_f64)
ZELPH_READ_INTO(float, read_f32)
#undef ZELPH_READ_INTO

Result<void> read_into(JsonReader& r, boost::json::value& out) {
  ZELPH_TRY_ASSIGN(out, r.read_value());
  return {};
}

Result<void> read_array(JsonReader& r, std::string_view expected, FnRef<Result<void>(size_t)> each) {
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c != '[') return r.invalid_type_here(expected);
  ZELPH_TRY(r.begin_array());
  bool first = true;
  for (size_t i = 0;; ++i) {
    ZELPH_TRY_ASSIGN(bool more, r.next_element(first));
    if (!more) break;
    r.push_index(i);
    ZELPH_TRY(each(i));
    r.pop_path();
  }
  return r.end_array();
}

Result<void> read_map(JsonReader& r, FnRef<Result<void>(std::string&&)> each) {
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c != '{') return r.invalid_type_here("a map");
  ZELPH_TRY(r.begin_object());
  bool first = true;
  while (true) {
    ZELPH_TRY_ASSIGN(bool more, r.next_key(first));
    if (!more) break;
    ZELPH_TRY_ASSIGN(std::string key, r.parse_string());
    ZELPH_TRY(r.member_colon());
    r.push_key(key);
    ZELPH_TRY(each(std::move(key)));
    r.pop_path();
  }
  return r.end_object();
}

Result<void> read_map_u32_keys(JsonReader& r, FnRef<Result<void>(uint32_t)> each) {
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c != '{') return r.invalid_type_here("a map");
  ZELPH_TRY(r.begin_object());
  bool first = true;
  while (true) {
    ZELPH_TRY_ASSIGN(bool more, r.next_key(first));
    if (!more) break;
    r.eat();  // the key's opening quote
    // The number must stand right behind the quote: no blank, no sign but minus.
    std::string_view t = r.text();
    int k = r.offset() < t.size() ? static_cast<unsigned char>(t[r.offset()]) : -1;
    if (!(k == '-' || is_ascii_digit_char(k)))
      return r.error(JsonErrorKind::Syntax, "invalid value: expected key to be a number in quotes");
    ZELPH_TRY_ASSIGN(JsonNumber n, r.parse_number());
    ZELPH_TRY_ASSIGN(uint64_t key, unsigned_from(r, n, std::numeric_limits<uint32_t>::max(), "u32"));
    if (r.offset() >= t.size() || t[r.offset()] != '"')
      return r.peek_error(JsonErrorKind::Syntax, "expected `\"`");
    r.eat();
    ZELPH_TRY(r.member_colon());
    r.push_key(std::to_string(key));
    ZELPH_TRY(each(static_cast<uint32_t>(key)));
    r.pop_path();
  }
  return r.end_object();
}

std::string variant_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) {
    std::string q(1, '`');
    q.append(n);
    q.push_back('`');
    return q;
  };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  const std::string quoted = quote_input(found, "`", "`");
  if (names.empty()) return "unknown variant " + quoted + ", there are no variants";
  return "unknown variant " + quoted + ", expected " + variant_list(names);
}

std::optional<size_t> match_variant(std::string_view text, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return std::nullopt;
}

namespace {

Result<size_t> variant_name(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c != '"') return r.invalid_type_here("variant identifier");
  ZELPH_TRY_ASSIGN(std::string s, r.parse_string());
  auto i = match_variant(s, names);
  if (!i) return r.data_error(unknown_variant_message(s, names));
  return *i;
}

}  // namespace

Result<size_t> read_variant(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.peek();
  if (c == '"') return variant_name(r, names);
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c != '{') return r.peek_error(JsonErrorKind::Syntax, "expected value");
  ZELPH_TRY(r.begin_object());
  ZELPH_TRY_ASSIGN(size_t index, variant_name(r, names));
  ZELPH_TRY(r.member_colon());
  int v = r.peek();
  if (v < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (v != 'n') return r.invalid_type_here("unit");
  r.eat();
  ZELPH_TRY(r.parse_ident("ull"));
  r.leave();
  int end = r.peek();
  if (end == '}') {
    r.eat();
    return index;
  }
  if (end < 0) return r.error(JsonErrorKind::Eof, "EOF while parsing an object");
  return r.error(JsonErrorKind::Syntax, "expected value");
}

Result<void> read_record(JsonReader& r, const JsonRecordSpec& spec, FnRef<Result<void>(size_t)> read_field) {
  assert(spec.fields.size() <= 64);
  int c = r.peek();
  if (c < 0) return r.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (c == '{') {
    ZELPH_TRY(r.begin_object());
    uint64_t seen = 0;
    bool first = true;
    std::string key;
    while (true) {
      ZELPH_TRY_ASSIGN(bool more, r.next_key(first));
      if (!more) break;
      ZELPH_TRY(r.parse_string_into(key));
      std::optional<size_t> field;
      for (size_t i = 0; i < spec.fields.size(); ++i)
        if (spec.fields[i].name == key) field = i;
      if (field) {
        const uint64_t bit = uint64_t{1} << *field;
        if (seen & bit) {
          r.peek();  // the error stands after the blanks that follow the key
          return r.data_error("duplicate field `" + key + "`");
        }
        seen |= bit;
      }
      ZELPH_TRY(r.member_colon());
      r.push_key(key);
      if (field) {
        ZELPH_TRY(read_field(*field));
      } else {
        ZELPH_TRY(r.skip_value());
      }
      r.pop_path();
    }
    ZELPH_TRY(r.end_object());
    for (size_t i = 0; i < spec.fields.size(); ++i)
      if (spec.fields[i].required && !(seen & (uint64_t{1} << i)))
        return r.data_error("missing field `" + std::string(spec.fields[i].name) + "`");
    return {};
  }
  if (c == '[') {
    ZELPH_TRY(r.begin_array());
    size_t positional = spec.fields.size();
    while (positional > 0 && spec.fields[positional - 1].object_only) --positional;
    bool first = true;
    for (size_t i = 0; i < positional; ++i) {
      ZELPH_TRY_ASSIGN(bool more, r.next_element(first));
      if (more) {
        r.push_index(i);
        ZELPH_TRY(read_field(i));
        r.pop_path();
      } else if (spec.fields[i].required) {
        ZELPH_TRY(r.end_array());
        const size_t n = positional;
        return r.data_error("invalid length " + std::to_string(i) + ", expected struct " + std::string(spec.name) +
                            " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
      }
    }
    return r.end_array();
  }
  return r.invalid_type_here(expected_struct(spec.name));
}

Result<boost::json::value> parse_json(std::string_view text, boost::json::storage_ptr storage) {
  JsonReader r(text);
  return read_whole(r, [&storage](JsonReader& rr) { return rr.read_value(std::move(storage)); });
}

Result<boost::json::value> parse_own_json(std::string_view text) {
  JsonReaderOptions o;
  o.max_nesting = 1024;
  JsonReader r(text, o);
  return read_whole(r, [](JsonReader& rr) { return rr.read_value(); });
}

std::string json_value_text(const boost::json::value& v) { return write_json(v, JsonStyle::Compact); }

}  // namespace zelph
