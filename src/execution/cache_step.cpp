#include "execution/cache_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "decide/plan_routes.hpp"
#include "execution/answer_templates.hpp"
#include "execution/large_answer.hpp"
#include "execution/learning.hpp"
#include "learn/question_data.hpp"
#include "learn/route_memory.hpp"
#include "learn/run_check.hpp"
#include "learn/shapes.hpp"
#include "learn/trace_support.hpp"
#include "router/analysis.hpp"
#include "router/cache_ops.hpp"
#include "router/router.hpp"
#include "util/ids.hpp"
#include "util/json_record.hpp"

namespace zelph {

namespace asio = boost::asio;

asio::awaitable<CacheStepResult> try_cache(MonoTime deadline, Router& router, const RouteRequest& request,
                                           const RouteExplanation& decision) {
  CacheStepResult out;
  if (!router.is_cacheable(request)) co_return out;
  if (request.cache != CacheMode::Use || decision.clarify || decision.abstain) co_return out;
  out.key = router.cache_key(request, decision);
  const CacheKey& key = *out.key;
  if (auto hit = router.response_cache.lookup_exact(key)) {
    out.hit = co_await answer_from_cache(*hit, decision);
    co_return out;
  }
  if (count_non_system_messages(request) == 1 && router.config.cache.semantic) {
    const std::string question(request_question(request));
    out.embedding = co_await embed_for_cache(router, question, deadline);
    if (out.embedding) {
      // Close embeddings tell other dates, codes and names apart poorly: only
      // a question about the same values may take another's answer.
      out.slots = question_slots_digest(router, question);
      if (auto hit = router.response_cache.lookup_semantic(*out.embedding, key, *out.slots)) {
        out.hit = co_await answer_from_cache(*hit, decision);
        co_return out;
      }
    }
  }
  router.response_cache.record_miss();
  co_return out;
}

namespace {

// Served calls are pruned only above this many entries, of an hour or more,
// oldest first.
constexpr size_t kServedCallsPruneAbove = 100000;
constexpr std::chrono::seconds kServedCallMaxAge{3600};
// Most served calls held for their results; beyond it the oldest calls are
// forgotten first.
constexpr size_t kServedCallsMax = kMaxCallsAwaitingResults;

std::string learned_route_detail(const RouteMatch& match) {
  std::string detail = "learned route (shape \"" + match.shape + "\"";
  if (match.similarity) detail += fmt::format(", similarity {:.3f}", *match.similarity);
  detail += ")";
  return detail;
}

}  // namespace

asio::awaitable<std::optional<RouteResult>> try_learned_route(MonoTime deadline, Router& router,
                                                             const RouteRequest& request,
                                                             const RouteExplanation& decision) {
  const LearnedRoutes& lr = router.config.routing.learned_routes;
  if (!lr.enabled || decision.signals.phase != Phase::ToolSelect || request.model ||
      request.cache == CacheMode::Bypass) {
    co_return std::nullopt;
  }
  const uint64_t scope = request_scope(request);
  // The question, the texts by kind and their sizes, read once for every
  // step below.
  const RequestProfile profile = RequestProfile::of(request);
  const std::string_view question = profile.question_text();
  // The look-up and the shape read the question word by word (its slots):
  // a long one is read on the blocking pool, decided from a prefix.
  WorkCounts question_work = count_text(question, true, kTextUnitsOnThread);
  question_work.texts = 1;
  const bool look_up_on_pool = runs_on_pool(WorkStep::ReadTexts, question_work);

  // One look-up per question when it matches exactly, so a served question
  // counts one hit.
  const LearnedRouteMemory::DeclaredOf declared_of = [&](std::string_view tool, const boost::json::value& args) {
    auto offered = std::find_if(request.tools.begin(), request.tools.end(),
                                [&](const ToolSpec& t) { return t.name == tool; });
    return offered == request.tools.end() ? std::vector<std::string>{}
                                          : declared_constant_arguments(offered->parameters, args);
  };
  bool declined = false;
  // Templates are served by the identity of the requester.
  const TurnIdentity identity = co_await await_request_identity(router, request, profile);
  auto look_up = [&] {
    return router.route_memory.match_request(scope, question, nullptr, &declared_of, &declined, &identity);
  };
  std::optional<RouteMatch> match = co_await run_placed(look_up_on_pool, look_up);
  // A route of this very shape that may not be served here would be found
  // first again: no embedding is asked for.
  if (!match && !declined) {
    if (!router.config.cache.semantic) co_return std::nullopt;
    auto shape_it = [&] { return shape_of(question, scan_slots(question, router.route_memory.vocab())); };
    const std::string shape = co_await run_placed(look_up_on_pool, shape_it);
    std::optional<std::vector<float>> embedding = co_await embed_for_cache(router, shape, deadline);
    if (embedding && !vector_is_finite(*embedding)) embedding.reset();
    auto look_up_near = [&] {
      return router.route_memory.match_request(scope, question, embedding ? &*embedding : nullptr, &declared_of,
                                               nullptr, &identity);
    };
    match = co_await run_placed(look_up_on_pool, look_up_near);
  }
  // A plan route belongs to the plan stage; it is never a client's tool call.
  if (!match || match->tool.starts_with(kPlanRoutePrefix)) co_return std::nullopt;
  const bool offered = std::any_of(request.tools.begin(), request.tools.end(),
                                   [&](const ToolSpec& t) { return t.name == match->tool; });
  if (!offered) co_return std::nullopt;
  // A constant the route copied from its learner's texts outside the
  // question is replayed only to a request whose texts of the same kind
  // write it; any other goes on as if the route were not held.
  if (!match->argument_context.empty()) {
    if (!co_await await_request_writes(request, profile, match->argument_context)) {
      router.route_memory.unserve(match->key);
      co_return std::nullopt;
    }
  }

  ToolCall call{prefixed_id("call_"), match->tool, match->arguments};
  const MonoTime now = router.health().clock().now();
  const Digest128 owner = parked_owner(request);
  router.served_route_calls.with([&](ServedCallTable& served) {
    served.insert(call.id, ServedRouteCall{match->key, now, owner}, kServedCallsPruneAbove, kServedCallMaxAge,
                  kServedCallsMax);
  });
  if (match->answer_template) {
    PendingTemplate entry{*match->answer_template,
                          call.arguments,
                          now,
                          match->needs_analysis,
                          owner,
                          std::move(match->template_context),
                          std::move(match->more_templates),
                          PendingTemplate::LearnedFrom{match->key, identity, std::move(match->held_texts)}};
    router.pending_templates.with([&](ParkedMap<PendingTemplate>& map) {
      insert_pending_template(map, call.id, std::move(entry), router.config.routing.speculative_answer.ttl_secs);
    });
  } else if (match->template_waits && router.config.routing.speculative_answer.enabled) {
    // Without a template the model answers the result: that answer is one
    // more turn for the templates waiting, as a second plan would be.
    park_route_observation(router, request, call.id, match->key, call.arguments, identity, question,
                           std::move(match->held_texts));
  }

  RouteResult result;
  result.tool_calls.push_back(std::move(call));
  result.served_by = "learned-route";
  result.attempts.push_back(Attempt{"learned-route", AttemptOutcome::Ok, learned_route_detail(*match), 0, Usage{}});
  result.confidence.score = 0.95;
  result.confidence.grounding = 1.0;
  result.decision = decision;
  co_return result;
}

}  // namespace zelph
