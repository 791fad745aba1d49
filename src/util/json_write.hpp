// JSON text writer over Boost.JSON values (compact and pretty forms) and the
// shortest round-trip float texts shared by every JSON and debug writer.
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/work_estimate.hpp"

namespace zelph {

// The two forms of every JSON text the system writes. Pretty is the one
// indented form: the route command's report and the miner's JSON report use
// it alike.
enum class JsonStyle {
  Compact,  // no blank and no line break anywhere
  Pretty,   // two-space indentation, "key": value, [] and {} for empty containers
};

// The JSON text of `v`. Object members keep their stored order; integers are
// written as stored (int64 and uint64 over their full range), doubles by
// `format_json_f64`. Strings are escaped by `append_json_string`. No line
// break after the last closing bracket.
std::string write_json(const boost::json::value& v, JsonStyle style = JsonStyle::Compact);
void append_json(std::string& out, const boost::json::value& v, JsonStyle style = JsonStyle::Compact);

// A double as a JSON value: null when not finite, since JSON has no NaN or
// infinity (the writers above print such a double as null too).
boost::json::value json_f64(double x);
// null when absent, else as `json_f64`.
boost::json::value json_opt_f64(const std::optional<double>& x);
// null when absent, else the string.
boost::json::value json_opt_string(const std::optional<std::string>& s);

// What writing a text (as a JSON string) or a value into a body puts
// there, added to `counts` as the one estimate counts a body
// (util/work_estimate.hpp): its bytes, its escapes (a backslash each), its
// bytes outside ASCII and its values. Writing costs about what reading the
// same text back does, so a body about to be written is placed as one about
// to be read. The bytes are looked at only while the estimate of `counts`
// stays under `enough_ns`: past it a text adds its size alone and a value
// nothing more, so megabytes are decided without being read.
void count_written(std::string_view text, WorkCounts& counts, uint64_t enough_ns = kNetworkThreadShareNs);
void count_written(const boost::json::value& v, WorkCounts& counts, uint64_t enough_ns = kNetworkThreadShareNs);

// Compact JSON text written member by member straight into a string, with
// the commas placed for the caller. The caller keeps the nesting balanced.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The name of the next member.
  void key(std::string_view name);
  void string(std::string_view s);
  void null();
  void boolean(bool b);
  void integer(int64_t n);
  void unsigned_integer(uint64_t n);
  // A double by `format_json_f64` (null when not finite).
  void number(double x);
  // null when absent, else as `number` and `string`.
  void opt_number(const std::optional<double>& x);
  void opt_string(const std::optional<std::string>& s);
  // A 32-bit float by `format_json_f32`: the text the client wrote (0.2, not
  // the widened 0.20000000298023224); null when not finite.
  void number_f32(float x);
  // A whole value by `append_json` (compact).
  void value(const boost::json::value& v);

  // Shorthands for one member.
  void member(std::string_view name, std::string_view s) {
    key(name);
    string(s);
  }

 private:
  void open(char c);
  void close(char c);
  void separate() {
    if (need_comma_) out_.push_back(',');
  }

  std::string& out_;
  bool need_comma_ = false;
};

// Appends `s` as a quoted JSON string: \" \\ \b \f \n \r \t, other control
// characters as \u00 plus two lower-case hex digits, everything else ("/" and
// non-ASCII included) raw. Invalid UTF-8 is replaced by U+FFFD so the output
// is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

// The bytes append_json_string() writes for `s` (quotes included), exact
// for valid UTF-8: a text of megabytes is written into a string reserved
// once at its final size, never grown (each growth doubles the string and
// holds the old copy and the new one at once).
size_t json_string_bytes(std::string_view s);

// The written form of a 64-bit float: "null" when not finite; otherwise the
// shortest text that reads back exactly, fixed notation with at least one
// digit after the point when 1e-5 <= |x| < 1e16 (3.0, -0.0, 0.00001), else
// exponent notation with the sign always written (1e-7, 2.5e-6, 1e+16).
std::string format_json_f64(double x);
// Appends `format_json_f64(x)` to `out`.
void append_json_f64(std::string& out, double x);
// The same rules applied to the shortest text of a 32-bit float (0.1f is 0.1).
std::string format_json_f32(float x);
// Appends `format_json_f32(x)` to `out`.
void append_json_f32(std::string& out, float x);

// The double whose JSON text equals `format_json_f32(x)`: lets a 32-bit float
// travel inside a boost::json::value and still be written by its own shortest
// form. Reading that text back as a 32-bit float gives `x` again.
double json_f32_value(float x);

// Layout choices of a shortest float text; the three forms in use differ only
// in where exponent notation starts and in the exponent's plus sign.
struct FloatTextStyle {
  int min_fixed_exponent = -5;  // fixed when 10^min <= |x| < 1e16
  bool exponent_plus = true;    // 1e+16 rather than 1e16
};

// Shortest round-trip text of a finite double (x must be finite).
std::string format_float_shortest(double x, FloatTextStyle style);
std::string format_float_shortest(float x, FloatTextStyle style);

}  // namespace zelph
