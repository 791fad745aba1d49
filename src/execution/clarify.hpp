// The clarifying question: for an under-specified question the cheapest
// reachable model is asked for one short question back, which becomes the
// answer. Runs in the request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The instruction (190 characters) appended to the request's system text,
// after a blank line, or sent alone when the request has none.
extern const char* const kClarifyInstruction;

// A result marked as a clarification, or "could not produce a clarifying
// question: [...]" listing the attempts made, or the request builder's error.
// The arguments must outlive the call.
boost::asio::awaitable<Result<RouteResult>> ask_clarifying_question(Router& router, const RouteRequest& request,
                                                                   const RouteExplanation& decision);

}  // namespace zelph
