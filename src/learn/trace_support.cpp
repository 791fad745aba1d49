#include "learn/trace_support.hpp"

namespace zelph {

uint64_t request_scope(const RouteRequest&) { return 0; }

std::optional<std::string> check_learnable_arguments(std::string_view, const std::vector<std::string>&, uint64_t) {
  return std::string("arguments are not checked for learning yet");
}

bool tool_result_is_error(std::string_view) { return false; }

}  // namespace zelph
