// The response cache as route execution uses it: embedding a question with
// the cache's embedding model and turning a hit into a route's answer. The
// Router's cache policy members (is_cacheable, cache_key, cache_store) are
// defined beside them. Callable from any request coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_explanation.hpp"
#include "api/route_result.hpp"
#include "router/response_cache.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"

namespace zelph {

class Router;

// The embedding of `text` (white space trimmed at both ends) by the model
// named in `cache.semantic.embedding_model`, within min(time left before
// `deadline`, the model's time-out, 2 s). None, silently, without a semantic
// cache, when the model or its provider is missing, when the model is cooling
// down, or with less than 200 ms left. None with a warning when the call fails
// (Retryable and Transport failures also cool the model down) or times out.
// A success is recorded in the model's statistics. `router` and `text` must
// outlive the call.
boost::asio::awaitable<std::optional<std::vector<float>>> embed_for_cache(Router& router, const std::string& text,
                                                                         MonoTime deadline);

// The digest, under this process's random keys, of what a semantic hit must
// share with the question it answers (`compared_values` over `scan_slots`
// with the route memory's vocabulary): the slot values, dates, weekday and
// relative-day names, numbers written in words and e-mail addresses of
// `question`, each kind in the order its values stand. Digest128{} for a
// question without any. Two questions share a semantic entry only with
// equal digests, however close their embeddings. Costs one slot scan and a
// few linear passes over the question.
Digest128 question_slots_digest(const Router& router, std::string_view question);

// The answer of a cache hit: the stored answer with cost 0 (token counts
// kept), no attempts, the hit's cache information and a copy of `decision`.
RouteResult cache_hit_result(const CacheHit& hit, const RouteExplanation& decision);

}  // namespace zelph
