/*
 * Gives neutral results for three hooks: both template hooks decline to answer, and the plan hook
 * hands back its calls unfiltered.
 */
#include "learn/stage_hooks.hpp"

namespace zelph {

std::optional<RouteResult> answer_from_rule_template(Router&, const std::vector<ChatMessage>&,
                                                     const RouteExplanation&) {
  return std::nullopt;
}

std::optional<RouteResult> answer_from_pending_template(Router&, const std::vector<ChatMessage>&,
                                                        const RouteExplanation&) {
  return std::nullopt;
}

// Returning the by-value parameter moves the vector, so no call is copied here.
std::vector<ToolCall> capture_answer_plan(Router&, std::vector<ToolCall> calls) { return calls; }

}  // namespace zelph
