// The two enumerations that run through the whole gateway: what a question
// asks (`Intent`) and a model's capability and price class (`Tier`), with
// their texts, order and readers. Plain values; use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// Declared order matters: positions 0 to 2 are the intents answered strictly
// from the given material.
enum class Intent : uint8_t { Lookup, Extraction, Summarization, Synthesis, Reasoning, MultiHop, Code, Chitchat };

// Ordered by capability: fast < balanced < reasoning.
enum class Tier : uint8_t { Fast, Balanced, Reasoning };

inline constexpr std::array<std::string_view, 8> kIntentNames = {
    "lookup", "extraction", "summarization", "synthesis", "reasoning", "multi_hop", "code", "chitchat"};
inline constexpr std::array<std::string_view, 3> kTierNames = {"fast", "balanced", "reasoning"};

// Whether answers to this intent must rest on the given material: lookup,
// extraction and summarization (the first three intents).
inline bool is_strict_intent(Intent i) { return static_cast<uint8_t>(i) <= static_cast<uint8_t>(Intent::Summarization); }

// The variant's text.
std::string_view intent_text(Intent i);
std::string_view tier_name(Tier t);
// None stays none, a present intent becomes its text.
std::optional<std::string> intent_name(std::optional<Intent> i);

// Byte-exact name matching; otherwise "unknown variant `{}`, expected one of
// `lookup`, ..." listing every variant in declared order.
Result<Intent> intent_from_text(std::string_view text);
Result<Tier> tier_from_text(std::string_view text);

// The variant step of the JSON readers: the name (matched as above) and the
// value that accompanied it. `accompanying` is the description of that value
// ("integer `1`", "map", ...) when one was given and it is not null; then the
// result is "invalid type: {}, expected unit variant". An unknown name wins
// over the value. The JSON family (`intent_map_from_json`,
// `tier_map_from_json`) is built on these over the JSON reader's values.
Result<Intent> intent_from_name(std::string_view text, const std::optional<std::string>& accompanying = std::nullopt);
Result<Tier> tier_from_name(std::string_view text, const std::optional<std::string>& accompanying = std::nullopt);

// The header form: ASCII letters folded to lower case, nothing trimmed; the
// empty text or any other text gives none.
std::optional<Tier> parse_tier_ignore_case(std::string_view text);

// The YAML readers used by every configuration record that holds an intent
// or a tier: a scalar spelling the name, or a "!name" tag on an empty or
// null value.
yaml::Status deserialize_intent(yaml::Reader& r, Intent& out);

}  // namespace zelph

template <>
struct zelph::yaml::EnumTraits<zelph::Intent> {
  static constexpr const auto& names = zelph::kIntentNames;
};
template <>
struct zelph::yaml::EnumTraits<zelph::Tier> {
  static constexpr const auto& names = zelph::kTierNames;
};
