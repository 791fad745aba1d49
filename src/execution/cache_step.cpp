#include "execution/cache_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include "execution/answer_templates.hpp"
#include "learn/route_memory.hpp"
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
  out.key = router.cache_key(request);
  const CacheKey& key = *out.key;
  if (auto hit = router.response_cache.lookup_exact(key)) {
    out.hit = cache_hit_result(*hit, decision);
    co_return out;
  }
  if (count_non_system_messages(request) == 1 && router.config.cache.semantic) {
    const std::string question(request_question(request));
    out.embedding = co_await embed_for_cache(router, question, deadline);
    if (out.embedding) {
      if (auto hit = router.response_cache.lookup_semantic(*out.embedding, key)) {
        out.hit = cache_hit_result(*hit, decision);
        co_return out;
      }
    }
  }
  router.response_cache.record_miss();
  co_return out;
}

namespace {

// Served calls are pruned only above this many entries, of an hour or more.
// A full table of younger calls would otherwise be scanned on every served
// route: above the bound, one insert in served_calls_prune_step scans it.
constexpr size_t kServedCallsPruneAbove = 100000;
constexpr size_t kServedCallsPruneEvery = 1024;
constexpr std::chrono::seconds kServedCallMaxAge{3600};

// Most served calls held for their results: a client that never sends the
// results back (or sends a flood of questions) cannot grow the table past
// this; beyond it the oldest calls are forgotten first.
constexpr size_t kServedCallsMax = 500000;

// Inserts between two scans of a table of `n` served calls: at least
// kServedCallsPruneEvery, and an eighth of the table once that is more, so a
// table that keeps growing with young calls costs each insert a bounded
// share of a scan (at most sixteen entries) however large it gets.
size_t served_calls_prune_step(size_t n) { return std::max(kServedCallsPruneEvery, std::bit_floor(n) / 8); }

// Forgets the oldest served calls until `keep` are left. Linear in the
// table; called only at a scan.
void drop_oldest_served_calls(StringMap<ServedRouteCall>& served, size_t keep) {
  if (served.size() <= keep) return;
  size_t to_drop = served.size() - keep;
  std::vector<MonoTime> times;
  times.reserve(served.size());
  for (const auto& [id, call] : served) times.push_back(call.served_at);
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(to_drop - 1), times.end());
  const MonoTime cut = times[to_drop - 1];
  // Older than the cut first, then as many of the calls served at the cut as
  // are still over.
  for (bool at_cut : {false, true}) {
    for (auto it = served.begin(); it != served.end() && to_drop > 0;) {
      const bool drop = at_cut ? it->second.served_at == cut : it->second.served_at < cut;
      if (drop) {
        it = served.erase(it);
        --to_drop;
      } else {
        ++it;
      }
    }
  }
}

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
  const std::string question(request_question(request));

  // One look-up per question when it matches exactly, so a served question
  // counts one hit.
  std::optional<RouteMatch> match = router.route_memory.match_request(scope, question);
  if (!match) {
    if (!router.config.cache.semantic) co_return std::nullopt;
    const std::string shape = shape_of(question, scan_slots(question, router.route_memory.vocab()));
    std::optional<std::vector<float>> embedding = co_await embed_for_cache(router, shape, deadline);
    if (embedding && !vector_is_finite(*embedding)) embedding.reset();
    match = router.route_memory.match_request(scope, question, embedding ? &*embedding : nullptr);
  }
  if (!match) co_return std::nullopt;
  const bool offered = std::any_of(request.tools.begin(), request.tools.end(),
                                   [&](const ToolSpec& t) { return t.name == match->tool; });
  if (!offered) co_return std::nullopt;

  ToolCall call{prefixed_id("call_"), match->tool, match->arguments};
  const MonoTime now = router.health().clock().now();
  router.served_route_calls.with([&](StringMap<ServedRouteCall>& served) {
    if (served.size() > kServedCallsPruneAbove && served.size() % served_calls_prune_step(served.size()) == 0) {
      std::erase_if(served, [&](const auto& kv) {
        return kv.second.served_at <= now && now - kv.second.served_at >= kServedCallMaxAge;
      });
      drop_oldest_served_calls(served, kServedCallsMax);
    }
    served.insert_or_assign(call.id, ServedRouteCall{match->key, now});
  });
  if (match->answer_template) {
    auto parsed = parse_json(call.arguments);
    PendingTemplate entry{*match->answer_template, parsed.ok() ? std::move(parsed).value() : boost::json::value(),
                          now, match->needs_analysis};
    router.pending_templates.with([&](ParkedMap<PendingTemplate>& map) {
      insert_pending_template(map, call.id, std::move(entry), router.config.routing.speculative_answer.ttl_secs);
    });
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
