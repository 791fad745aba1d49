/*
 * Measures route texts by their size once written as JSON and reports the first bound broken, and
 * derives the snapshot limit from the per-route bounds.
 */
#include "learn/route_bounds.hpp"

#include "util/json_write.hpp"
#include "util/saturating.hpp"

namespace zelph {

std::optional<std::string> route_text_over_bounds(std::string_view what, std::string_view text) {
  const size_t written = json_string_bytes(text);
  // The bound is inclusive: 16,382 plain letters and two quotes make 16,384 and pass.
  if (written <= kMaxRouteTextBytes) return std::nullopt;
  return std::string(what) + " is " + std::to_string(written) + " bytes written, over " +
         std::to_string(kMaxRouteTextBytes);
}

uint64_t max_snapshot_bytes(uint64_t max_routes) {
  // The frame itself takes 13 bytes, so 3 are spare.
  constexpr uint64_t kFrame = 16;  // {"routes":[ ... ]}
  // Saturates because a wrapped product could turn a huge max_routes into a tiny limit.
  return saturating_add<uint64_t>(kFrame, saturating_mul<uint64_t>(max_routes, kMaxStoredRouteBytes));
}

std::optional<std::string> route_texts_over_bounds(std::string_view shape, std::string_view tool,
                                                   std::string_view args_template, size_t slots) {
  if (auto why = route_text_over_bounds("the question's shape", shape)) return why;
  if (auto why = route_text_over_bounds("the tool name", tool)) return why;
  if (auto why = route_text_over_bounds("the arguments template", args_template)) return why;
  // Exactly 4,096 slots still pass.
  if (slots > kMaxRouteSlots) {
    return std::to_string(slots) + " slots, over " + std::to_string(kMaxRouteSlots);
  }
  return std::nullopt;
}

}  // namespace zelph
