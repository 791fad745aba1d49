// The learned-route judgements that trace rows also record: the request
// scope, whether a tool call's arguments can be learned, and whether a tool
// result reads as an error. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_request.hpp"

namespace zelph {

// The text whose stable hash is the request scope: the prompt name, the
// cache key, the tags joined by "," in their order, and the tool names sorted
// by bytes (duplicates kept) joined by ",", the four separated by U+0001.
// Absent values are empty. The user and the messages play no part.
std::string request_scope_text(const RouteRequest& request);

// The 64-bit scope of `request`: `stable_hash_str(request_scope_text(...))`.
// Stored in traces and snapshots, so it never changes. Never fails.
uint64_t request_scope(const RouteRequest& request);

// Whom something parked for a request's follow-up belongs to: a digest, under
// this process's keys, of the request scope, the client's key digest and the
// user, each with its presence. A follow-up may take what was parked only
// when its owner is the same. Never stored beyond the process.
Digest128 parked_owner(const RouteRequest& request);

// None when the JSON text `arguments` of a tool call can be learned;
// otherwise the first reason it cannot, in this order: not JSON, not an
// object, then per member as written: a name equal to a denied name or
// ending in "_" plus one (both Unicode lower-cased), an array or object
// value, a string longer than `max_arg_len` characters, a string holding a
// line feed, ";", "--" or "/*". Malformed arguments are a reason, never a
// failure.
std::optional<std::string> check_learnable_arguments(std::string_view arguments,
                                                     const std::vector<std::string>& deny_arg_names,
                                                     uint64_t max_arg_len);

// True when the tool result text `content` reads as an error: empty after
// trimming white space; plain text beginning (lower-cased) with "error",
// "failed", "exception" or "traceback"; or a JSON object with a non-null,
// non-false "error", a non-null "errors", "ok" or "success" false, or a
// "status" string of error/failed/failure. Other JSON values are not errors.
// Never fails.
bool tool_result_is_error(std::string_view content);

}  // namespace zelph
