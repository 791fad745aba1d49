// The stages of route execution that answer from memory without a model
// call: the learned-route step and the response cache step. Neither fails.
// Run in the request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "router/response_cache.hpp"
#include "util/clock.hpp"

namespace zelph {

class Router;

// What the cache step found: the cached answer on a hit, and the question's
// embedding whenever the step computed one (hit or miss), so that the answer
// of this request can be stored with it.
struct CacheStepResult {
  std::optional<RouteResult> hit;
  std::optional<std::vector<float>> embedding;
  // The question's slot digest, read beside the embedding, for storing the
  // answer without scanning the question again.
  std::optional<Digest128> slots;
  // The request's cache key when the cache was consulted, for the steps
  // after it (coalescing, storing the answer).
  std::optional<CacheKey> key;
};

// Looks the request up in the response cache: by its exact key, then, for a
// single-turn request with a semantic cache, by the similarity of the
// question's embedding. Does nothing (and counts nothing) when the request is
// not cacheable, its cache mode is not "use", or the analysis asks to clarify
// or abstain; a consulted cache without a hit counts one miss. The arguments
// must outlive the call.
boost::asio::awaitable<CacheStepResult> try_cache(MonoTime deadline, Router& router, const RouteRequest& request,
                                                  const RouteExplanation& decision);

// The answer of a learned route for a question of a learned shape, or none:
// with learned routes on, a request in the tool-selection phase that forces
// no model and does not bypass the cache is looked up once without an
// embedding and, on a miss with a semantic cache, once more with the
// embedding of the question's shape (bounded by `deadline`). A match whose
// tool is a plan route ("plan:…") is passed over; one whose tool the request
// offers answers with a fresh "call_…" tool call of the
// filled arguments, served by "learned-route" with confidence 0.95; the call
// goes into the served-calls map and the route's answer template, if any, is
// parked under its id. The arguments must outlive the call.
boost::asio::awaitable<std::optional<RouteResult>> try_learned_route(MonoTime deadline, Router& router,
                                                                    const RouteRequest& request,
                                                                    const RouteExplanation& decision);

}  // namespace zelph
