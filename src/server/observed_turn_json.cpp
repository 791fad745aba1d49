/*
 * Reads an observed turn through a single table of field names, whichever form the JSON takes. The
 * object form looks each name up and the array form uses the position, and both hand the value to
 * read_field, which picks the member and the type check by table index. Reading stops at the first
 * field that fails, and the partly filled turn is dropped with it.
 */
#include "server/observed_turn_json.hpp"

#include <array>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zelph {

namespace json = boost::json;

namespace {

// The order matters three times: it is the order of the array form, the index switched on in
// read_field, and what puts the required fields first. Moving or adding a name means changing the
// switch with it.
constexpr std::array<std::string_view, 11> kFields = {
    "question", "tool",           "arguments", "tool_names", "tool_result", "answer",
    "answer_template", "needs_analysis", "cache_key", "prompt", "tags"};
constexpr size_t kRequired = 3;

Error field_error(std::string_view field, std::string_view wanted) {
  return Error(std::string(field) + ": expected " + std::string(wanted));
}

Result<void> read_text(const json::value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return field_error(field, "a string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// Null and an empty string stay distinct: null leaves the optional without a value, while "" gives
// it an empty text.
Result<void> read_opt_text(const json::value& v, std::string_view field, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return field_error(field, "a string or null");
  out.emplace(v.get_string().data(), v.get_string().size());
  return {};
}

Result<void> read_list(const json::value& v, std::string_view field, std::vector<std::string>& out) {
  if (!v.is_array()) return field_error(field, "an array of strings");
  out.clear();
  // A bad element leaves the earlier ones in `out`, so a caller must not use the list after an
  // error.
  for (const json::value& e : v.get_array()) {
    if (!e.is_string()) return field_error(field, "an array of strings");
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return {};
}

// Field `index` of the table above from `v`.
Result<void> read_field(ObservedTurn& turn, size_t index, const json::value& v) {
  // `index` must be below the table's size. The last one, 10 for "tags", is handled by the default
  // case.
  const std::string_view name = kFields[index];
  switch (index) {
    case 0: return read_text(v, name, turn.question);
    case 1: return read_text(v, name, turn.tool);
    case 2: return read_text(v, name, turn.arguments);
    case 3: return read_list(v, name, turn.tool_names);
    case 4: return read_opt_text(v, name, turn.tool_result);
    case 5: return read_opt_text(v, name, turn.answer);
    case 6: return read_opt_text(v, name, turn.answer_template);
    case 7:
      if (!v.is_bool()) return field_error(name, "a boolean");
      turn.needs_analysis = v.get_bool();
      return {};
    case 8: return read_opt_text(v, name, turn.cache_key);
    case 9: return read_opt_text(v, name, turn.prompt);
    default: return read_list(v, name, turn.tags);
  }
}

}  // namespace

Result<ObservedTurn> read_observed_turn(const json::value& value) {
  ObservedTurn turn;
  if (const json::object* obj = value.if_object()) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      const json::value* v = obj->if_contains(kFields[i]);
      if (v == nullptr) {
        // Only an absent key counts as missing. A required key holding null goes on to read_field
        // and fails there as not being a string.
        if (i < kRequired) return Error("missing field `" + std::string(kFields[i]) + "`");
        continue;
      }
      ZELPH_TRY(read_field(turn, i, *v));
    }
    return turn;
  }
  if (const json::array* arr = value.if_array()) {
    // The upper bound also keeps the index passed to read_field inside the table.
    if (arr->size() < kRequired || arr->size() > kFields.size()) {
      return Error("a turn array holds 3 to 11 values, not " + std::to_string(arr->size()));
    }
    // Positions cannot be skipped: to give an answer, at index 5, index 3 must hold an array,
    // possibly empty, while index 4 may be null.
    for (size_t i = 0; i < arr->size(); ++i) ZELPH_TRY(read_field(turn, i, (*arr)[i]));
    return turn;
  }
  return Error("a turn is an object or an array");
}

}  // namespace zelph
