// The door into route execution for complete (non-streamed) answers: the
// stages in their fixed order, the closing steps after a model answer, and
// the trace row of every routed request. Each call runs in the coroutine
// that serves its request; a caller that stops waiting (cancels) abandons the
// route, which then releases what it holds and records nothing more.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The abstention text of a request whose retrieval is too weak to answer.
inline constexpr const char* kAbstainAnswer = "I don't have enough relevant information to answer that.";

// The training rows written after an answer of the plan stage or the
// cascade: the NO_TOOL label (tools offered, not a tool-result turn, a
// configured model answered in text with confidence at least 0.7,
// `decisions.tools` on) and the shadow comparison of the tool choice for the
// request's question, whose parked decision is taken out in every case.
void record_decision_rows(Router& router, const RouteRequest& request, const RouteResult& answer);

// Records the request's skill label, runs the route, and records its trace
// row (surface "complete") with the result or the error's message and the
// route's latency. Errors pass through unchanged.
boost::asio::awaitable<Result<RouteResult>> route_request(std::shared_ptr<Router> router, RouteRequest request);

// The stage chain alone: prompt selection, analysis, abstention, the
// no-candidate error, the clarifying question, the tool results of the last
// turn, rule and template answers, the learned route, the tool choice, the
// response cache, in-flight coalescing, the plan stage and the cascade, then
// the closing steps (label rows, spend, cache store, in-flight release).
boost::asio::awaitable<Result<RouteResult>> run_route(std::shared_ptr<Router> router, RouteRequest request);

}  // namespace zelph
