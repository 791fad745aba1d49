// The rule tool call: a routing rule with `respond_with_tool` answers a
// tool-selecting request at once with a fixed tool call whose arguments are
// filled from the question, and no model is called. Reads the Router only;
// any thread, many requests at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/route_request.hpp"
#include "api/route_result.hpp"

namespace zelph {

class Router;

// `text` escaped as the content of a JSON string, without quotes: '"' and '\'
// get a backslash, \b \t \n \f \r their short escapes, other characters
// below 0x20 \u00 and two lower-case hex digits; invalid UTF-8 becomes U+FFFD;
// everything else unchanged.
std::string json_escape_content(std::string_view text);

// Replaces every "{{name}}" in `text` whose name is one of `captures` by that
// capture, JSON-escaped. Inserted text is not scanned again, so a capture
// that itself holds "{{x}}" stays as it is. Other placeholders stay as written.
std::string substitute_placeholders(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& captures);

// The arguments text of rule `rule_index`'s tool call for `question`: its
// configured arguments as compact JSON, with "{{name}}" replaced by the
// JSON-escaped capture of each named group of the rule's pattern that took
// part in its first match. Empty when the rule has no `respond_with_tool`.
std::string rule_tool_arguments(const Router& router, size_t rule_index, std::string_view question);

// (group name, captured text) of each named group of rule `rule_index`'s
// pattern that took part in its first match in `text`, in group order; empty
// when the rule has no usable pattern or it does not match.
std::vector<std::pair<std::string, std::string>> rule_named_captures(const Router& router, size_t rule_index,
                                                                     std::string_view text);

// The answer of the rule that the analysis `explanation` of this request
// matched, when the analysis put the request in the tool-selection phase, that rule has
// `respond_with_tool`, and the request offers that tool by exact name.
// Served by "rule:{name}" with one fixed attempt and full confidence; the
// call id is fresh every time. None otherwise.
std::optional<RouteResult> rule_tool_call(const Router& router, const RouteRequest& request,
                                          const RouteExplanation& explanation);

}  // namespace zelph
