// The one conversion of a Chat Completions body and its "x-zelph-" headers
// into the RouteRequest that route execution consumes, with every validation
// a model request goes through. Pure functions of their arguments; called
// from the request's task, no shared state.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/chat_request.hpp"
#include "api/route_request.hpp"
#include "server/http.hpp"

namespace zelph {

// Header fields in arrival order, names in lower case (as HttpRequest holds them).
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint32_t kMaxOutputTokens = 128000;
inline constexpr size_t kMaxUserBytes = 256;

// The first value of header `name` (lower case), trimmed of white space;
// none when absent, empty after trimming, or holding a byte other than
// visible ASCII (blank to tilde) or tab.
std::optional<std::string> read_header_value(const HeaderFields& headers, std::string_view name);

// Each returns `found` when present and reads its header only otherwise; a
// header value that cannot be used counts as absent.
// "x-zelph-intent": one of the eight intent names, exactly.
std::optional<Intent> header_intent(std::optional<Intent> found, const HeaderFields& headers);
// "x-zelph-tier": a tier name in any ASCII letter case.
std::optional<Tier> header_tier(std::optional<Tier> found, const HeaderFields& headers);
// "x-zelph-max-cost-usd": a decimal floating-point number (sign, point,
// exponent; inf and nan are read too). Finiteness is judged by the caller.
std::optional<double> header_max_cost_usd(std::optional<double> found, const HeaderFields& headers);
// "x-zelph-max-latency-ms": an unsigned 64-bit decimal, optionally led by "+".
std::optional<uint64_t> header_max_latency_ms(std::optional<uint64_t> found, const HeaderFields& headers);

// The next tool call of a message's "tool_calls" entries from `pos` on: an
// entry needs a string "id" and a "function" with a string "name", else it
// is skipped; "arguments" is kept when a string, "{}" when absent or null,
// else its compact JSON text. `pos` ends after the entry used; none at the end.
std::optional<ToolCall> tool_call_from_message(const boost::json::array& entries, size_t& pos);

// The RouteRequest of `body` (consumed) and `headers`, or the 400
// "invalid_request_error" answer of the first check that fails, in the
// fixed order: message count, each message (role, tool result id, a
// content part that is not text), tool count, each tool (name), tool
// choice, a user message, context count, cache mode, reasoning effort,
// user (at most kMaxUserBytes), response format, n (only 1), stop (a string
// or a list of strings), logit_bias (an object). A value in the body (its
// extension object included) wins over the header; the user comes from the
// extension, then "x-zelph-user", then the body's "user", then (where none
// of those is present) its "safety_identifier", and only the one that wins
// is judged (an empty one is no user; an over-long one is named by its
// field); tags of the extension and
// "x-zelph-tags" are merged, sorted and deduplicated. Other values out of
// range are clamped (max_tokens) or dropped (temperature, max cost) without
// an error. The sampling options pass through unchanged.
std::variant<RouteRequest, HttpResponse> chat_to_route_request(ChatRequest body, const HeaderFields& headers);
// The same conversion of a body read straight into its fields.
std::variant<RouteRequest, HttpResponse> chat_to_route_request(ChatBody body, const HeaderFields& headers);

// The fields of a message or tool held as a JSON value, by the rules of
// ChatMessageFields and ChatToolFields.
ChatMessageFields chat_message_fields(const boost::json::value& message);
ChatToolFields chat_tool_fields(const boost::json::value& tool);
// The fields of a body whose messages and tools are held as JSON values.
ChatBody chat_body_from_request(ChatRequest request);

}  // namespace zelph
