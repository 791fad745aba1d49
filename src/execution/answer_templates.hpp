// Answer templates in route execution: the stages that answer a returned tool
// result from a template (a rule's after-result template, a parked template),
// the capture of planned templates from a model turn, and the one insert
// under tool-call ids that the capture and the learned-route step share.
// Called from request coroutines; the locks each takes are said below.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "learn/pending.hpp"
#include "router/runtime_tables.hpp"

namespace zelph {

class Router;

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
// result of `request`, when speculative answers are on and the phase is
// after_tool_result. An entry taken is removed whatever follows; it answers only
// when it does not need analysis and every placeholder finds data (the
// result's members, or the result under "_value", with the call's arguments
// under "args"), and a template with placeholders renders to more than white
// space. Served by "speculative-template" with confidence 0.95. Only the
// owner the entry was parked for (`parked_owner`: the same scope, client key
// and user) takes it; for any other request the entry stays where it is and
// this declines, as when nothing was parked. A learned template is rendered
// only when the texts of `request` (its tool result among them) write the
// entry's context runs, else the answer goes to a model and is observed
// (hold_back_pending_template). Takes the pending-template map's lock once.
// The check of the runs starts on the calling thread and moves to the
// blocking pool when the request's texts are too many to read in about a
// millisecond (await_request_writes).
boost::asio::awaitable<std::optional<RouteResult>> answer_from_pending_template(Router& router,
                                                                                const RouteRequest& request,
                                                                                const RouteExplanation& decision);

// For an entry taken for `request` and held back because the texts of
// `request` do not write its context runs: when a learned route parked it,
// the call it answers is parked as one the route served without a template
// (park_route_observation, with the route's key, the identity it was served
// to and the call's arguments), so that the answer a model then gives counts
// as one more turn for the route's templates, and one of the same text
// narrows its runs. Nothing for the requester's own plan. Takes the
// parked-observation table's lock once.
void hold_back_pending_template(Router& router, const RouteRequest& request, const PendingTemplate& entry);

// `calls` without the answer-plan calls (named
// `routing.speculative_answer.tool_name`) when speculative answers are on;
// unchanged otherwise. The last acceptable plan of the turn (arguments an
// object whose "template" is a non-blank string holding no literal data;
// one with literal data logs a warning) is parked under the id of every
// call that stays, with that call's arguments, for the owner of `request`
// (the turn's request). Takes the pending-template map's lock once when a
// plan was captured.
std::vector<ToolCall> capture_answer_plan(Router& router, const RouteRequest& request, std::vector<ToolCall> calls);

// Drops every entry whose age at `entry.created_at`, in whole seconds, is at
// least max(`ttl_secs`, 1) (an entry from the future has age 0), then inserts
// `entry` under `call_id`, replacing an entry with that id; a new id in a full
// map (kMaxCallsAwaitingResults entries) drops the oldest first. The purge
// runs on every insert, so the map stays bounded whether or not speculative
// answers are on; it costs only the entries it drops. The caller holds the
// pending-template map's lock.
void insert_pending_template(ParkedMap<PendingTemplate>& map, std::string call_id, PendingTemplate entry,
                             uint64_t ttl_secs);

}  // namespace zelph
