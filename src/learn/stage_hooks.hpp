// The hooks route execution calls into the learned-route memory and the
// answer templates: settling the tool results of the previous turn, the rule
// and pending answer templates, taking the answer-plan call out of a model's
// reply, and parking a learnable tool call. Called from request coroutines;
// each takes the Router's table locks only briefly, one at a time except the
// served-calls map, which is held while the route memory counts an outcome.
//
// Every hook needs the Router, so they are defined with route execution
// (execution/learning.cpp, execution/answer_templates.cpp).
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

// Settles the tool result that ends `request` (its last message carries a
// tool_call_id), when learned routes or tool decisions are on. A result of a
// call served by a learned route counts for that route, under the
// served-calls map's lock (taken before the route memory's); a quarantine
// logs a warning and writes a heal entry. A parked learnable call is taken
// out: a clean result gives a "tool" label row when `decisions.tools` is on,
// and with learned routes on, a request holding exactly that one call and
// that one result learns the route. Never answers, never fails, never waits.
void settle_tool_results(Router& router, const RouteRequest& request);

// The answer of a rule's after-result template: when the analysis' phase is
// after_tool_result, the request's question matches a rule whose
// `respond_with_tool` has an `after_result`, and the last message is the
// result of a call (found in the messages, last first) named as that tool,
// the template is rendered over the result (JSON, else null), its raw text
// and the named captures of the rule's pattern in the last user text, with
// the rule's row limit. Served by "rule:{name}" with confidence 1.0, even
// when the text is empty. None otherwise; takes no lock.
std::optional<RouteResult> answer_from_rule_template(Router& router, const std::vector<ChatMessage>& messages,
                                                     const RouteExplanation& decision);

// The answer of the template parked under the id of the trailing tool
// result, when speculative answers are on and the phase is
// after_tool_result. The entry is removed whatever follows; it answers only
// when it does not need analysis and every placeholder finds data (the
// result's members, or the result under "_value", with the call's arguments
// under "args"), and a template with placeholders renders to more than white
// space. Served by "speculative-template" with confidence 0.95. Takes the
// pending-template map's lock once.
std::optional<RouteResult> answer_from_pending_template(Router& router, const std::vector<ChatMessage>& messages,
                                                        const RouteExplanation& decision);

// `calls` without the answer-plan calls (named
// `routing.speculative_answer.tool_name`) when speculative answers are on;
// unchanged otherwise. The last acceptable plan of the turn (arguments an
// object whose "template" is a non-blank string holding no literal data;
// one with literal data logs a warning) is parked under the id of every
// call that stays, with that call's arguments. Takes the pending-template
// map's lock once when a plan was captured.
std::vector<ToolCall> capture_answer_plan(Router& router, std::vector<ToolCall> calls);

// Parks the one tool call of a model answer (`calls`, the answer-plan call
// already taken out) under its id until its result arrives, when learned
// routes are on (or, with them off, `decisions.tools` is), the request does
// not bypass the cache, offers tools, has no earlier tool call or result,
// and the call passes the allow list and `check_learnable_arguments` (else
// an INFO "not learnable" line). The entry holds the question, the call, the
// answer template parked for it, the embedding of the question's shape when
// a semantic cache exists (bounded by `deadline`) and the request scope.
// Parked entries older than min(ttl_secs, 3600) s are purged here. Never
// fails. `router`, `request` and `calls` must outlive the call.
boost::asio::awaitable<void> register_learnable_call(MonoTime deadline, Router& router, const RouteRequest& request,
                                                     const std::vector<ToolCall>& calls);

}  // namespace zelph
