/*
 * Translates text kinds to names and back through one table, so both directions agree.
 */
#include "learn/run_stream.hpp"

#include <array>

namespace zelph {

namespace {

// The position is the enum's value: "history" at index 3 is TextKind::History, so reordering
// either side alone mislabels kinds.
constexpr std::array<std::string_view, kTextKinds> kKindNames = {"question", "system",   "user",
                                                                 "history",  "passages", "tools"};

}  // namespace

std::string_view text_kind_name(TextKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::span<const std::string_view> text_kind_names() { return kKindNames; }

// Matches exactly, case included: "System" gives nothing.
std::optional<TextKind> text_kind_named(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<TextKind>(i);
  }
  return std::nullopt;
}

}  // namespace zelph
