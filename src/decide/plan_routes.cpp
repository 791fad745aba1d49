/*
 * Keeps served plans as routes in the Router's route memory, which is the state the functions here
 * share. A lookup returns the route's key with the plan, and that key is what the outcome of
 * serving it is later recorded under. Learning joins the prefix and the operation into one tool
 * name and lookup splits them again, so both must use the same constant.
 */
#include "decide/plan_routes.hpp"

#include <utility>

#include "learn/trace_support.hpp"
#include "router/router.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace zelph {

std::optional<PlanRouteHit> lookup_plan_route(Router& router, uint64_t scope, std::string_view question) {
  std::optional<RouteMatch> match = router.route_memory.match_request(scope, question);
  if (!match || !match->tool.starts_with(kPlanRoutePrefix)) return std::nullopt;
  Result<boost::json::value> params = parse_json(match->arguments);
  if (!params.ok()) return std::nullopt;
  PlanRouteHit hit;
  // Dropping the prefix restores the operation: "plan:count" gives "count".
  hit.plan.op = match->tool.substr(kPlanRoutePrefix.size());
  hit.plan.params = std::move(params).value();
  hit.key = match->key;
  hit.argument_context = std::move(match->argument_context);
  return hit;
}

void learn_plan_route(Router& router, uint64_t scope, std::string_view question, std::string_view op,
                      const boost::json::object& params, const RequestTexts& texts) {
  const LearnedRoutes& settings = router.config.routing.learned_routes;
  const std::string arguments = write_json(boost::json::value(params));
  // A value returned here is a refusal, so the plan is dropped before its texts are searched.
  if (check_learnable_arguments(arguments, settings.deny_arg_names, settings.max_arg_len)) return;
  const std::string tool = std::string(kPlanRoutePrefix) + std::string(op);
  // The runs are computed over the same serialised text that is stored, so the size given to the
  // bounds check below matches the route's arguments.
  std::optional<ContextRuns> runs = argument_context_runs(texts, question, router.route_memory.vocab(), arguments);
  // Runs past what a route keeps would be dropped at the next start and the
  // route then never served: such a plan is not learned, as a call is not.
  if (runs && !context_runs_within_bounds(*runs, arguments.size())) {
    log::info(kTargetRouter, "plan route not learned: its parameters copy too much of the request's texts",
              {{"op", op}});
    return;
  }
  std::optional<std::string> shape =
      router.route_memory.learn(scope, question, tool, arguments, std::nullopt, false, std::nullopt, {}, std::nullopt,
                                LearnContext{std::move(runs), {}});
  if (!shape) return;
  log::info(kTargetRouter, "learned plan route", {{"shape", *shape}, {"op", op}});
}

void record_plan_route_outcome(Router& router, uint64_t key, bool success, std::string_view failure) {
  std::optional<std::string> quarantined =
      router.route_memory.record_outcome(key, success, router.config.heal.quarantine_after_failures);
  // An empty result means this outcome quarantined nothing, so successes and earlier failures
  // queue no entry.
  if (!quarantined || !router.trace_store) return;
  router.trace_store->heal("quarantine", *quarantined, "plan route: " + std::string(failure));
}

}  // namespace zelph
