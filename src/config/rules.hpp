// Routing rules: the records of `routing.rules`, the YAML-to-JSON conversion
// of a rule's tool arguments, and the pure matching and placeholder
// functions the router applies to a question. Records are plain values read
// once at start; a CompiledRules is built once and then read from any thread
// without locking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "api/intent.hpp"
#include "util/error.hpp"
#include "util/yaml_reader.hpp"

namespace re2 {
class RE2;
}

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

// Full Unicode lower-casing with the root locale (so "İ" becomes "i̇" and a
// capital sigma at a word's end becomes "ς"). Invalid UTF-8 is lowered as its
// U+FFFD replacement.
std::string unicode_lower(std::string_view text);

// True when one of `keywords`, lower-cased, occurs in `lowered_question` (the
// question already lower-cased by unicode_lower). An empty keyword matches
// every question.
bool keywords_match(const std::vector<std::string>& keywords, std::string_view lowered_question);

// `text` escaped as the content of a JSON string, without quotes: '"' and '\'
// get a backslash, \b \t \n \f \r their short escapes, other characters
// below 0x20 \u00 and two lower-case hex digits; everything else unchanged.
std::string json_escape_content(std::string_view text);

// Replaces every "{{name}}" in `text` whose name is one of `captures` by that
// capture, JSON-escaped. Inserted text is not scanned again, so a capture
// that itself holds "{{x}}" stays as it is. Other placeholders stay as written.
std::string substitute_placeholders(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& captures);

// The rules with their patterns compiled once, in list order. Movable, not
// copyable; immutable after `compile`, so any thread may read it.
class CompiledRules {
 public:
  CompiledRules();
  ~CompiledRules();
  CompiledRules(CompiledRules&&) noexcept;
  CompiledRules& operator=(CompiledRules&&) noexcept;
  CompiledRules(const CompiledRules&) = delete;
  CompiledRules& operator=(const CompiledRules&) = delete;

  // Compiles every `pattern` with the engine's default options. Fails on the
  // first pattern that does not compile, with "rule '{}' has an invalid
  // pattern: {}" (rule name, the engine's message).
  static Result<CompiledRules> compile(std::vector<Rule> rules);

  size_t size() const { return rules_.size(); }
  const std::vector<Rule>& rules() const { return rules_; }
  const Rule& rule(size_t i) const { return rules_.at(i); }

  // Whether rule `i` matches: one of its keywords occurs in the lower-cased
  // question, or its pattern is found anywhere in the question as written.
  bool matches(size_t i, std::string_view question, std::string_view lowered_question) const;
  // The first matching rule in list order, or none.
  std::optional<size_t> first_match(std::string_view question) const;

  // The named groups of rule `i`'s pattern that took part in its first match
  // in `question`, in group order (group name, captured text). Empty when the
  // rule has no pattern or it does not match.
  std::vector<std::pair<std::string, std::string>> named_captures(size_t i, std::string_view question) const;

  // The arguments text of rule `i`'s tool call for `question`: the compact
  // JSON text of `arguments` with the placeholders of the captured groups
  // replaced. Empty when the rule has no `respond_with_tool`.
  std::string tool_arguments(size_t i, std::string_view question) const;

 private:
  std::vector<Rule> rules_;
  std::vector<std::vector<std::string>> lowered_any_;  // `any` of each rule, lower-cased once
  std::vector<std::unique_ptr<re2::RE2>> patterns_;  // null where a rule has none
};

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
