#include "util/json_write.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/text.hpp"

namespace zelph {
namespace {

// Splits the shortest scientific text of a finite value into its significant
// digits and the decimal exponent of the first digit.
template <typename F>
void shortest_digits(F x, std::string& digits, int& exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = t.find('e');
  digits.clear();
  for (char c : t.substr(0, e))
    if (c != '.') digits.push_back(c);
  std::string_view ex = t.substr(e + 1);
  bool neg = ex.front() == '-';
  int value = 0;
  for (char c : ex.substr(1)) value = value * 10 + (c - '0');
  exponent = neg ? -value : value;
}

template <typename F>
std::string format_shortest(F x, FloatTextStyle style) {
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out += "0.0";
    return out;
  }
  std::string digits;
  int e = 0;
  shortest_digits(x, digits, e);
  const int n = static_cast<int>(digits.size());
  if (e >= style.min_fixed_exponent && e < 16) {
    if (e >= 0) {
      if (n > e + 1) {
        out.append(digits, 0, static_cast<size_t>(e + 1));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(e + 1));
      } else {
        out += digits;
        out.append(static_cast<size_t>(e + 1 - n), '0');
        out += ".0";
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (e < 0)
    out.push_back('-');
  else if (style.exponent_plus)
    out.push_back('+');
  out += std::to_string(std::abs(e));
  return out;
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

bool has_high_byte(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const boost::json::value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += format_json_f64(v.get_double()); return;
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
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        append_json_string(out, std::string_view(m.key().data(), m.key().size()));
        out += pretty ? ": " : ":";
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
  if (has_high_byte(s) && !is_valid_utf8(s)) {
    append_escaped(out, utf8_lossy(s));
    return;
  }
  append_escaped(out, s);
}

void append_json(std::string& out, const boost::json::value& v, JsonStyle style) {
  write_value(out, v, style == JsonStyle::Pretty, 0);
}

std::string write_json(const boost::json::value& v, JsonStyle style) {
  std::string out;
  append_json(out, v, style);
  return out;
}

}  // namespace zelph
