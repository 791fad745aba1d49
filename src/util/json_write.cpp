#include "util/json_write.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/json_chars.hpp"
#include "util/text.hpp"

namespace zelph {
namespace {

// Room for any text `write_shortest` writes: sign, up to 17 digits, the
// point, leading zeros down to the smallest fixed exponent, the exponent.
constexpr size_t kFloatTextMax = 64;

// Writes the shortest round-trip text of a finite value to `buf` (at least
// kFloatTextMax bytes); returns its length.
template <typename F>
size_t write_shortest(char* buf, F x, FloatTextStyle style) {
  char* o = buf;
  if (std::signbit(x)) *o++ = '-';
  if (x == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<size_t>(o + 3 - buf);
  }
  // The scientific text d[.ddd]e(+|-)x split into its significant digits and
  // the decimal exponent of the first digit.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q)
    if (*q != '.') digits[n++] = *q;
  ++q;
  const bool neg_exp = *q++ == '-';
  int e = 0;
  for (; q < res.ptr; ++q) e = e * 10 + (*q - '0');
  if (neg_exp) e = -e;
  const auto put = [&](const char* from, int count) {
    std::memcpy(o, from, static_cast<size_t>(count));
    o += count;
  };
  if (e >= style.min_fixed_exponent && e < 16) {
    if (e >= 0) {
      if (n > e + 1) {
        put(digits, e + 1);
        *o++ = '.';
        put(digits + e + 1, n - e - 1);
      } else {
        put(digits, n);
        for (int k = 0; k < e + 1 - n; ++k) *o++ = '0';
        put(".0", 2);
      }
    } else {
      put("0.", 2);
      for (int k = 0; k < -e - 1; ++k) *o++ = '0';
      put(digits, n);
    }
    return static_cast<size_t>(o - buf);
  }
  *o++ = digits[0];
  if (n > 1) {
    *o++ = '.';
    put(digits + 1, n - 1);
  }
  *o++ = 'e';
  if (e < 0)
    *o++ = '-';
  else if (style.exponent_plus)
    *o++ = '+';
  const auto exp_res = std::to_chars(o, buf + kFloatTextMax, std::abs(e));
  return static_cast<size_t>(exp_res.ptr - buf);
}

template <typename F>
std::string format_shortest(F x, FloatTextStyle style) {
  char buf[kFloatTextMax];
  return std::string(buf, write_shortest(buf, x, style));
}

// Appends `s` quoted and escaped; false (with `out` as it was) when `s` is
// not well-formed UTF-8.
bool append_escaped(std::string& out, std::string_view s, std::string_view before = {},
                    std::string_view after = {}) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t mark = out.size();
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = json_chars::find_special(p, 0, n);
  if (i == n) {
    // Nothing to escape: the whole text with its quotes in one piece.
    out.resize(mark + before.size() + n + 2 + after.size());
    char* d = out.data() + mark;
    if (!before.empty()) std::memcpy(d, before.data(), before.size());
    d += before.size();
    *d++ = '"';
    if (n != 0) std::memcpy(d, p, n);
    d += n;
    *d++ = '"';
    if (!after.empty()) std::memcpy(d, after.data(), after.size());
    return true;
  }
  out.append(before);
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  while (true) {
    i = json_chars::find_special(p, i, n);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const size_t len = json_chars::utf8_sequence(p, i, n);
      if (len == 0) {
        out.resize(mark);
        return false;
      }
      i += len;
      continue;
    }
    out.append(p + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out.append(p + run, n - run);
  out.push_back('"');
  out.append(after);
  return true;
}

template <typename I>
void append_integer(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const boost::json::value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null", 4); return;
    case boost::json::kind::bool_:
      if (v.get_bool())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case boost::json::kind::int64: append_integer(out, v.get_int64()); return;
    case boost::json::kind::uint64: append_integer(out, v.get_uint64()); return;
    case boost::json::kind::double_: append_json_f64(out, v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_value(out, e, pretty, depth + 1);
      }
      if (pretty && !a.empty()) newline(out, depth);
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& m : o) {
        const std::string_view key(m.key().data(), m.key().size());
        if (pretty) {
          if (!first) out.push_back(',');
          newline(out, depth + 1);
          append_json_string(out, key);
          out.append(": ", 2);
        } else if (!append_escaped(out, key, first ? std::string_view() : std::string_view(",", 1), ":")) {
          if (!first) out.push_back(',');
          append_json_string(out, key);
          out.push_back(':');
        }
        first = false;
        write_value(out, m.value(), pretty, depth + 1);
      }
      if (pretty && !o.empty()) newline(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string format_float_shortest(double x, FloatTextStyle style) { return format_shortest(x, style); }
std::string format_float_shortest(float x, FloatTextStyle style) { return format_shortest(x, style); }

std::string format_json_f64(double x) {
  if (!std::isfinite(x)) return "null";
  return format_shortest(x, FloatTextStyle{});
}

void append_json_f64(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null", 4);
    return;
  }
  char buf[kFloatTextMax];
  out.append(buf, write_shortest(buf, x, FloatTextStyle{}));
}

std::string format_json_f32(float x) {
  if (!std::isfinite(x)) return "null";
  return format_shortest(x, FloatTextStyle{});
}

double json_f32_value(float x) {
  if (!std::isfinite(x)) return static_cast<double>(x);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

void append_json_string(std::string& out, std::string_view s) {
  if (!append_escaped(out, s)) append_escaped(out, utf8_lossy(s));
}

void append_json(std::string& out, const boost::json::value& v, JsonStyle style) {
  write_value(out, v, style == JsonStyle::Pretty, 0);
}

std::string write_json(const boost::json::value& v, JsonStyle style) {
  std::string out;
  append_json(out, v, style);
  return out;
}

void JsonTextWriter::open(char c) {
  separate();
  out_.push_back(c);
  need_comma_ = false;
}

void JsonTextWriter::close(char c) {
  out_.push_back(c);
  need_comma_ = true;
}

void JsonTextWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonTextWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
  need_comma_ = true;
}

void JsonTextWriter::null() {
  separate();
  out_.append("null", 4);
  need_comma_ = true;
}

void JsonTextWriter::boolean(bool b) {
  separate();
  if (b)
    out_.append("true", 4);
  else
    out_.append("false", 5);
  need_comma_ = true;
}

void JsonTextWriter::integer(int64_t n) {
  separate();
  append_integer(out_, n);
  need_comma_ = true;
}

void JsonTextWriter::unsigned_integer(uint64_t n) {
  separate();
  append_integer(out_, n);
  need_comma_ = true;
}

void JsonTextWriter::number(double x) {
  separate();
  append_json_f64(out_, x);
  need_comma_ = true;
}

void JsonTextWriter::value(const boost::json::value& v) {
  separate();
  write_value(out_, v, false, 0);
  need_comma_ = true;
}

}  // namespace zelph
