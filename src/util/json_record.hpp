// Helpers for per-record JSON readers built on JsonReader: typed field
// values with the fixed found/expected descriptions, optional values, lists,
// maps, unit enumerations by name and records in object or positional
// (array) form. Stateless; use with one reader on one thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace zelph {

// A non-owning reference to a callable, for callbacks that never outlive
// the call they are passed to.
template <typename Sig>
class FnRef;
template <typename R, typename... A>
class FnRef<R(A...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---- scalar values; each fails with "invalid type: {found}, expected {x}"
// for a value of another kind, "EOF while parsing a value" at the end ----
Result<std::string> read_string(JsonReader& r);  // x = "a string"
Result<bool> read_bool(JsonReader& r);           // x = "a boolean"
// Integers written without fraction or exponent; a value out of range fails
// with "invalid value: integer `{}`, expected u32" (u64, i64); 1024.0 or 1e3
// fails with "invalid type: floating point `1024.0`, expected u32".
Result<uint32_t> read_u32(JsonReader& r);
Result<uint64_t> read_u64(JsonReader& r);
Result<int64_t> read_i64(JsonReader& r);
// A u64 written as a JSON integer (as read_u64) or as a string of its
// decimal digits ("11070352623095360373"): the form a value past 2^53 takes
// where JSON readers that hold every number as a double would round it. A
// string that is not the digits of a u64 fails with "invalid value: string
// "{}", expected {x}"; a value of another kind with "invalid type: {found},
// expected {x}"; x = "u64 or a string of its decimal digits".
Result<uint64_t> read_u64_or_digits(JsonReader& r);
// Any number; integers converted (1 reads as 1.0). x = "f64" / "f32".
Result<double> read_f64(JsonReader& r);
Result<float> read_f32(JsonReader& r);

// `read_into` fills one value by its C++ type; records add overloads of
// their own (found by argument-dependent lookup) to be usable in lists and
// optionals.
Result<void> read_into(JsonReader& r, std::string& out);
Result<void> read_into(JsonReader& r, bool& out);
Result<void> read_into(JsonReader& r, uint32_t& out);
Result<void> read_into(JsonReader& r, uint64_t& out);
Result<void> read_into(JsonReader& r, int64_t& out);
Result<void> read_into(JsonReader& r, double& out);
Result<void> read_into(JsonReader& r, float& out);
// Any JSON value held unread (null stays a null value).
Result<void> read_into(JsonReader& r, boost::json::value& out);

// ---- lists and maps ----
// A JSON array: `each(index)` reads the element at the cursor. Any other
// value fails with "invalid type: {found}, expected {expected}".
Result<void> read_array(JsonReader& r, std::string_view expected, FnRef<Result<void>(size_t)> each);
// A JSON object with any keys: `each(key)` reads the value of that key. A
// repeated key is passed again (the caller decides; maps keep the later).
// x = "a map".
Result<void> read_map(JsonReader& r, FnRef<Result<void>(std::string&&)> each);
// A JSON object whose keys are quoted decimal u32 numbers ("12"). A key not
// starting with a digit or minus fails with "invalid value: expected key to
// be a number in quotes"; -1, 4294967296 or 012 fail as numbers do.
Result<void> read_map_u32_keys(JsonReader& r, FnRef<Result<void>(uint32_t)> each);

// null → none; otherwise the value by `read_into`.
template <typename T>
Result<void> read_into(JsonReader& r, std::optional<T>& out) {
  ZELPH_TRY_ASSIGN(bool is_null, r.take_null());
  if (is_null) {
    out.reset();
    return {};
  }
  T v{};
  ZELPH_TRY(read_into(r, v));
  out = std::move(v);
  return {};
}

// A JSON array of values read by `read_into`; x = "a sequence".
template <typename T>
Result<void> read_into(JsonReader& r, std::vector<T>& out) {
  out.clear();
  return read_array(r, "a sequence", [&](size_t) -> Result<void> {
    T v{};
    ZELPH_TRY(read_into(r, v));
    out.push_back(std::move(v));
    return {};
  });
}

// ---- unit enumerations ----
// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string variant_list(std::span<const std::string_view> names);
// "unknown variant `{found}`, expected {variant_list}".
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);
// Index of `text` in `names` (exact, case-sensitive), or none.
std::optional<size_t> match_variant(std::string_view text, std::span<const std::string_view> names);
// A variant by name: a JSON string, or an object whose only member names it
// and holds null. Unknown names fail with `unknown_variant_message`; a
// member value other than null with "invalid type: {}, expected unit"; an
// object with no or several members, a number, a boolean or an array with
// the syntax error "expected value".
Result<size_t> read_variant(JsonReader& r, std::span<const std::string_view> names);

// ---- records ----
struct JsonField {
  std::string_view name;
  bool required = false;  // absent → "missing field `{}`" / "invalid length"
  // Read in object form only, declared after every positional field: a
  // field added later leaves the positional form and its texts as they were.
  bool object_only = false;
};
struct JsonRecordSpec {
  std::string_view name;  // "ChatRequest": expected text "struct ChatRequest"
  std::span<const JsonField> fields;  // declared order, at most 64
};

// Reads one record in object or positional form; `read_field(i)` reads the
// value of field i at the cursor (the caller set every default beforehand).
// Object form: members in any order; undeclared names skipped with their
// value (any number of times); a declared name twice fails with "duplicate
// field `{}`" at the second; after '}', the first required field missing in
// declared order fails with "missing field `{}`". Positional form: elements
// are the fields in declared order; when the array ends before a required
// field i it fails with "invalid length {i}, expected struct {} with {n}
// element(s)"; an element beyond the last field fails with the syntax error
// "trailing characters". Any other value: "invalid type: {}, expected
// struct {}".
Result<void> read_record(JsonReader& r, const JsonRecordSpec& spec, FnRef<Result<void>(size_t)> read_field);

// ---- whole texts ----
// Reads one top-level value with `read` and then applies the trailing rule
// of the reader's options.
template <typename F>
auto read_whole(JsonReader& r, F&& read) -> decltype(read(r)) {
  auto v = read(r);
  if (!v.ok()) return std::move(v).error();
  ZELPH_TRY(r.finish());
  return v;
}

// One JSON value from a whole text; only white space may follow it. The
// value's memory comes from `storage` (the default resource when none is
// given).
Result<boost::json::value> parse_json(std::string_view text, boost::json::storage_ptr storage = {});
// The same for a text this system wrote itself, which may nest values it
// read deeper than the reader's default bound (up to 1024 levels).
Result<boost::json::value> parse_own_json(std::string_view text);

// Compact text of a value (for `read_from_value`).
std::string json_value_text(const boost::json::value& v);

// Reads an already-parsed value with the same per-record reader as text;
// messages then carry no position.
template <typename F>
auto read_from_value(const boost::json::value& v, F&& read) -> decltype(read(std::declval<JsonReader&>())) {
  std::string text = json_value_text(v);
  JsonReader r = JsonReader::over_value_text(text);
  return read_whole(r, std::forward<F>(read));
}

}  // namespace zelph
