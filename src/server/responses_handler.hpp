// POST /v1/responses: the body rewritten into a chat request and converted,
// charged to its user's budget and routed, answered as one "response"
// object or as the Responses event stream. Runs as a coroutine on the
// connection's strand; holds no lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/http.hpp"

namespace zelph {

class Router;

// The handler. Body rejections are JSON error bodies with their status; then
// 400 for a refused conversion, 429 with "retry-after" for a user over
// budget. A request that is not streamed, or a streamed one without tools
// whose analysis asks to clarify, is routed whole (route_request): failures
// get 422 "routing_error" ("no model satisfies", "unknown prompt") or 502
// "upstream_error"; the clarifying question of a streamed request is sent as
// events of its text and token counts only (no tool calls). Every other
// streamed request takes route_stream, whose failure to start is a 502
// of the same type as on the whole road (route_failure_response). The
// response id ("resp_" + 32 hex digits) comes from the
// operating system's random source; should that fail, the exception ends
// the request.
boost::asio::awaitable<HttpResponse> create_response(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
