// The door into route execution for streamed answers: the model-free stages
// of the plain chain, a ready answer as a canned stream, otherwise streamed
// attempts over the candidates (the first step possibly hedged) and the
// winner's stream relayed through its layers. Runs in the coroutine that
// serves the request; the returned events are read by that coroutine too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "execution/stream_types.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// Records the request's skill label, runs the streamed chain and records the
// trace row (surface "stream"): at once for a failed route and for a ready
// answer; for a live model stream when the stream ends or is dropped, with
// the usage of its final Done, whose cost is then also added to the user's
// spend. A live stream that fails, ends without Done or is dropped keeps its
// served-by label and analysis in the row, beside the error. The latency is
// measured to the opening of the stream. `analysed`, when the caller has
// analysed `request` already, stands for the analysis unless prompt
// selection changes the request.
boost::asio::awaitable<Result<StreamedRoute>> route_stream(std::shared_ptr<Router> router, RouteRequest request,
                                                           std::optional<RouteExplanation> analysed = std::nullopt);

}  // namespace zelph
