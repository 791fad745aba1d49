/*
 * Decides whether an answer may be cached and under which key, builds a route result from a hit,
 * and fetches the embedding for semantic lookups. Storing first tests the request, then the
 * answer, and only then builds the key. That key depends on the routing decision, because requests
 * the plan stage admits are kept apart by user. Embedding shares the router's cooldowns and
 * statistics, and a time-out or provider error there yields no vector, so the caller can go on
 * without one.
 */
#include "router/cache_ops.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "learn/question_data.hpp"
#include "learn/shapes.hpp"
#include "providers/provider.hpp"
#include "router/analysis.hpp"
#include "router/cache_key.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/race.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// Tested against the time left before the deadline only; a model whose own time-out is shorter
// than this is still called.
constexpr auto kMinEmbedBudget = std::chrono::milliseconds(200);
constexpr auto kMaxEmbedTime = std::chrono::seconds(2);


}  // namespace

bool Router::is_cacheable(const RouteRequest& request) const {
  if (!config.cache.enabled || request.cache == CacheMode::Bypass) return false;
  // A cache key is demanded only where the context is left out of the cache identity. Under
  // ExactContext the chunk texts already keep different data apart. An empty key counts as none.
  if (!config.cache.require_cache_key || config.cache.scope == CacheScope::ExactContext) return true;
  if (request.cache_key && !request.cache_key->empty()) return true;
  log::warn(kTargetRouter,
            "cache skipped: scope is question_only and the request has no cache_key (tenant / scope / data version)");
  return false;
}

// cache_key turns a true result into a scope that holds the user, so changing a test here also
// changes which users share cached answers.
bool Router::plan_stage_admits(const RouteRequest& request, const RouteExplanation& decision) const {
  if (!plan_catalog) return false;
  const PlannerConfig& planner = plan_catalog->config;
  if (!request.tools.empty()) return false;
  if (request.model) return false;
  if (decision.clarify) return false;
  if (decision.abstain) return false;
  // Exactly one is required, so a request with none is refused just like one with two.
  if (!planner.multi_turn && count_non_system_messages(request) != 1) return false;
  const Intent intent = decision.signals.intent;
  return std::find(planner.intents.begin(), planner.intents.end(), intent) != planner.intents.end();
}

// Lookup and store must be given decisions that agree on plan-stage admission; otherwise the
// answer is stored under a scope the lookup does not search.
CacheKey Router::cache_key(const RouteRequest& request, const RouteExplanation& decision) const {
  const CacheUser user = plan_stage_admits(request, decision) ? CacheUser::Own : CacheUser::Shared;
  return build_cache_key(request, config.cache.scope, user);
}

Digest128 question_slots_digest(const Router& router, std::string_view question) {
  const ComparedValues values = compared_values(question, scan_slots(question, router.route_memory.vocab()));
  if (values.empty()) return Digest128{};
  // Every list and value length-prefixed, so that no two sets of lists feed
  // the same bytes.
  SipHasher h = keyed_digest_hasher();
  // For example, {"ab", "c"} feeds 2, 2, ab, 1, c while {"a", "bc"} feeds 2, 1, a, 2, bc. An empty
  // list still writes its zero count, so moving a value from dates to days changes the digest.
  auto texts = [&h](const std::vector<std::string>& list) {
    h.write_u64(list.size());
    for (const std::string& value : list) {
      h.write_u64(value.size());
      h.write(value.data(), value.size());
    }
  };
  texts(values.slots);
  texts(values.dates);
  texts(values.days);
  h.write_u64(values.numbers.size());
  for (const uint64_t n : values.numbers) h.write_u64(n);
  texts(values.emails);
  return h.finish128();
}

void Router::cache_store(const RouteRequest& request, const RouteResult& route,
                         std::optional<std::vector<float>> vector, const std::optional<CacheKey>& known_key,
                         std::optional<Digest128> known_slots) {
  if (!is_cacheable(request)) return;
  // A result that came from the cache carries its hit information and is not stored again.
  if (route.cache) return;
  if (route.clarification || route.abstained) return;
  if (route.confidence.hedged) return;
  // A NaN score fails the comparison, so it never qualifies.
  if (route.tool_calls.empty() && !(route.confidence.score >= config.cache.min_confidence)) return;
  const CacheKey key = known_key ? *known_key : cache_key(request, route.decision);
  // The scope and the slot digest hold no earlier user or assistant turns, so a follow-up such as
  // "and in May?" could match one from another conversation. Without its vector the answer is
  // still stored under the exact key.
  if (count_non_system_messages(request) != 1) vector.reset();
  // The cache step reads the same question with the same (fixed) vocabulary,
  // and hands its digest on when it has one.
  Digest128 slots{};
  // The slot scan is spent only on entries that keep their vector.
  if (vector) slots = known_slots ? *known_slots : question_slots_digest(*this, request_question(request));
  response_cache.insert(key,
                        CachedAnswer{route.answer, route.tool_calls, route.served_by, route.model, route.confidence,
                                     route.usage},
                        std::move(vector), slots);
}

RouteResult cache_hit_result(const CacheHit& hit, const RouteExplanation& decision) {
  RouteResult out;
  const CachedAnswer& a = *hit.answer;
  // Shared, not copied: a cached answer can be tens of megabytes.
  out.answer = SharedText::share(std::shared_ptr<const std::string>(hit.answer, &a.answer));
  out.tool_calls = a.tool_calls;
  out.served_by = a.served_by;
  out.model = a.model;
  out.usage = a.usage;
  out.usage.cost_usd = 0.0;
  out.confidence = a.confidence;
  out.cache = hit.info;
  // The decision is the current request's, while model, provider and confidence come from the
  // request that filled the entry.
  out.decision = decision;
  return out;
}

asio::awaitable<std::optional<std::vector<float>>> embed_for_cache(Router& router, const std::string& text,
                                                                  MonoTime deadline) {
  const Config& config = router.config;
  if (!config.cache.semantic) co_return std::nullopt;
  const ModelConfig* model = find_model(config, config.cache.semantic->embedding_model);
  if (model == nullptr) co_return std::nullopt;
  if (router.in_cooldown(model->name)) co_return std::nullopt;
  std::shared_ptr<Provider> provider = provider_of(router, *model);
  if (!provider) co_return std::nullopt;

  const Clock& clock = router.health().clock();
  const std::chrono::nanoseconds remaining = time_left(deadline, clock.now());
  if (remaining < kMinEmbedBudget) co_return std::nullopt;
  const uint64_t model_secs = model->call_timeout_secs(config.routing.default_timeout_secs);
  // With 5 s left and a model time-out of 30 s the budget is 2 s; with 700 ms left it is 700 ms.
  const std::chrono::nanoseconds budget =
      std::min<std::chrono::nanoseconds>({remaining, kMaxEmbedTime, duration_from_secs(model_secs)});

  // A named local stays in the coroutine frame while the embedding call is suspended, so the text
  // outlasts the wait.
  const std::string trimmed(trim_white_space(text));
  const MonoTime started = clock.now();
  std::optional<ProviderResult<std::vector<float>>> outcome =
      co_await race_deadline(provider->embed(*model, trimmed), budget);
  // An empty outer value means the time ran out; a provider error arrives as a result inside it. A
  // time-out starts no cooldown here.
  if (!outcome) {
    log::warn(kTargetRouter, "embedding timed out; semantic cache skipped", {{"model", model->name}});
    co_return std::nullopt;
  }
  ProviderResult<std::vector<float>>& result = *outcome;
  if (!result.ok()) {
    const ProviderError& err = result.error();
    log::warn(kTargetRouter, "embedding failed; semantic cache skipped",
              {{"model", model->name}, {"error", err.display()}});
    // The gateway's own shortage is not the embedding model's failure.
    if (!err.local_shortage() &&
        (err.kind() == ProviderError::Kind::Retryable || err.kind() == ProviderError::Kind::Transport)) {
      // Until the cooldown ends, further calls for this model return at the in_cooldown test
      // without reaching the provider.
      router.start_cooldown(model->name);
    }
    co_return std::nullopt;
  }
  const auto elapsed = clock.now() - started;
  // A clock difference of zero or less becomes 0, since a negative count cast to unsigned would
  // turn into a huge duration.
  const uint64_t elapsed_ms =
      elapsed.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                          : 0;
  router.record_call(model->name, AttemptOutcome::Ok, elapsed_ms, 0.0, false);
  co_return std::move(result).value();
}

}  // namespace zelph
