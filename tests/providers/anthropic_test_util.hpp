// Short text forms of stream items, so tests can compare whole streams.
#pragma once

#include <string>

#include "providers/provider_types.hpp"

namespace zelph {

// "text:<t>", "start:<i>:<id>:<name>", "args:<i>:<delta>",
// "done:<in>:<out>:<Stop>", "error:<Kind>:<text>".
inline std::string describe_item(const ProviderResult<StreamEvent>& item) {
  if (!item.ok()) {
    return "error:" + std::string(provider_error_kind_name(item.error().kind())) + ":" + item.error().text();
  }
  const StreamEvent& e = *item;
  if (auto* t = std::get_if<TextDelta>(&e)) return "text:" + t->text;
  if (auto* s = std::get_if<ToolCallStart>(&e)) return "start:" + std::to_string(s->index) + ":" + s->id + ":" + s->name;
  if (auto* a = std::get_if<ToolCallArgs>(&e)) return "args:" + std::to_string(a->index) + ":" + a->delta;
  const auto& d = std::get<StreamDone>(e);
  return "done:" + std::to_string(d.input_tokens) + ":" + std::to_string(d.output_tokens) + ":" +
         std::string(stop_reason_debug(d.stop));
}

}  // namespace zelph
