// The hooks route execution calls into the learned-route memory and the
// answer templates: settling the tool results of the previous turn, the rule
// and pending answer templates, taking the answer-plan call out of a model's
// reply, and parking a learnable tool call. Called from request coroutines;
// each takes the Router's table locks only briefly.
//
// Placeholders until learned routes and answer templates land: nothing is
// settled, answered, captured or parked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "util/clock.hpp"

namespace zelph {

class Router;

// Counts the outcomes of the tool calls whose results `request` brings and
// learns from clean ones. Never answers, never fails.
void settle_tool_results(Router& router, const RouteRequest& request);

// The answer of a rule's after-result template for a trailing tool result of
// a rule-issued call; none otherwise.
std::optional<RouteResult> answer_from_rule_template(Router& router, const std::vector<ChatMessage>& messages,
                                                     const RouteExplanation& decision);

// The answer of a parked answer template for a trailing tool result; none
// otherwise.
std::optional<RouteResult> answer_from_pending_template(Router& router, const std::vector<ChatMessage>& messages,
                                                        const RouteExplanation& decision);

// `calls` without the answer-plan call, whose template is parked under the
// id of the data call it plans for.
std::vector<ToolCall> capture_answer_plan(Router& router, std::vector<ToolCall> calls);

// Parks a learnable tool call of a model answer until its result arrives.
// Any embedding it needs is bounded by `deadline`. Never fails. `router`,
// `request` and `calls` must outlive the call.
boost::asio::awaitable<void> register_learnable_call(MonoTime deadline, Router& router, const RouteRequest& request,
                                                     const std::vector<ToolCall>& calls);

}  // namespace zelph
