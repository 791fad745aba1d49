// Slot filling: reading the values of an operation's (or a tool's)
// parameters straight out of a question with fixed rules and no model, and
// the check that a fill used every date, code and number the question wrote.
// Pure functions over per-question values; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "learn/shapes.hpp"
#include "planner/catalog_load.hpp"

namespace re2 {
class RE2;
}

namespace zelph {

// One fillable parameter as slot filling sees it.
struct SlotSpec {
  std::string name;
  std::string type;  // "enum", "string", "number", "integer", "boolean"; any other text is never filled
  std::vector<std::string> values;
  std::map<std::string, std::vector<std::string>> aliases;
  bool optional = false;
  std::optional<double> min;
  std::optional<double> max;
  std::shared_ptr<const re2::RE2> pattern;  // whole-value matcher shared with the catalog; null when none
  std::optional<boost::json::value> default_value;
};

// Why a fill produced no complete set of values.
struct SlotOutcome {
  enum class Kind { NeedsChoice, Ambiguous, Missing, Unfillable };
  Kind kind = Kind::Missing;
  std::vector<std::string> names;  // NeedsChoice: every open enum parameter; otherwise exactly one

  static SlotOutcome needs_choice(std::vector<std::string> open) { return {Kind::NeedsChoice, std::move(open)}; }
  static SlotOutcome ambiguous(std::string name) { return {Kind::Ambiguous, {std::move(name)}}; }
  static SlotOutcome missing(std::string name) { return {Kind::Missing, {std::move(name)}}; }
  static SlotOutcome unfillable(std::string name) { return {Kind::Unfillable, {std::move(name)}}; }

  // `Missing("date")`, `NeedsChoice(["region", "year"])`: names quoted and
  // escaped as debug texts. Goes into fallback reasons.
  std::string debug_text() const;

  bool operator==(const SlotOutcome&) const = default;
};

// A span of the question that names allowed values of enum parameters.
// Offsets are byte offsets into the question as written (the same space as
// slot spans), never into its lower-cased copy, whose byte lengths may differ.
struct EnumMention {
  size_t start = 0;
  size_t end = 0;
  std::vector<std::string> values;  // lower-cased allowed values found exactly here, no duplicates
  bool operator==(const EnumMention&) const = default;
};

// A catalog operation whose parameters the question fills.
struct StructuralFit {
  std::string name;
  boost::json::object params;        // values filled from the question
  std::vector<std::string> choices;  // enum parameters the question leaves open, in spec order
};

// The question lower-cased (full Unicode lower-casing, final sigma included)
// with a map from its byte offsets back to the question as written. Built
// once per question.
class LoweredQuestion {
 public:
  explicit LoweredQuestion(std::string_view question);

  const std::string& text() const { return lowered_; }
  // The span of the question as written that a span (start, end) of the
  // lower-cased text comes from; an offset inside one character's mapping
  // widens to that character.
  std::pair<size_t, size_t> to_source(size_t start, size_t end) const;

 private:
  std::string lowered_;
  bool identity_ = true;       // every character kept its byte length
  std::vector<size_t> down_;   // lowered offset -> source offset, rounded down
  std::vector<size_t> up_;     // lowered offset -> source offset, rounded up
};

// Everything slot filling derives from one question, shared by every fill
// of that question (the structural fits fill each catalog operation).
struct SlotQuestion {
  SlotQuestion(std::string_view question, const std::vector<std::string>& vocab);

  std::string_view question;  // as written; must outlive this value
  LoweredQuestion lowered;
  std::vector<SlotSpan> spans;  // scan_slots of the question as written
};

// One allowed value an enum parameter's wordings were found at; offsets in
// the question as written.
struct EnumValueMatch {
  std::string value;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const EnumValueMatch&) const = default;
};

// A value read from a number span for a number or integer parameter.
struct NumberCandidate {
  const SlotSpan* span = nullptr;
  std::variant<double, int64_t> value;  // double for "number", int64_t for "integer"
};

// The compiled matcher stored for (operation, parameter), or null.
std::shared_ptr<const re2::RE2> lookup_pattern(const PlanCatalog& catalog, std::string_view operation,
                                               std::string_view param);

// One spec per parameter of `op`, in ascending name order. Never fails.
std::vector<SlotSpec> build_slot_specs(const PlanCatalog& catalog, const PlanOperation& op);

// The byte span in `lowered` (an already lower-cased question) of the first
// occurrence of `phrase` (lower-cased here) with no ASCII letter or digit
// directly before it and none after it, except a plural "s" that itself
// stands at a word's end (not part of the span). Empty phrases are never
// found. Linear in the question's length per occurrence tried.
std::optional<std::pair<size_t, size_t>> find_phrase(std::string_view lowered, std::string_view phrase);

// Calls `f` with each wording of the allowed value `value` of an enum spec,
// in the order they are tried: the value, the value with every "_" as a
// blank, then the alias phrases listed under exactly that value.
template <typename F>
void for_each_wording(const SlotSpec& spec, const std::string& value, F&& f) {
  f(std::string_view(value));
  // A value without "_" would be tried twice as the same text, with the
  // same result: once is enough.
  if (value.find('_') != std::string::npos) {
    std::string blank = value;
    for (char& c : blank) {
      if (c == '_') c = ' ';
    }
    f(std::string_view(blank));
  }
  auto it = spec.aliases.find(value);
  if (it == spec.aliases.end()) return;
  for (const std::string& alias : it->second) f(std::string_view(alias));
}

// For each allowed value of an enum spec that the question names (in the
// order of `values`), the value and the longest span of its wordings (a later
// wording wins a tie).
std::vector<EnumValueMatch> enum_value_matches(const LoweredQuestion& q, const SlotSpec& spec);

// The values of number spans not overlapping `used` that a number or integer
// spec accepts: "%" at the end and "," removed; an integer is read from its
// digits (a fraction of zeros allowed) as a signed 64-bit integer, a number as
// a 64-bit float; values outside `min`/`max` skipped.
std::vector<NumberCandidate> number_candidates(const std::vector<SlotSpan>& spans,
                                               const std::vector<std::pair<size_t, size_t>>& used,
                                               const SlotSpec& spec);

// Fills `specs` from the question. `preset` values are taken as they are for
// enum parameters of the same name (and ignored for any other). Returns the
// filled values (enum parameters first, then texts with a pattern, numbers,
// plain texts, booleans) or why the question does not determine them.
std::variant<boost::json::object, SlotOutcome> fill_slots(std::string_view question,
                                                          const std::vector<SlotSpec>& specs,
                                                          const std::vector<std::string>& vocab,
                                                          const boost::json::object& preset);
std::variant<boost::json::object, SlotOutcome> fill_slots(const SlotQuestion& q, const std::vector<SlotSpec>& specs,
                                                          const boost::json::object& preset);

// True when every date, code and number span of the question lies inside a
// mention of a filled enum value or equals a filled value (as text, as an
// integer, or as a 64-bit float).
bool check_slot_fill(std::string_view question, const boost::json::object& filled,
                     const std::vector<std::string>& vocab, const std::vector<EnumMention>& mentions);
bool check_slot_fill(const SlotQuestion& q, const boost::json::object& filled,
                     const std::vector<EnumMention>& mentions);

// True when a string value of `filled` was read from a `Text` span of the
// question and holds a sentence's punctuation, which no name has: a comma,
// semicolon, colon, question or exclamation mark, or a full stop before white
// space or at the end. Such a span is a stretch of the sentence (a stray
// quotation mark took it), not a name.
bool fill_holds_sentence_text(const SlotQuestion& q, const boost::json::object& filled);

// A 64-bit float read from the whole text: optional sign, digits with an
// optional fraction, optional exponent, or inf, infinity, nan in any case.
std::optional<double> read_f64(std::string_view text);

// A signed 64-bit integer read from the whole text: optional sign, ASCII
// digits only; none when it does not fit.
std::optional<int64_t> read_i64(std::string_view text);

}  // namespace zelph
