// The two stages of route execution that belong to the planner: the tool
// choice and the plan stage. Both answer or fall through; neither fails the
// route. Called from request coroutines.
//
// The plan stage is a placeholder that falls through until it is built.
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

// An answer from a learned plan route or a decided operation, or none.
boost::asio::awaitable<std::optional<RouteResult>> run_plan_stage(MonoTime deadline, Router& router,
                                                                 const RouteRequest& request,
                                                                 const RouteExplanation& decision);

}  // namespace zelph
