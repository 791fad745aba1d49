// The two stages of route execution that belong to the planner: the tool
// choice and the plan stage. Both answer or fall through; neither fails the
// route. Called from request coroutines (tool_choice.cpp, plan_stage.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "util/clock.hpp"

namespace zelph {

class Router;

// A tool call chosen by the decision engine ("decision-tool:{}"), or none. It
// applies only with `decisions.tools` on, in the phase "tool_select" and
// without a pinned model; it asks at most one decision. In shadow mode it
// answers nothing and parks its decision in the Router's shadow tool
// decisions. Reports and logs nothing. `router`, `request` and `decision`
// must outlive the call.
boost::asio::awaitable<std::optional<RouteResult>> choose_tool(MonoTime deadline, Router& router,
                                                              const RouteRequest& request,
                                                              const RouteExplanation& decision);

// The answer of one catalog operation run on the executor, or none. Enters
// only when the planner lane is on, the request carries no tools, pins no
// model, needs no clarification or abstention, is single-turn (unless
// `planner.multi_turn`) and its intent is one of `planner.intents`. The plan
// comes from a learned plan route, else the operation decision (act mode),
// else the planner model (one call under min(`planner.timeout_ms`, time
// left), never made when the explanation holds no candidate); it is validated against the catalog, run on the executor and
// rendered. Served by "plan-route:{op}", "decision:{op}" or "planner:{op}"
// with one attempt and confidence 0.95. Every failure falls through (with a
// WARN or INFO line where one is due); a refused or failed plan is never
// retried with another source. Writes shadow and label rows of kind "plan"
// and learns served plans when learning is on. The arguments must outlive
// the call.
boost::asio::awaitable<std::optional<RouteResult>> run_plan_stage(MonoTime deadline, Router& router,
                                                                 const RouteRequest& request,
                                                                 const RouteExplanation& decision);

}  // namespace zelph
