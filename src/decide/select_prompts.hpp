// Prompt selection: applies the prompts a request names (or that automatic
// selection picks) to a copy of the request. Reads the Router only; any
// thread.
#pragma once

#include "router/route_request.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// A copy of `request` with the selected prompts applied, or the error
// "unknown prompt '{}'; known: {}" when it names a prompt that is not loaded.
// Changes no shared state.
//
// For now no prompt is ever applied: the copy is the request unchanged and
// no error is returned.
Result<RouteRequest> select_prompts(const Router& router, const RouteRequest& request);

}  // namespace zelph
