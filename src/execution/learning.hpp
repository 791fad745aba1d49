// Learning from served turns: settling the tool results of the previous
// turn, parking a learnable tool call after a model answer, and learning a
// route from a turn observed outside the gateway. Called from request
// coroutines (and the learn endpoint and `warm`); each takes the Router's
// table locks only briefly, one at a time except the served-calls map, which
// is held while the route memory counts an outcome.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "util/hash.hpp"
#include "learn/context_runs.hpp"
#include "learn/observed_turn.hpp"
#include "util/clock.hpp"

namespace zelph {

class Router;

// Settles the tool result that ends `request` (its last message carries a
// tool_call_id), when learned routes or tool decisions are on. Only what was
// served or parked for the owner of `request` (`parked_owner`) is settled;
// anything under that id for another owner stays as it is. A result of a
// call served by a learned route counts for that route, under the
// served-calls map's lock (taken before the route memory's); a quarantine
// logs a warning and writes a heal entry. A parked learnable call is taken
// out: a clean result gives a "tool" label row when `decisions.tools` is on,
// and with learned routes on, a request holding exactly that one call and
// that one result learns the route. Never answers, never fails, never waits.
void settle_tool_results(Router& router, const RouteRequest& request);

// Parks the one tool call of a model answer (`calls`, the answer-plan call
// already taken out) under its id until its result arrives, when learned
// routes are on (or, with them off, `decisions.tools` is), the request does
// not bypass the cache, offers tools, has no earlier tool call or result,
// and the call passes the allow list and `check_learnable_arguments` (else
// an INFO "not learnable" line). The entry holds the question, the call, the
// answer template parked for it (for the same owner), the embedding of the question's shape when
// a semantic cache exists (bounded by `deadline`), the request scope, the
// request's owner and, with a planned template, its identity
// (turn_identity), under which the template counts when the result settles.
// Parked entries older than min(ttl_secs, 3600) s are purged here. Never
// fails. `router`, `request` and `calls` must outlive the call.
boost::asio::awaitable<void> register_learnable_call(MonoTime deadline, Router& router, const RouteRequest& request,
                                                     const std::vector<ToolCall>& calls);

// Teaches the route memory one observed turn. Returns the question shape of
// the route stored or reinforced, or none when the turn was skipped (learned
// routes off, tool not allowed, arguments not learnable, an error result, or
// the memory declined it). The scope is that of a request with the turn's
// prompt, cache key, tags and `tool_names`. The answer template is the
// turn's own (the operator's: served to every requester at once), else one
// derived from `answer` and `tool_result` (one turn of kTaughtIdentity,
// waiting for agreement); a template that still holds literal data is
// dropped with an INFO line and the turn is learned without one. No vector is stored. Never fails, never waits, never
// persists; takes the memory lock only while learning. A skipped turn's
// reason goes to `why_skipped` when given.
std::optional<std::string> learn_from_observed_turn(Router& router, ObservedTurn turn,
                                                    std::string* why_skipped = nullptr);

// turn_identity of `request` under the Router's identity key, its text's
// digest from the Router's identity cache when the same texts were read
// before. Any thread.
TurnIdentity request_identity(const Router& router, const RouteRequest& request);

// request_identity, placed by the work estimate of the texts it reads (the
// user, the system messages, the offered tools' names and descriptions),
// sized from `profile` (RequestProfile::of(request)): looked up in the
// identity cache on the calling shard while a hash and compare of them is
// cheap there, and read on the blocking pool when reading them is not.
// Every argument must outlive the call.
boost::asio::awaitable<TurnIdentity> await_request_identity(const Router& router, const RouteRequest& request,
                                                         const RequestProfile& profile);

// Parks, under `call_id` for the owner of `request`, a call the learned
// route of `route_key` served with `arguments` to a requester of `identity`
// it has no template for while its templates wait (RouteMatch::
// template_waits), or whose template was held back from `request` for the
// runs it does not write (hold_back_pending_template). Parked entries older than min(ttl_secs, 3600) s are
// purged here. Takes the parked-observation table's lock once.
// `question` is the request's (request_question); `held` names the route's
// texts held back from the requester (PendingObservation::held).
void park_route_observation(Router& router, const RouteRequest& request, const std::string& call_id,
                            uint64_t route_key, const std::string& arguments, const TurnIdentity& identity,
                            std::string_view question, std::vector<FrozenText> held);

// Whether a call parked by park_route_observation for the owner of
// `request` waits for the answer to the tool result that ends it. Takes the
// parked-observation table's lock once; changes nothing.
bool route_answer_awaited(Router& router, const RouteRequest& request);

// After `request` (ending in a tool result) was answered with the text
// `answer`: when the call it settles was parked by park_route_observation
// for its owner, the entry is taken, and a text answer to a clean result
// counts as one turn of the parked identity for the route's templates: for
// the held text (PendingObservation::held) that, rendered over the result
// and the call's arguments as a parked template is, gives the answer (white
// space around either aside), else for a template derived as from a taught
// answer (derive_answer_template, then without the question's data and
// within template_keeps_no_data). An
// answer that made tool calls is given as empty; one that is empty or over
// kMaxTemplateBytes gives no template (a streamed answer is kept only up to
// that bound). A large answer and result are read on the blocking pool.
// Never fails; `answer` must outlive the call.
boost::asio::awaitable<void> observe_route_answer(Router& router, const RouteRequest& request,
                                                  std::string_view answer);

// The same for a complete answer: its text when it made no tool call.
boost::asio::awaitable<void> observe_route_answer(Router& router, const RouteRequest& request,
                                                  const RouteResult& result);

// Why nothing keeps the learned routes past this process, when nothing does:
// neither `routing.learned_routes.persist_path` is set nor a trace store
// open (none configured, or the configured one could not be opened, whose
// error is given). None when either keeps them. Any thread.
std::optional<std::string> learned_routes_kept_nowhere(const Router& router);

}  // namespace zelph
