#include "learn/route_bounds.hpp"

#include <limits>

#include "learn/route_memory.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace {

std::optional<std::string> text_over(std::string_view what, std::string_view text) {
  const size_t written = json_string_bytes(text);
  if (written <= kMaxRouteTextBytes) return std::nullopt;
  return std::string(what) + " is " + std::to_string(written) + " bytes written, over " +
         std::to_string(kMaxRouteTextBytes);
}

}  // namespace

uint64_t max_snapshot_bytes(uint64_t max_routes) {
  constexpr uint64_t kFrame = 16;  // {"routes":[ ... ]}
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (max_routes > (kMax - kFrame) / kMaxStoredRouteBytes) return kMax;
  return kFrame + max_routes * kMaxStoredRouteBytes;
}

std::optional<std::string> route_texts_over_bounds(std::string_view shape, std::string_view tool,
                                                   std::string_view args_template, size_t slots) {
  if (auto why = text_over("the question's shape", shape)) return why;
  if (auto why = text_over("the tool name", tool)) return why;
  if (auto why = text_over("the arguments template", args_template)) return why;
  if (slots > kMaxRouteSlots) {
    return std::to_string(slots) + " slots, over " + std::to_string(kMaxRouteSlots);
  }
  return std::nullopt;
}

std::optional<std::string> route_over_bounds(const LearnedRoute& route) {
  if (auto why = route_texts_over_bounds(route.shape, route.tool, route.args_template, route.slot_types.size())) {
    return why;
  }
  if (route.quarantine_reason) return text_over("the quarantine reason", *route.quarantine_reason);
  return std::nullopt;
}

}  // namespace zelph
