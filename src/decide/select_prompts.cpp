/*
 * Passes the request through as a successful copy, leaving the Router unread.
 */
#include "decide/select_prompts.hpp"

namespace zelph {

Result<RouteRequest> select_prompts(const Router& /*router*/, const RouteRequest& request) { return request; }

}  // namespace zelph
