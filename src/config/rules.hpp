// Routing rules: the records of `routing.rules` and the YAML-to-JSON
// conversion of a rule's tool arguments. Plain values read once at start and
// shared read-only by every thread; the router compiles and matches them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/intent.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// The template that answers the result of a rule's tool call.
struct AfterResult {
  std::string template_text;  // key `template`, required
  uint64_t max_rows = 50;

  bool operator==(const AfterResult&) const = default;
};

// The tool call a rule answers with.
struct RespondWithTool {
  std::string name;  // required
  // Absent: an empty object; given with no value or a null word: null.
  boost::json::value arguments = boost::json::object();
  std::optional<AfterResult> after_result;

  bool operator==(const RespondWithTool&) const = default;
};

struct Rule {
  std::string name;              // required
  std::vector<std::string> any;  // keywords
  std::optional<std::string> pattern;
  std::optional<Intent> intent;
  std::optional<Tier> tier;
  std::optional<RespondWithTool> respond_with_tool;

  bool operator==(const Rule&) const = default;
};

// Each rule's keywords fully Unicode lower-cased, rule by rule and in order:
// what a lower-cased question is searched for. Made once at load.
std::vector<std::vector<std::string>> lowered_rule_keywords(const std::vector<Rule>& rules);

}  // namespace zelph

namespace zelph::yaml {

// A YAML value as one JSON value: mappings become objects in file order
// (keys as text; a key given twice keeps its first place and the later
// value), sequences arrays, quoted and block scalars strings; a plain scalar
// becomes null, a boolean, an integer or a float where it reads as one
// (.inf and .nan become null), else a string. No value is null.
Status read_json_value(Reader& r, boost::json::value& out);

template <>
struct RecordTraits<AfterResult> {
  static constexpr std::string_view name = "AfterResult";
  static constexpr std::array fields = {
      required<&AfterResult::template_text>("template"),
      field<&AfterResult::max_rows, AsUsize>("max_rows"),
  };
};

template <>
struct RecordTraits<RespondWithTool> {
  static constexpr std::string_view name = "RespondWithTool";
  static constexpr std::array fields = {
      required<&RespondWithTool::name>("name"),
      field_with<&RespondWithTool::arguments, read_json_value>("arguments"),
      field<&RespondWithTool::after_result>("after_result"),
  };
};

template <>
struct RecordTraits<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr std::array fields = {
      required<&Rule::name>("name"),
      field<&Rule::any>("any"),
      field<&Rule::pattern>("pattern"),
      field<&Rule::intent>("intent"),
      field<&Rule::tier>("tier"),
      field<&Rule::respond_with_tool>("respond_with_tool"),
  };
};

}  // namespace zelph::yaml
