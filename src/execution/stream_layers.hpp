// The layers a streamed answer passes through on its way to the client, each
// itself a stream of events: the canned stream of a ready answer; the time-out
// layer that bounds a model stream and counts it; the filter that hides the
// answer-plan call and starts learning; the cache-filling stream that stores the
// finished answer. Each is read by one coroutine at a time; dropping the
// outermost layer drops them all, which abandons the upstream transfer and
// frees the model's slot at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "execution/stream_types.hpp"

namespace zelph {

class Router;

// The most text and tool-call arguments one streamed model answer may carry,
// counted together; past it the time-out layer ends the answer with Malformed
// "streamed answer larger than {} bytes". Every layer above it, and the
// client's event stream, keeps at most this much of an answer.
inline constexpr size_t kMaxStreamedAnswer = kHttpMaxBody;

// The error item of a model stream whose time-out passed: Retryable "stream
// exceeded model timeout".
ProviderError stream_timeout_error();

// The events of a ready answer: its text (when not empty), each tool call's
// start and whole arguments (indices from 0), then Done with the answer's
// token counts and ToolUse or EndTurn. The answer's text is moved, not
// copied: a large one would take the shard for the copy.
std::unique_ptr<ProviderStream> canned_stream(RouteResult answer);

// A ready answer as a streamed route: metadata from the answer, canned events.
StreamedRoute canned_route(RouteResult answer);

// Appends the winner's attempt ("streaming, ttft_ms={}") to `attempts` and
// wraps the opened stream in the time-out layer and, when speculative answers
// or learned routes are on, the answer-plan filter, which also hands the
// answer's text (kept up to kMaxTemplateBytes) to observe_route_answer
// before its Done, where route_answer_awaited held as the stream opened.
// The time-out layer's deadline (now plus the attempt time-out) is the
// events' `deadline()`; at it, or past kMaxStreamedAnswer bytes, the layer
// yields its error item, frees the model's slot and the upstream transfer,
// and ends.
StreamedRoute wrap_model_stream(std::shared_ptr<Router> router, OpenedStream opened, const RouteExplanation& decision,
                                 std::vector<Attempt> attempts, const RouteRequest& request);

// Wraps `inner` in the cache-filling stream, which stores the finished answer in the
// response cache when its Done arrives. A refusal stores nothing, nor does an
// answer that carried an error item (a failed or cut answer is not one to
// serve again).
std::unique_ptr<ProviderStream> fill_cache_from_stream(std::shared_ptr<Router> router, RouteRequest request,
                                                   RouteExplanation decision, std::string served_by, std::string model,
                                                   std::unique_ptr<ProviderStream> inner);

}  // namespace zelph
