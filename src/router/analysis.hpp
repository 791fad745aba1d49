// Request analysis: what a request asks (intent), where it stands in the
// agent loop (phase), how large it is (token estimates), how good its
// retrieval is, which tier it targets and which models may serve it, each
// decision told in a reason. No network, no side effects, no failure; any
// thread, many requests at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"

namespace zelph {

class Router;

// Characters (Unicode scalar values) / 3.6, rounded up; the 32-bit maximum
// beyond that range.
uint32_t estimate_tokens(std::string_view text);

// The question of a request: the content of its last message with role
// exactly "user" and no tool_call_id; empty when there is none.
std::string_view request_question(const RouteRequest& request);

// The index of the first routing rule that matches `question`: one of its
// keywords (fully Unicode lower-cased) in the lower-cased question, or its
// compiled pattern anywhere in the question as written. None when no rule
// matches.
std::optional<size_t> match_rule(const Router& router, std::string_view question);

// The whole analysis of `request` against the Router's configuration, with
// the index of the rule its question matches. The request is not modified
// and nothing is recorded.
RouteExplanation analyze_request(const Router& router, const RouteRequest& request);

// Reason-text forms of numbers: an optional score in debug form ("None",
// "Some(0.5)"), and a threshold as the shortest decimal that reads back
// exactly, never in exponent form ("0.3", "1").
std::string optional_score_text(std::optional<double> score);
std::string threshold_text(double x);

}  // namespace zelph
