/*
 * Takes a request through the front stages and, when none of them answers, through coalescing, the
 * plan stage and the cascade. `route_request` wraps that chain with a skill label before and a
 * trace row after, while `run_route` gives the bare chain. State passes along in the `ChainFront`
 * held by the `run_stages` frame: its decision, deadline, cache key and embedding feed the later
 * steps. The closing steps run only for a successful answer of the plan stage or the cascade, and
 * the in-flight registration is released last.
 */
#include "execution/route.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "decide/stages.hpp"
#include "execution/answer_templates.hpp"
#include "execution/cache_step.hpp"
#include "execution/cascade.hpp"
#include "execution/coalesce.hpp"
#include "execution/large_answer.hpp"
#include "execution/learning.hpp"
#include "execution/model_call.hpp"
#include "native/select_prompts.hpp"
#include "execution/stage_chain.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "util/hash.hpp"
#include "util/json_debug.hpp"

namespace zelph {

namespace asio = boost::asio;

void record_decision_rows(Router& router, const RouteRequest& request, const RouteResult& answer) {
  const Config& config = router.config;
  const bool tool_result_last = !request.messages.empty() && request.messages.back().tool_call_id.has_value();
  // `find_model` keeps out answers whose `served_by` names no configured model. The confidence
  // bound is inclusive: 0.7 writes the row, 0.69 does not.
  if (!request.tools.empty() && !tool_result_last && answer.tool_calls.empty() &&
      find_model(config, answer.served_by) != nullptr && config.decisions && config.decisions->tools &&
      answer.confidence.score >= 0.7) {
    router.record_label_trace(request, "tool", "NO_TOOL");
  }
  const uint64_t question_key = stable_hash_str(request_question(request));
  std::optional<ShadowToolDecision> parked =
      router.shadow_tool_decisions.with([&](ShadowToolMap& map) { return map.take(question_key); });
  if (parked) {
    // Only the first call is compared with the parked label; further calls in the same answer are
    // ignored.
    const std::string acted = answer.tool_calls.empty() ? std::string("NO_TOOL") : answer.tool_calls.front().name;
    router.record_shadow_trace(request, "tool", parked->label, parked->confidence, acted, parked->elapsed_us);
  }
}

namespace {

// The chain over a request that the caller keeps alive until it completes.
asio::awaitable<Result<RouteResult>> run_stages(Router& router, const RouteRequest& original) {
  Result<ChainFront> started = co_await run_front_stages(router, original, std::nullopt, ChainRoad::Complete);
  if (!started.ok()) co_return std::move(started).error();
  ChainFront& front = started.value();
  // An answer from the front ends the route here, so no spend, decision row or cache store follows
  // in this function.
  if (front.ready) co_return std::move(*front.ready);
  // Refers either into `front.changed` or to the caller's request, so `front` must stay in place
  // until the last use.
  const RouteRequest& request = front.request(original);
  const RouteExplanation& decision = front.decision;
  const MonoTime deadline = front.deadline;
  CacheStepResult& cached = front.cached;

  // The leader's registration is released on every way out of this frame:
  // explicitly after the cache store, or when the route is abandoned.
  std::optional<InflightRegistration> registration;
  if (router.is_cacheable(request) && request.cache == CacheMode::Use) {
    // Coalescing goes by 64 bits of the keyed digest, random per process.
    if (!cached.key) cached.key = router.cache_key(request, decision);
    const uint64_t key = cached.key->key.lo;
    CoalesceOutcome outcome = co_await coalesce(router, key, deadline, request, decision);
    // A follower returns the shared answer without the closing steps, so the spend is not added a
    // second time here. If the outcome is neither alternative, the route goes on without a
    // registration.
    if (auto* reused = std::get_if<RouteResult>(&outcome)) co_return std::move(*reused);
    if (auto* lead = std::get_if<Lead>(&outcome)) registration.emplace(std::move(lead->registration));
  }

  Result<RouteResult> answer = Error("");
  if (auto planned = co_await run_plan_stage(deadline, router, request, decision)) {
    answer = std::move(*planned);
  } else if (decision.candidates.empty()) {
    answer = no_model_satisfies(router, decision);
  } else {
    answer = co_await run_cascade(router, request, decision, deadline);
  }

  if (answer.ok()) {
    const RouteResult& a = answer.value();
    co_await observe_route_answer(router, request, a);
    record_decision_rows(router, request, a);
    router.add_user_spend(request.user, a.usage.cost_usd);
    // Storing comes before the release below, so a request arriving after the release can already
    // look for the answer in the cache. The embedding is moved out, which makes this its last use.
    co_await store_answer_in_cache(router, request, a, std::move(cached.embedding), cached.key, cached.slots);
  }
  // Reached for a failed answer too, so an error does not keep the key registered.
  if (registration) release_inflight(router, registration->key(), *registration);
  co_return answer;
}

}  // namespace

asio::awaitable<Result<RouteResult>> run_route(std::shared_ptr<Router> router, RouteRequest request) {
  // `run_stages` takes references; this coroutine's own parameters keep the router and the request
  // alive until it completes.
  co_return co_await run_stages(*router, request);
}

asio::awaitable<Result<RouteResult>> route_request(std::shared_ptr<Router> router, RouteRequest request) {
  router->record_skill_label(request);
  const Clock& clock = router->health().clock();
  const MonoTime start = clock.now();
  Result<RouteResult> result = co_await run_stages(*router, request);
  // Covers the whole chain, including any wait on another request's answer.
  const uint64_t latency = whole_ms(clock.now() - start);
  if (result.ok()) {
    router->record_served_trace("complete", request, &result.value(), std::nullopt, latency);
  } else {
    router->record_served_trace("complete", request, nullptr, result.error().message(), latency);
  }
  co_return result;
}

}  // namespace zelph
