// POST /v1/chat/completions: the body read into a ChatRequest, converted,
// charged to its user's budget and routed, answered as one
// "chat.completion" object or as chunk events, with the gateway's
// extension object "zelphgw" beside the answer. Also the mapping of a
// failed route to its error answer. Runs as a coroutine on the
// connection's strand; holds no lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/route_result.hpp"
#include "server/http.hpp"
#include "util/error.hpp"

namespace zelph {

class JsonTextWriter;

class Router;
struct StreamedRoute;

// Which answer a failed route gets.
enum class RouteFailureRoad {
  Complete,        // 422 "routing_error" for "no model satisfies" / "unknown prompt", else 502 "upstream_error"
  FinishedEvents,  // 502, typed as on the complete road
  Stream,          // 502, typed as on the complete road: the stream could not start
};

// The JSON error answer of a route that failed with `message` (its
// outermost message) on `road`. The type is the same on every road:
// "routing_error" for a failure of the routing ("no model satisfies",
// "unknown prompt", which also say "x-should-retry: false"; a stream's
// abstention), else "upstream_error".
HttpResponse route_failure_response(RouteFailureRoad road, std::string_view message);
// The same for the route's error, whose class, when it has one, decides on
// every road: the upstream refused the request itself, 400
// "invalid_request_error" with the upstream's message; the upstreams refused
// the gateway's credentials (or it had no key to send), 502
// "upstream_error"; both with
// "x-should-retry: false". The upstream asked to slow down, 429
// "rate_limit_error" with "retry-after" only when an upstream named the wait;
// only cooling models were left, 503 "routing_error" with "retry-after".
HttpResponse route_failure_response(RouteFailureRoad road, const Error& error);

// The extension objects, keys in the order the client sees them.
// Complete answer: model (served-by label), abstained, clarification,
// confidence, cost_usd (null when not finite), cache, decision, attempts.
boost::json::object complete_extension(const RouteResult& result);
// Its text written straight into `w`: the same bytes as the value.
void write_complete_extension(JsonTextWriter& w, const RouteResult& result);
// The members that end both complete answers: "usage" with the tokens under
// `input_key` and `output_key` and their total, then "zelphgw".
void write_usage_and_extension(JsonTextWriter& w, const RouteResult& result, std::string_view input_key,
                               std::string_view output_key);
// A streamed request answered from a finished result: model, decision,
// attempts, cost_usd.
boost::json::object finished_events_extension(const RouteResult& result);
// A live stream: model, decision, attempts, cache.
boost::json::object stream_extension(const StreamedRoute& route);

// The "chat.completion" object of a complete answer: id, object, created,
// model ("zelphgw" when the result names no upstream model), one choice
// (message with content, the upstream's refusal text or null and tool calls;
// the upstream's logprobs or null;
// finish_reason "tool_calls" or "stop"), usage, "zelphgw".
boost::json::object chat_completion_object(std::string_view id, uint64_t created, const RouteResult& result);
// Its text, written straight from the result without building the values:
// the same bytes as write_json(chat_completion_object(...)).
std::string chat_completion_text(std::string_view id, uint64_t created, const RouteResult& result);

// The handler. Body rejections are JSON error bodies with their status; then
// 400 for a refused conversion, 429 with "retry-after" for a user over
// budget; then one of three roads: not streamed → route_request and the
// completion object; streamed with tools, or streamed without tools whose
// own analysis does not ask to clarify → route_stream and the live events;
// streamed without tools whose analysis asks to clarify → route_request and
// the finished result as events. A route failure is answered by
// route_failure_response for its road. The completion id comes from the
// operating system's random source; should that fail, the exception ends
// the request.
boost::asio::awaitable<HttpResponse> chat_completions(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
