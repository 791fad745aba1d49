// The operation catalog's records (`PlanOperation`, `PlanParam`, the catalog
// file record) and their two readers: YAML for `planner.operations` and YAML
// catalog files, JSON for ".json" catalog files. Depends on util only, so the
// configuration records can hold inline operations. Pure; any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// One parameter of an operation. Every field has a default, so an empty
// record is a required text parameter.
struct PlanParam {
  std::string type = "string";  // "string", "number", "integer", "boolean" or "enum"; compared exactly
  std::string description;
  std::vector<std::string> values;         // allowed values, in order (values_file lines appended at load)
  std::optional<std::string> values_file;  // one allowed value per line, merged at load
  std::map<std::string, std::vector<std::string>> aliases;  // value -> wordings that stand for it
  std::optional<std::string> pattern;      // whole-value regular expression, as written
  std::optional<double> min;               // inclusive bounds of number/integer values
  std::optional<double> max;
  std::optional<uint64_t> max_len;         // characters
  bool optional = false;
  // The key `default`: any JSON value; a written null is no default.
  std::optional<boost::json::value> default_value;

  bool operator==(const PlanParam&) const = default;
};

// One operation the plan stage may run on the executor. `params` iterates in
// ascending byte order of the names, which every consumer relies on.
struct PlanOperation {
  std::string name;         // required
  std::string description;  // required
  std::map<std::string, PlanParam> params;
  std::optional<std::string> answer_template;
  std::vector<std::string> examples;

  bool operator==(const PlanOperation&) const = default;
};

namespace catalog {

// A catalog file: its one key `operations` is required.
struct File {
  std::vector<PlanOperation> operations;
  bool operator==(const File&) const = default;
};

// A whole catalog file in JSON: one `File` (object or one-element array
// form), only white space after it. Errors carry the reader's message with
// its line and column ("missing field `name` at line 3 column 5").
Result<File> parse_json(std::string_view text);

// A whole catalog file in YAML (exactly one document, root a mapping with
// `operations`). Errors are the YAML reader's text (path, message, position).
Result<File> parse_yaml(std::string_view text);

}  // namespace catalog

// ---- JSON readers (cursor on the value) ----
// Object form, or the array form of the fields in declared order: an
// operation takes two to five elements ("invalid length {n}, expected struct
// PlanOperation with 5 elements" below two), a parameter up to eleven. Maps
// keep the later of a repeated key; lists keep order and duplicates.
Result<PlanOperation> deserialize_plan_operation_json(JsonReader& r);
Result<PlanParam> deserialize_plan_param_json(JsonReader& r);
// The same, for read_into's list, map and optional helpers.
Result<void> read_into(JsonReader& r, PlanOperation& out);
Result<void> read_into(JsonReader& r, PlanParam& out);

// ---- YAML readers ----
// A list of operations (the value of `planner.operations` or of a catalog
// file's `operations`): a sequence of operation mappings; an empty value is
// the empty list; "~" or any other scalar is a type error ("a sequence").
yaml::Status deserialize_plan_operations_yaml(yaml::Reader& r, std::vector<PlanOperation>& out);
// Any YAML value as a JSON value: plain scalars by their resolved kind (null,
// boolean, integer, float, else text), quoted or "!!str" scalars as text,
// sequences as arrays, mappings as objects keyed by the key's text (a repeated
// key keeps the later value). A collection used as a key is a type error.
yaml::Status deserialize_json_value_yaml(yaml::Reader& r, boost::json::value& out);
// The key `default` of a parameter: null forms give none, anything else the
// JSON value of deserialize_json_value_yaml.
yaml::Status read_plan_param_default(yaml::Reader& r, std::optional<boost::json::value>& out);

}  // namespace zelph

namespace zelph::yaml {

template <>
struct RecordTraits<PlanParam> {
  static constexpr std::string_view name = "PlanParam";
  static constexpr std::array fields = {
      field<&PlanParam::type>("type"),
      field<&PlanParam::description>("description"),
      field<&PlanParam::values>("values"),
      field<&PlanParam::values_file>("values_file"),
      field<&PlanParam::aliases>("aliases"),
      field<&PlanParam::pattern>("pattern"),
      field<&PlanParam::min>("min"),
      field<&PlanParam::max>("max"),
      field<&PlanParam::max_len>("max_len"),
      field<&PlanParam::optional>("optional"),
      field_with<&PlanParam::default_value, &zelph::read_plan_param_default>("default"),
  };
};

template <>
struct RecordTraits<PlanOperation> {
  static constexpr std::string_view name = "PlanOperation";
  static constexpr std::array fields = {
      required<&PlanOperation::name>("name"),
      required<&PlanOperation::description>("description"),
      field<&PlanOperation::params>("params"),
      field<&PlanOperation::answer_template>("answer_template"),
      field<&PlanOperation::examples>("examples"),
  };
};

template <>
struct RecordTraits<catalog::File> {
  static constexpr std::string_view name = "File";
  static constexpr std::array fields = {
      field_with<&catalog::File::operations, &zelph::deserialize_plan_operations_yaml>("operations", true),
  };
};

}  // namespace zelph::yaml
