// The provider-neutral request of one model call, built from the request
// being routed, the Router's configuration and prompts, the model's output
// limit and the request's intent. Pure: no side effects, no locks; any
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "api/chat_message.hpp"
#include "api/intent.hpp"
#include "api/route_request.hpp"
#include "config/routing.hpp"
#include "providers/model_request.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The answer-plan tool offered to models when speculative answers are on.
ToolSpec answer_plan_tool(const SpeculativeAnswer& settings);

// The model request of one call, or "unknown prompt '{}'; known: [...]" when
// the request (or the default prompt) names a prompt that is not loaded.
Result<ModelRequest> build_model_request(const Router& router, const RouteRequest& request, uint32_t max_output,
                                         Intent intent);

// The same, built where the one estimate places it (util/work_estimate.hpp):
// the build copies the request's texts, as many bytes as the body it
// becomes, so it is placed as that body's writing.
boost::asio::awaitable<Result<ModelRequest>> build_model_request_placed(const Router& router,
                                                                       const RouteRequest& request,
                                                                       uint32_t max_output, Intent intent);

}  // namespace zelph
