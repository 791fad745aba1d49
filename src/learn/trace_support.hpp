// The learned-route judgements that trace rows also record: the request
// scope, whether a tool call's arguments could be learned, and whether a
// tool result reads as an error. Pure functions; callable from any thread.
//
// Placeholders until learned routes land: every request has scope 0, no
// arguments are learnable and no tool result reads as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_request.hpp"

namespace zelph {

// The 64-bit scope of `request`: the stable hash over its prompt name, cache
// key, tags and sorted tool names. Never fails.
uint64_t request_scope(const RouteRequest& request);

// None when the JSON text `arguments` of a tool call can be learned under
// the denied argument names and the longest learnable string argument (in
// characters); otherwise the reason it cannot. Malformed arguments are a
// reason, never a failure.
std::optional<std::string> check_learnable_arguments(std::string_view arguments,
                                                     const std::vector<std::string>& deny_arg_names,
                                                     uint64_t max_arg_len);

// True when the tool result text `content` reads as an error result. Never
// fails.
bool tool_result_is_error(std::string_view content);

}  // namespace zelph
