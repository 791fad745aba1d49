/*
 * Turns Boost.JSON values, strings and numbers into JSON text, and measures such text without
 * writing it. A whole value is walked recursively through one fixed buffer that must be flushed
 * into the caller's string at the end, while single pieces and the member-by-member writer append
 * to the string directly. Both routes share the same digit layout for floats and the same
 * escaping, which first tries the text as it stands and starts again on a repaired copy if the
 * UTF-8 is broken. The counting functions scan for the same special bytes, so their totals follow
 * the escaping rules used here.
 */
#include "util/json_write.hpp"

#include <boost/json.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/json_chars.hpp"
#include "util/saturating.hpp"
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
  // The sign bit is tested rather than x < 0 so that negative zero keeps its sign and comes out as
  // -0.0.
  if (std::signbit(x)) *o++ = '-';
  if (x == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<size_t>(o + 3 - buf);
  }
  // The scientific text d[.ddd]e(+|-)x split into its significant digits and
  // the decimal exponent of the first digit.
  char sci[40];
  // The value must be finite: "inf" and "nan" hold no 'e', so the digit loop below would run past
  // the text. Callers that may get such values test for them first.
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q)
    if (*q != '.') digits[n++] = *q;
  ++q;
  // Scientific text carries a sign after the 'e' in both directions, so one character is consumed
  // whether it is plus or minus.
  const bool neg_exp = *q++ == '-';
  int e = 0;
  for (; q < res.ptr; ++q) e = e * 10 + (*q - '0');
  if (neg_exp) e = -e;
  const auto put = [&](const char* from, int count) {
    std::memcpy(o, from, static_cast<size_t>(count));
    o += count;
  };
  // The decimal exponent alone picks the notation. With the default style 0.00001 (e = -5) and
  // 9999999999999998.0 (e = 15) stay fixed, while 1e16 goes on to the exponent form.
  if (e >= style.min_fixed_exponent && e < 16) {
    if (e >= 0) {
      // Some digits fall after the point: 1234.5 has digits 12345 and e = 3, so four digits go
      // before the point and one after it.
      if (n > e + 1) {
        put(digits, e + 1);
        *o++ = '.';
        put(digits + e + 1, n - e - 1);
      } else {
        put(digits, n);
        // Fills up to the units place when the digits run out early: 100 has the single digit 1
        // and e = 2, so two zeros follow, then ".0" marks it as a float.
        for (int k = 0; k < e + 1 - n; ++k) *o++ = '0';
        put(".0", 2);
      }
    } else {
      put("0.", 2);
      // The first digit sits at place -e after the point, so -e - 1 zeros come before it: 0.00015
      // has e = -4 and gets three zeros, then 15.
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
  // The exponent is printed again as a plain integer, which drops the padding zero of the
  // scientific text: 1e-07 becomes 1e-7.
  const auto exp_res = std::to_chars(o, buf + kFloatTextMax, std::abs(e));
  return static_cast<size_t>(exp_res.ptr - buf);
}

template <typename F>
std::string format_shortest(F x, FloatTextStyle style) {
  char buf[kFloatTextMax];
  return std::string(buf, write_shortest(buf, x, style));
}

// Output gathered in a buffer on the writer's frame and handed to the
// string in large pieces: a short text costs one allocation of its own size
// instead of one growth per few bytes. `flush` before the string is read.
class BufferedOut {
 public:
  explicit BufferedOut(std::string& out) : out_(out) {}
  BufferedOut(const BufferedOut&) = delete;
  BufferedOut& operator=(const BufferedOut&) = delete;

  void put(char c) {
    if (used_ == kSize) flush();
    buf_[used_++] = c;
  }
  // A piece that fits is copied into the buffer. Otherwise the buffer is emptied first, which
  // keeps the output in order, and a piece of at most half the buffer then surely fits.
  void put(const char* p, size_t k) {
    if (k > kSize - used_) {
      flush();
      if (k > kSize / 2) {  // long pieces go straight to the string
        out_.append(p, k);
        return;
      }
    }
    std::memcpy(buf_ + used_, p, k);
    used_ += k;
  }
  // Room for `k` bytes (at most a quarter of the buffer); `commit` the
  // number written.
  char* room(size_t k) {
    if (k > kSize - used_) flush();
    return buf_ + used_;
  }
  void commit(size_t k) { used_ += k; }
  // Total length written so far, string included, and a way back to it.
  size_t size() const { return out_.size() + used_; }
  // `mark` is an earlier result of `size`. If it lies in the buffered part, moving `used_` back is
  // enough; if a flush has since carried it into the string, the string is cut and everything
  // buffered came later, so it is dropped.
  void truncate(size_t mark) {
    if (mark >= out_.size()) {
      used_ = mark - out_.size();
    } else {
      out_.resize(mark);
      used_ = 0;
    }
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }
  // The string with everything written so far, for a long piece written
  // straight into it.
  std::string& flushed() {
    flush();
    return out_;
  }

 private:
  static constexpr size_t kSize = 4096;
  std::string& out_;
  size_t used_ = 0;
  char buf_[kSize];
};

// The same interface straight over a string, for single pieces.
class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  void put(char c) { out_.push_back(c); }
  void put(const char* p, size_t k) { out_.append(p, k); }
  size_t size() const { return out_.size(); }
  void truncate(size_t mark) { out_.resize(mark); }

 private:
  std::string& out_;
};

// Writes the rest of `s` from byte `i` on, escaped, and the closing quote;
// the opening quote and s[0, i) are out already, starting at `mark`. False
// (with the output back at `mark`) when `s` is not well-formed UTF-8. Runs
// that need no escape go out in one piece.
template <typename Out>
bool write_escaped_from(Out& out, std::string_view s, size_t mark, size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const size_t n = s.size();
  // For the bytes a, line feed, b the first run is "a", then the two-character escape goes out,
  // and the run restarts at "b", which the final put writes.
  size_t run = i;  // start of the pending unescaped run
  while (true) {
    i = json_chars::find_special(p, i, n);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const size_t len = json_chars::utf8_sequence(p, i, n);
      if (len == 0) {
        // The mark lies before the opening quote, so a caller can start the whole string again
        // with other text.
        out.truncate(mark);
        return false;
      }
      // A well-formed sequence stays part of the pending run, since `run` is not moved, and is
      // later copied raw with its neighbours.
      i += len;
      continue;
    }
    // The pending run must go out before the escape, and the next run starts after the escaped
    // byte so that it is not written twice.
    out.put(p + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out.put("\\\"", 2); break;
      case '\\': out.put("\\\\", 2); break;
      case '\b': out.put("\\b", 2); break;
      case '\f': out.put("\\f", 2); break;
      case '\n': out.put("\\n", 2); break;
      case '\r': out.put("\\r", 2); break;
      case '\t': out.put("\\t", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.put(u, 6);
      }
    }
  }
  out.put(p + run, n - run);
  out.put('"');
  return true;
}

template <typename Out>
bool write_escaped(Out& out, std::string_view s) {
  const size_t mark = out.size();
  out.put('"');
  return write_escaped_from(out, s, mark, 0);
}

void append_string(std::string& out, std::string_view s) {
  StringOut o(out);
  // The repaired copy is made only after the direct attempt has failed, and by then the output is
  // back at its former length.
  if (!write_escaped(o, s)) write_escaped(o, std::string_view(utf8_lossy(s)));
}

// Most strings are short keys and values: these are checked and copied in
// one pass, eight bytes at a time, straight into the buffer, up to the first
// byte that needs a closer look.
void write_string(BufferedOut& out, std::string_view s) {
  constexpr size_t kShort = 256;
  const char* p = s.data();
  const size_t n = s.size();
  // Taken as a total length, so the mark stays right even if `room` flushes the buffer just below.
  const size_t mark = out.size();
  size_t i = 0;
  if (n <= kShort) {
    // Asks for the text and both quotes, at most 258 bytes, well inside the quarter that `room`
    // allows. After the opening quote is stored, d[i] is the place of p[i].
    char* d = out.room(n + 2);
    *d++ = '"';
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A word holding a special byte is not copied. The byte loop below takes over and copies the
      // bytes in front of it: with a quote at index 10, one word goes first, then bytes 8 and 9.
      if (json_chars::special_bytes(w) != 0) break;
      std::memcpy(d + i, &w, 8);
    }
    for (; i < n && !json_chars::is_special(static_cast<unsigned char>(p[i])); ++i) d[i] = p[i];
    if (i == n) {
      d[n] = '"';
      out.commit(n + 2);
      return;
    }
    // Commits the opening quote and the i plain bytes, so the slower routine resumes at the first
    // special byte instead of scanning from the start.
    out.commit(i + 1);
    if (!write_escaped_from(out, s, mark, i)) write_escaped(out, std::string_view(utf8_lossy(s)));
    return;
  }
  // A long text goes straight into the string, its runs between escapes
  // copied once.
  std::string& str = out.flushed();
  // Enough for the text and its quotes when nothing is escaped; escapes may still make the string
  // grow.
  str.reserve(str.size() + n + 2);
  append_string(str, s);
}

template <typename I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so the conversion can't
  // run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

template <typename I>
void write_integer(BufferedOut& out, I v) {
  char* d = out.room(24);
  const auto res = std::to_chars(d, d + 24, v);
  out.commit(static_cast<size_t>(res.ptr - d));
}

void write_f64(BufferedOut& out, double x) {
  if (!std::isfinite(x)) {
    out.put("null", 4);
    return;
  }
  char* d = out.room(kFloatTextMax);
  out.commit(write_shortest(d, x, FloatTextStyle{}));
}

void newline(BufferedOut& out, int depth) {
  static constexpr char kBlanks[] = "                                                                ";
  out.put('\n');
  // Two blanks per level, written in pieces when the indent is longer than the constant. The size
  // less one leaves out the terminating NUL.
  for (size_t left = static_cast<size_t>(depth) * 2; left > 0;) {
    const size_t k = std::min(left, sizeof kBlanks - 1);
    out.put(kBlanks, k);
    left -= k;
  }
}

// Recurses once per nesting level, with all levels sharing the one buffer, so the stack use of a
// level doesn't include it. `depth` matters only for the indentation of the pretty form.
void write_value(BufferedOut& out, const boost::json::value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out.put("null", 4); return;
    case boost::json::kind::bool_:
      if (v.get_bool())
        out.put("true", 4);
      else
        out.put("false", 5);
      return;
    case boost::json::kind::int64: write_integer(out, v.get_int64()); return;
    case boost::json::kind::uint64: write_integer(out, v.get_uint64()); return;
    case boost::json::kind::double_: write_f64(out, v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      write_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.put('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.put(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_value(out, e, pretty, depth + 1);
      }
      // The closing bracket returns to the depth of its opener. An empty container skips this and
      // stays [] on one line.
      if (pretty && !a.empty()) newline(out, depth);
      out.put(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out.put('{');
      bool first = true;
      for (const auto& m : o) {
        if (!first) out.put(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write_string(out, std::string_view(m.key().data(), m.key().size()));
        if (pretty)
          out.put(": ", 2);
        else
          out.put(':');
        write_value(out, m.value(), pretty, depth + 1);
      }
      if (pretty && !o.empty()) newline(out, depth);
      out.put('}');
      return;
    }
  }
}

}  // namespace

std::string format_float_shortest(double x, FloatTextStyle style) { return format_shortest(x, style); }
// The separate float overload matters: widened to double first, 0.1f would print as
// 0.10000000149011612 instead of 0.1.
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

void append_json_f32(std::string& out, float x) {
  if (!std::isfinite(x)) {
    out.append("null", 4);
    return;
  }
  char buf[kFloatTextMax];
  out.append(buf, write_shortest(buf, x, FloatTextStyle{}));
}

// Goes through the float's own shortest text: 0.2f prints as "0.2" and is read back as the double
// 0.2. Infinities and NaN are just widened, so the writers still turn them into null.
double json_f32_value(float x) {
  if (!std::isfinite(x)) return static_cast<double>(x);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

void append_json_string(std::string& out, std::string_view s) { append_string(out, s); }

namespace {

bool decided(const WorkCounts& counts, uint64_t enough_ns) {
  return estimate_ns(WorkStep::ReadBody, counts) >= enough_ns;
}

}  // namespace

// The size with two quotes is added at once, before any byte is read. The estimate is then tested
// again before each 16 KiB block, so a long text can stop partway through.
void count_written(std::string_view text, WorkCounts& counts, uint64_t enough_ns) {
  constexpr size_t kBlock = 16 * 1024;
  counts.values = saturating_add<uint64_t>(counts.values, 1);
  counts.bytes = saturating_add<uint64_t>(counts.bytes, text.size() + 2);
  const char* p = text.data();
  const size_t n = text.size();
  for (size_t from = 0; from < n && !decided(counts, enough_ns); from += kBlock) {
    const size_t to = std::min(n, from + kBlock);
    // The search resumes one byte further on, so bytes rather than characters are counted, and a
    // character split between two blocks does no harm.
    for (size_t i = json_chars::find_special(p, from, to); i < to; i = json_chars::find_special(p, i + 1, to)) {
      if (static_cast<unsigned char>(p[i]) >= 0x80) {
        ++counts.other;
      } else {
        ++counts.escapes;
        ++counts.bytes;  // the backslash
      }
    }
  }
}

void count_written(const boost::json::value& v, WorkCounts& counts, uint64_t enough_ns) {
  if (decided(counts, enough_ns)) return;
  switch (v.kind()) {
    case boost::json::kind::string: count_written(std::string_view(v.get_string()), counts, enough_ns); return;
    case boost::json::kind::object:
      counts.values = saturating_add<uint64_t>(counts.values, 1);
      for (const auto& member : v.get_object()) {
        // Tested here as well as on entry because the text overload adds a key's size even when
        // the estimate is already past the limit.
        if (decided(counts, enough_ns)) return;
        // A key counts as a value of its own: {"a":1} adds three values and 11 bytes, 3 for the
        // quoted key and a flat 8 for the number.
        count_written(std::string_view(member.key()), counts, enough_ns);
        count_written(member.value(), counts, enough_ns);
      }
      return;
    case boost::json::kind::array:
      counts.values = saturating_add<uint64_t>(counts.values, 1);
      for (const auto& element : v.get_array()) {
        if (decided(counts, enough_ns)) return;
        count_written(element, counts, enough_ns);
      }
      return;
    default:
      counts.values = saturating_add<uint64_t>(counts.values, 1);
      counts.bytes = saturating_add<uint64_t>(counts.bytes, 8);
      return;
  }
}

size_t json_string_bytes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t bytes = n + 2;
  for (size_t i = json_chars::find_special(p, 0, n); i < n; i = json_chars::find_special(p, i + 1, n)) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) continue;  // written as it is
    const bool short_form =
        c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    bytes += short_form ? 1 : 5;
  }
  return bytes;
}

void append_json(std::string& out, const boost::json::value& v, JsonStyle style) {
  BufferedOut o(out);
  write_value(o, v, style == JsonStyle::Pretty, 0);
  // The buffer has no destructor that flushes, so without this call the tail of the text would be
  // lost. Text already in `out` is kept and added to.
  o.flush();
}

std::string write_json(const boost::json::value& v, JsonStyle style) {
  std::string out;
  append_json(out, v, style);
  return out;
}

// The comma belongs to the container as an element of its parent, so it comes before the bracket;
// the first element inside then needs none.
void JsonTextWriter::open(char c) {
  separate();
  out_.push_back(c);
  need_comma_ = false;
}

// No separator is placed here, which keeps a trailing comma out. The finished container counts as
// an element, so whatever follows it in the parent gets a comma.
void JsonTextWriter::close(char c) {
  out_.push_back(c);
  need_comma_ = true;
}

void JsonTextWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  // The value after the colon must not get a comma, so the flag is cleared here and set again by
  // the value.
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

boost::json::value json_f64(double x) {
  if (!std::isfinite(x)) return nullptr;
  return x;
}

boost::json::value json_opt_f64(const std::optional<double>& x) {
  if (!x) return nullptr;
  return json_f64(*x);
}

boost::json::value json_opt_string(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  // Built from pointer and length, so a NUL byte inside the text doesn't end it.
  return boost::json::value(boost::json::string_view(s->data(), s->size()));
}

void JsonTextWriter::number(double x) {
  separate();
  append_json_f64(out_, x);
  need_comma_ = true;
}

// Leaves the separator to the method it calls. Placing one here too would write two commas, since
// `separate` doesn't clear the flag.
void JsonTextWriter::opt_number(const std::optional<double>& x) {
  if (x) {
    number(*x);
  } else {
    null();
  }
}

void JsonTextWriter::opt_string(const std::optional<std::string>& s) {
  if (s) {
    string(*s);
  } else {
    null();
  }
}

void JsonTextWriter::number_f32(float x) {
  separate();
  append_json_f32(out_, x);
  need_comma_ = true;
}

void JsonTextWriter::value(const boost::json::value& v) {
  separate();
  // `append_json` flushes its own buffer before it returns, so the next piece appended to `out_`
  // lands after the complete value.
  append_json(out_, v, JsonStyle::Compact);
  need_comma_ = true;
}

}  // namespace zelph
