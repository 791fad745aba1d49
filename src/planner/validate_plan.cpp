/*
 * Checks a plan in two passes: the given keys against the operation's declared parameters, then
 * each declared parameter against its value. The second pass picks the given value or the default
 * and hands it to one function that either returns the normalised form or an error. The first
 * error ends the work, so a result holds only values that passed.
 */
#include "planner/validate_plan.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "planner/slots.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// The longest text a parameter without its own `max_len` accepts: longer
// free text is a sentence, not a parameter value.
constexpr uint64_t kDefaultMaxLen = 80;

// Folds only A to Z and compares other bytes exactly, so "É" and "é" differ. The length test first
// keeps the index within both texts.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// These sequences are refused anywhere in the text. A single hyphen passes, so 2024-01-05 is
// accepted and "a--b" is not.
bool has_control_syntax(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find(';') != std::string_view::npos ||
         s.find("--") != std::string_view::npos || s.find("/*") != std::string_view::npos;
}

Error fail(std::string message) { return Error(std::move(message)); }

// Both bounds are inclusive, and an absent bound limits nothing.
bool out_of_range(double v, const PlanParam& p) {
  return (p.min && v < *p.min) || (p.max && v > *p.max);
}

// Branches on the declared type; a type that none of the branches names is handled as text. The
// catalog and operation serve only to look up the text pattern.
Result<boost::json::value> normalise(const PlanCatalog& catalog, const PlanOperation& op, const std::string& name,
                                     const PlanParam& p, const boost::json::value& v) {
  if (p.type == "enum") {
    if (!v.is_string()) return fail(fmt::format("{} is not a string", name));
    const std::string_view given = v.get_string();
    const std::string_view trimmed = trim_white_space(given);
    for (const std::string& allowed : p.values) {
      // With "North" allowed, " north " yields "North". If two allowed values differ only in case,
      // the one listed first is returned.
      if (ascii_iequal(allowed, trimmed)) return boost::json::value(boost::json::string(allowed));
    }
    return fail(fmt::format("{}={} is not an allowed value", name, given));
  }
  if (p.type == "number") {
    double x = 0;
    if (v.is_double()) {
      x = v.get_double();
    } else if (v.is_int64()) {
      x = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      x = static_cast<double>(v.get_uint64());
    } else if (v.is_string()) {
      // Numeric text counts as a number here, so " 12.5 " becomes 12.5. The reader also accepts
      // "inf" and "nan", which is why the finite test follows all the branches.
      auto read = read_f64(trim_white_space(v.get_string()));
      if (!read) return fail(fmt::format("{} is not a number", name));
      x = *read;
    } else {
      return fail(fmt::format("{} is not a number", name));
    }
    // NaN would pass every bound and reach the executor as null.
    if (!std::isfinite(x)) return fail(fmt::format("{} is not a number", name));
    if (out_of_range(x, p)) return fail(fmt::format("{} out of range", name));
    return boost::json::value(x);
  }
  if (p.type == "integer") {
    int64_t n = 0;
    if (v.is_int64()) {
      // An unsigned value above the signed maximum would change its value in the cast, so it falls
      // through to the error. A double is refused even when whole: 3.0 fails, while the text "3"
      // gives 3.
      n = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n = static_cast<int64_t>(v.get_uint64());
    } else if (v.is_string()) {
      auto read = read_i64(trim_white_space(v.get_string()));
      if (!read) return fail(fmt::format("{} is not an integer", name));
      n = *read;
    } else {
      return fail(fmt::format("{} is not an integer", name));
    }
    // Only the range test uses the rounded double; the value returned is the exact integer.
    if (out_of_range(static_cast<double>(n), p)) return fail(fmt::format("{} out of range", name));
    return boost::json::value(n);
  }
  if (p.type == "boolean") {
    if (!v.is_bool()) return fail(fmt::format("{} is not a boolean", name));
    return v;
  }
  if (!v.is_string()) return fail(fmt::format("{} is not a string", name));
  const std::string_view trimmed = trim_white_space(v.get_string());
  // Measured after trimming, so white space at the ends does not count towards the limit. With the
  // default, 80 characters pass and 81 fail.
  if (char_count(trimmed) > p.max_len.value_or(kDefaultMaxLen)) return fail(fmt::format("{} too long", name));
  if (has_control_syntax(trimmed)) return fail(fmt::format("{} contains control syntax", name));
  if (const re2::RE2* re = catalog.pattern(op.name, name)) {
    // The whole trimmed text must match, even if the pattern has no anchors of its own.
    if (!re2::RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), *re)) {
      return fail(fmt::format("{} does not match its pattern", name));
    }
  }
  return boost::json::value(boost::json::string(trimmed));
}

}  // namespace

// The pointer refers into the given vector, so it is valid only while that vector lives and is not
// reallocated.
const PlanOperation* find_operation(const std::vector<PlanOperation>& operations, std::string_view name) {
  for (const PlanOperation& op : operations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

Result<boost::json::object> validate_plan(const PlanCatalog& catalog, std::string_view op_name,
                                          const boost::json::value& params) {
  const PlanOperation* op = find_operation(catalog.operations, op_name);
  if (op == nullptr) return fail(fmt::format("unknown operation {}", op_name));
  static const boost::json::object kEmpty;
  // The static empty object gives the reference something lasting to bind to, and neither branch
  // copies. Such a plan still succeeds if every parameter is optional or has a default.
  const boost::json::object& given = params.is_object() ? params.get_object() : kEmpty;
  // Runs before any value is looked at, so a misspelt "yeer" is reported as unknown rather than
  // "year" as missing.
  for (const auto& kv : given) {
    if (op->params.find(std::string(kv.key())) == op->params.end()) {
      return fail(fmt::format("unknown parameter {}", std::string_view(kv.key())));
    }
  }
  boost::json::object out;
  for (const auto& [name, p] : op->params) {
    const boost::json::value* v = nullptr;
    // An explicit null counts as not given. The default is tried before the optional flag, so an
    // optional parameter with default 2020 receives 2020 instead of being left out.
    if (auto it = given.find(name); it != given.end() && !it->value().is_null()) {
      v = &it->value();
    } else if (p.default_value) {
      v = &*p.default_value;
    } else if (p.optional) {
      continue;
    } else {
      return fail(fmt::format("missing parameter {}", name));
    }
    // Defaults take the same path as given values, so a default outside its own bounds fails the
    // plan.
    auto normalised = normalise(catalog, *op, name, p, *v);
    if (!normalised.ok()) return std::move(normalised).error();
    out.insert_or_assign(name, std::move(*normalised));
  }
  return out;
}

}  // namespace zelph
