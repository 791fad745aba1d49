#include "api/route_request.hpp"

#include "util/text.hpp"

namespace zelph {

std::optional<CacheMode> parse_cache_mode(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "use") return CacheMode::Use;
  if (t == "bypass" || t == "no-cache" || t == "no-store") return CacheMode::Bypass;
  if (t == "refresh") return CacheMode::Refresh;
  return std::nullopt;
}

size_t count_non_system_messages(const RouteRequest& request) {
  size_t n = 0;
  for (const ChatMessage& m : request.messages) {
    if (m.role != "system") ++n;
  }
  return n;
}

}  // namespace zelph
