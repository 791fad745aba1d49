#include "execution/cache_step.hpp"

#include <string>

#include "router/analysis.hpp"
#include "router/cache_ops.hpp"
#include "router/router.hpp"

namespace zelph {

namespace asio = boost::asio;

asio::awaitable<CacheStepResult> try_cache(MonoTime deadline, Router& router, const RouteRequest& request,
                                           const RouteExplanation& decision) {
  CacheStepResult out;
  if (!router.is_cacheable(request)) co_return out;
  if (request.cache != CacheMode::Use || decision.clarify || decision.abstain) co_return out;
  const CacheKey key = router.cache_key(request);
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

asio::awaitable<std::optional<RouteResult>> try_learned_route(MonoTime, Router&, const RouteRequest&,
                                                             const RouteExplanation&) {
  co_return std::nullopt;
}

}  // namespace zelph
