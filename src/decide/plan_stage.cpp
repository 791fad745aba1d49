// The plan stage: a question in one of the planner's intents is answered by
// running one catalog operation on the executor. The plan comes from a
// learned plan route, the operation decision or the planner model (in that
// order, the first that yields one); the answer is rendered from the
// executor's rows or its own answer, never written by a model.
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "decide/operation_decision.hpp"
#include "decide/plan_routes.hpp"
#include "decide/stages.hpp"
#include "learn/dictionary_letters.hpp"
#include "learn/run_check.hpp"
#include "learn/trace_support.hpp"
#include "planner/executor_client.hpp"
#include "planner/plan_reply.hpp"
#include "planner/planner_prompt.hpp"
#include "planner/validate_plan.hpp"
#include "providers/provider.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "util/async.hpp"
#include "util/duration.hpp"
#include "util/ids.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"
#include "util/race.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

enum class PlanSource { PlanRoute, Decided, Planner };

// The longest the planner call is ever given, so a huge setting cannot
// overflow the timer that bounds it.
constexpr std::chrono::nanoseconds kPlannerBudgetCap = std::chrono::hours(24 * 365 * 10);

// The plan in hand and where it came from.
struct CurrentPlan {
  Plan plan;
  PlanSource source = PlanSource::Planner;
  uint64_t route_key = 0;  // PlanRoute only
  Usage usage;             // the planner call's; zero for the other sources
};

uint64_t plan_stage_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string plan_served_by(const CurrentPlan& current) {
  switch (current.source) {
    case PlanSource::PlanRoute: return "plan-route:" + current.plan.op;
    case PlanSource::Decided: return "decision:" + current.plan.op;
    case PlanSource::Planner: return "planner:" + current.plan.op;
  }
  return current.plan.op;
}

ModelRequest planner_request(const PlanCatalog& catalog, const std::string& question) {
  ModelRequest r;
  r.stable_system = build_planner_prompt(catalog.operations);
  r.messages.push_back(ChatMessage::user(question));
  r.max_tokens = 400;
  json::object format;
  format["type"] = "json_schema";
  json::object schema;
  schema["name"] = "plan";
  schema["schema"] = build_plan_schema(catalog.operations);
  schema["strict"] = true;
  format["json_schema"] = std::move(schema);
  r.response_format = json::value(std::move(format));
  return r;
}

// The planner model's plan, or none (every way of getting none is logged
// and counted as the stage asks). `start` is the stage's start instant.
asio::awaitable<std::optional<CurrentPlan>> ask_planner_model(Router& router, const RouteRequest& request,
                                                             const std::string& question, MonoTime deadline,
                                                             MonoTime start,
                                                             const std::optional<Decision>& decision_info) {
  const PlanCatalog& catalog = *router.plan_catalog;
  const PlannerConfig& planner = catalog.config;
  const ModelConfig* model = find_model(router.config, planner.model);
  if (model == nullptr) co_return std::nullopt;
  if (router.in_cooldown(model->name)) co_return std::nullopt;
  std::shared_ptr<Provider> provider = provider_of(router, *model);
  if (!provider) co_return std::nullopt;

  const Clock& clock = router.health().clock();
  const MonoTime now = clock.now();
  const std::chrono::nanoseconds left =
      deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                     : std::chrono::nanoseconds(0);
  const std::chrono::nanoseconds budget = std::min({duration_from_ms(planner.timeout_ms), left, kPlannerBudgetCap});

  const ModelRequest mreq = planner_request(catalog, question);
  asio::awaitable<ProviderResult<Completion>> call = provider->chat(*model, mreq);
  std::optional<ProviderResult<Completion>> outcome = co_await race_deadline(std::move(call), budget);
  const uint64_t latency = plan_stage_ms(clock.now() - start);
  if (!outcome) {
    log::warn(kTargetRouter, "planner call timed out; falling through", {{"model", model->name}});
    router.record_call(model->name, AttemptOutcome::Error, latency, 0.0, true);
    co_return std::nullopt;
  }
  ProviderResult<Completion>& result = *outcome;
  if (!result.ok()) {
    log::warn(kTargetRouter, "planner call failed; falling through",
              {{"model", model->name}, {"error", result.error().display()}});
    // The gateway's own shortage is not the planner model's failure.
    if (!result.error().local_shortage()) router.record_call(model->name, AttemptOutcome::Error, latency, 0.0, false);
    co_return std::nullopt;
  }
  const Completion& completion = result.value();
  Usage usage;
  usage.input_tokens = completion.input_tokens;
  usage.output_tokens = completion.output_tokens;
  usage.cost_usd = model->cost.usd(completion.input_tokens, completion.output_tokens);
  router.record_call(model->name, AttemptOutcome::Ok, latency, usage.cost_usd, false);

  std::optional<Plan> parsed = parse_plan_reply(completion.text);
  if (!parsed) co_return std::nullopt;
  // Before the UNSUPPORTED test, so the shadow row compares that answer too.
  if (decision_info) {
    router.record_shadow_trace(request, "plan", decision_info->label, decision_info->confidence, parsed->op,
                               decision_info->elapsed_us);
  }
  if (parsed->op == "UNSUPPORTED") {
    router.record_label_trace(request, "plan", "UNSUPPORTED");
    log::info(kTargetRouter, "planner: unsupported; falling through to the agent");
    co_return std::nullopt;
  }
  co_return CurrentPlan{std::move(*parsed), PlanSource::Planner, 0, usage};
}

RouteResult plan_stage_result(const CurrentPlan& current, const json::object& params, std::string answer,
                              const std::optional<Decision>& decision_info, uint64_t latency_ms,
                              const RouteExplanation& explanation) {
  RouteResult r;
  r.answer = std::move(answer);
  r.served_by = plan_served_by(current);
  std::string prefix;
  if (current.source == PlanSource::Decided && decision_info) {
    prefix = fmt::format("decided at {:.2f} in {} us; ", decision_info->confidence, decision_info->elapsed_us);
  }
  Attempt a;
  a.model = r.served_by;
  a.outcome = AttemptOutcome::Ok;
  a.detail = fmt::format("{}plan {} {} executed", prefix, current.plan.op, write_json(json::value(params)));
  a.latency_ms = latency_ms;
  a.usage = current.usage;
  r.attempts.push_back(std::move(a));
  r.usage = current.usage;
  r.confidence.score = 0.95;
  r.confidence.grounding = 1.0;
  r.decision = explanation;
  return r;
}

}  // namespace

asio::awaitable<std::optional<RouteResult>> run_plan_stage(MonoTime deadline, Router& router,
                                                           const RouteRequest& request,
                                                           const RouteExplanation& explanation) {
  if (!router.plan_stage_admits(request, explanation)) co_return std::nullopt;
  const PlanCatalog& catalog = *router.plan_catalog;
  const PlannerConfig& planner = catalog.config;
  const std::optional<DecisionConfig>& decisions = router.config.decisions;

  const std::string question(request_question(request));
  const uint64_t scope = request_scope(request);
  const bool learning = planner.learn && router.config.routing.learned_routes.enabled;
  const Clock& clock = router.health().clock();
  const MonoTime start = clock.now();

  std::optional<CurrentPlan> current;
  std::optional<Decision> decision_info;

  // The request's texts, read whole only when a plan is learned here (the
  // check of a route's runs reads only what they need).
  std::optional<RequestTexts> texts;
  if (learning) {
    std::optional<PlanRouteHit> hit = lookup_plan_route(router, scope, question);
    // Parameters the plan copied from its learner's texts are served only
    // where this request's texts write them too.
    if (hit && !hit->argument_context.empty()) {
      const RequestProfile profile = RequestProfile::of(request);
      if (!co_await await_request_writes(request, profile, hit->argument_context)) {
        router.route_memory.unserve(hit->key);
        hit.reset();
      }
    }
    if (hit) current = CurrentPlan{std::move(hit->plan), PlanSource::PlanRoute, hit->key, Usage{}};
  }

  if (!current && decisions && decisions->planner) {
    std::string asked = question;
    asio::awaitable<OperationDecision> deciding = decide_operation(router, std::move(asked), deadline);
    OperationDecision decided = co_await std::move(deciding);
    decision_info = decided.decision;
    if (decisions->mode == DecisionMode::Act) {
      switch (decided.outcome) {
        case OperationDecision::Outcome::Decided:
          current = CurrentPlan{std::move(decided.plan), PlanSource::Decided, 0, Usage{}};
          break;
        case OperationDecision::Outcome::Unsupported:
          log::info(kTargetRouter, "decision engine: no operation fits; skipping the planner call");
          co_return std::nullopt;
        case OperationDecision::Outcome::Fallback:
          log::info(kTargetRouter, "decision engine not confident; using the planner model", {{"why", decided.reason}});
          break;
      }
    }
  }

  if (!current) {
    // The planner call is a paid model call: a request whose own constraints
    // rule out every model (tags no model has, a cost cap none meets) gets
    // the refusal, not a call it excluded.
    if (explanation.candidates.empty()) co_return std::nullopt;
    current = co_await ask_planner_model(router, request, question, deadline, start, decision_info);
    if (!current) co_return std::nullopt;
  }

  // A refused or failed plan is never retried with another source.
  Result<json::object> validated = validate_plan(catalog, current->plan.op, current->plan.params);
  if (!validated.ok()) {
    const std::string why = validated.error().message();
    log::warn(kTargetRouter, "plan rejected by the catalog; falling through", {{"op", current->plan.op}, {"why", why}});
    if (current->source == PlanSource::PlanRoute) record_plan_route_outcome(router, current->route_key, false, why);
    co_return std::nullopt;
  }
  const json::object params = std::move(validated).value();

  const std::string trace_id = random_id();
  const ExecutorCall call{current->plan.op, &params, question, &request.user, &request.cache_key, trace_id};
  Result<ExecutorOutcome> executed =
      co_await call_executor(planner.executor, *router.http_client, clock, deadline, call);
  if (!executed.ok()) {
    const std::string why = executed.error().message();
    log::warn(kTargetRouter, "executor failed; falling through", {{"op", current->plan.op}, {"why", why}});
    if (current->source == PlanSource::PlanRoute) record_plan_route_outcome(router, current->route_key, false, why);
    co_return std::nullopt;
  }

  const PlanOperation* operation = find_operation(catalog.operations, current->plan.op);
  if (operation == nullptr) co_return std::nullopt;
  // Rendering walks the whole reply (tens of megabytes at most): off the
  // shard. The catalog lives as long as the Router, which the caller holds.
  auto render = [operation, params_value = json::value(params), outcome = std::move(executed).value()]() mutable {
    return render_plan_answer(*operation, params_value, std::move(outcome));
  };
  std::optional<std::string> answer = co_await run_blocking(render);
  if (!answer) co_return std::nullopt;

  switch (current->source) {
    case PlanSource::PlanRoute:
      record_plan_route_outcome(router, current->route_key, true);
      break;
    case PlanSource::Planner:
      router.record_label_trace(request, "plan", current->plan.op);
      break;
    case PlanSource::Decided:
      break;
  }
  if (learning && current->source != PlanSource::PlanRoute) {
    if (!texts) {
      // Only what the parameters write is looked for.
      DictionaryLetters wanted;
      add_json_letters(wanted, write_json(boost::json::value(params)));
      texts = co_await await_request_texts(request, &wanted);
    }
    learn_plan_route(router, scope, question, current->plan.op, params, *texts);
  }

  co_return plan_stage_result(*current, params, std::move(*answer), decision_info,
                              plan_stage_ms(clock.now() - start), explanation);
}

}  // namespace zelph
