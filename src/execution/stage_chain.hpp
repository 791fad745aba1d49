// The front of route execution that the complete and the streamed road
// share: prompt selection, analysis, abstention, the clarifying question, the
// tool results of the last turn, and the stages that answer without a model
// (rule tool call, rule and pending templates, learned route, tool choice,
// response cache). Runs in the coroutine that serves the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "execution/cache_step.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The road a request takes after the front stages, which decides what an
// abstention and a clarifying question become.
enum class ChainRoad {
  // Abstention answers with the abstention text; a request the analysis
  // would clarify is answered with a clarifying question.
  Complete,
  // Abstention fails the route with "policy abstained: weak retrieval"; the
  // caller has sent a request to clarify down the complete road already, so
  // the analysis's clarify flag asks nothing here.
  Stream,
};

// Where the front stages left a request.
struct ChainFront {
  // The request as prompt selection changed it, when it changed anything;
  // `request(original)` is the one every later stage takes.
  std::optional<RouteRequest> changed;
  RouteExplanation decision;
  // The request's deadline, taken before the first stage that may wait.
  MonoTime deadline{};
  // An answer found by a front stage (abstention, clarifying question, rule,
  // template, learned route, tool choice, cache hit): the route ends with it.
  std::optional<RouteResult> ready;
  // What the cache step found besides a hit: the key and the embedding for
  // coalescing and for storing the answer. Empty when a stage before the
  // cache answered.
  CacheStepResult cached;

  const RouteRequest& request(const RouteRequest& original) const { return changed ? *changed : original; }
};

// Runs the front stages over `original`, which the caller keeps alive until
// the call completes. `analysed`, when given, stands for the analysis unless
// prompt selection changes the request. Fails with prompt selection's error,
// or, on the complete road, when a request to clarify has no candidate model
// (the no-candidate error); on the stream road an abstention fails as
// `ChainRoad::Stream` says.
boost::asio::awaitable<Result<ChainFront>> run_front_stages(Router& router, const RouteRequest& original,
                                                            std::optional<RouteExplanation> analysed, ChainRoad road);

}  // namespace zelph
