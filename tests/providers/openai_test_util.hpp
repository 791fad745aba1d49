// Short text forms of the OpenAI stream machine's items, so tests can compare
// whole scripts.
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "providers/openai_stream.hpp"

namespace zelph::test {

// One line per item, easy to compare as a whole script.
inline std::string show(const StreamItem& item) {
  if (!item.ok()) return item.error().debug();
  return std::visit(
      [](const auto& ev) -> std::string {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, TextDelta>) {
          return "text " + ev.text;
        } else if constexpr (std::is_same_v<T, ToolCallStart>) {
          return fmt::format("start {} {} {}", ev.index, ev.id, ev.name);
        } else if constexpr (std::is_same_v<T, ToolCallArgs>) {
          return fmt::format("args {} {}", ev.index, ev.delta);
        } else {
          return fmt::format("done {} {} {}", ev.input_tokens, ev.output_tokens, stop_reason_debug(ev.stop));
        }
      },
      item.value());
}

}  // namespace zelph::test
