// Learned plan routes: plans that were served once are kept in the learned
// route memory under the tool name "plan:" + operation, with the normalised
// parameters as the route's arguments, so a later question of the same shape
// and scope gets its plan without a decision or a model call. Called from the
// plan stage's coroutine; each call takes the memory's lock only inside the
// memory's own operations.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "learn/context_runs.hpp"
#include "planner/plan.hpp"

namespace zelph {

class Router;

// The tool-name prefix that marks a learned route as a plan route.
inline constexpr std::string_view kPlanRoutePrefix = "plan:";

// A plan found in the route memory, with the key of its route.
struct PlanRouteHit {
  Plan plan;
  uint64_t key = 0;
  // The runs the requester's texts must write for the plan to be served
  // (LearnedRoute::argument_context).
  ContextRuns argument_context;
};

// The plan remembered for `question` in `scope`: an exact match (no
// similarity) whose tool begins with "plan:" and whose filled arguments are
// JSON; the operation is the tool name after the prefix and the parameters
// the parsed arguments, whatever their kind. None otherwise (a tool-call
// route included). A match counts as a hit in the memory.
std::optional<PlanRouteHit> lookup_plan_route(Router& router, uint64_t scope, std::string_view question);

// Remembers a served plan: its parameters as compact JSON, unless
// `check_learnable_arguments` refuses them under the learned-route settings;
// learned with no answer template and no vector, and with the context runs
// its constant parameters copied from `texts` (the request's). Logs INFO
// "learned plan route" {shape, op} when the memory took it; silent
// otherwise.
void learn_plan_route(Router& router, uint64_t scope, std::string_view question, std::string_view op,
                      const boost::json::object& params, const RequestTexts& texts);

// Counts one served plan of route `key` as a success or a failure under
// `heal.quarantine_after_failures`. When this failure quarantines the route
// and the Router has a trace store, a heal entry (kind "quarantine",
// subject the route's shape, detail "plan route: " + `failure`) is queued.
void record_plan_route_outcome(Router& router, uint64_t key, bool success, std::string_view failure = {});

}  // namespace zelph
