/*
 * Converts intents and tiers to and from their texts through the name tables in the header. An
 * enumerator's number is its index in the table, so both directions depend on the tables and the
 * enums being declared in the same order.
 */
#include "api/intent.hpp"

#include <fmt/format.h>

namespace zelph {

namespace {

// The matching index becomes the enumerator: "extraction" is found at 1 and gives
// Intent::Extraction.
template <typename E, size_t N>
Result<E> match_name(std::string_view text, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return Error(yaml::unknown_variant(text, names).message);
}

template <typename E, size_t N>
Result<E> from_name(std::string_view text, const std::optional<std::string>& accompanying,
                    const std::array<std::string_view, N>& names) {
  // The name is checked first, so "quick" with "integer `1`" reports the unknown variant, while
  // "fast" with it reports the invalid type.
  Result<E> r = match_name<E>(text, names);
  if (!r.ok()) return r;
  if (accompanying) return Error(fmt::format("invalid type: {}, expected unit variant", *accompanying));
  return r;
}

}  // namespace

// The index is not range-checked, so the argument must be a declared enumerator.
std::string_view intent_text(Intent i) { return kIntentNames[static_cast<size_t>(i)]; }
std::string_view tier_name(Tier t) { return kTierNames[static_cast<size_t>(t)]; }

std::optional<std::string> intent_name(std::optional<Intent> i) {
  if (!i) return std::nullopt;
  return std::string(intent_text(*i));
}

Result<Intent> intent_from_text(std::string_view text) { return match_name<Intent>(text, kIntentNames); }
Result<Tier> tier_from_text(std::string_view text) { return match_name<Tier>(text, kTierNames); }

Result<Intent> intent_from_name(std::string_view text, const std::optional<std::string>& accompanying) {
  return from_name<Intent>(text, accompanying, kIntentNames);
}
Result<Tier> tier_from_name(std::string_view text, const std::optional<std::string>& accompanying) {
  return from_name<Tier>(text, accompanying, kTierNames);
}

std::optional<Tier> parse_tier_ignore_case(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string lowered(text);
  for (char& c : lowered) {
    // Only ASCII capitals change, whatever the locale: "Balanced" becomes "balanced" and matches
    // index 1, while " fast" keeps its space and matches nothing.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (size_t i = 0; i < kTierNames.size(); ++i) {
    if (kTierNames[i] == lowered) return static_cast<Tier>(i);
  }
  return std::nullopt;
}

yaml::Status deserialize_intent(yaml::Reader& r, Intent& out) { return yaml::read_enum(r, out); }

}  // namespace zelph
