// One streamed attempt on one candidate model: prepared like a plain attempt,
// then the model's stream is opened and its first event awaited, each under a
// time-out. Runs in the request's coroutine; dropping it abandons the upstream
// call and frees the model's slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <variant>

#include "api/intent.hpp"
#include "api/route_request.hpp"
#include "execution/stream_types.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The opened stream, or the failed attempt, or an error when the attempt
// cannot be made at all (missing provider, request build failure). Throws
// operation_aborted when the caller is cancelled; nothing is then recorded.
// The arguments must outlive the call.
using StreamAttemptOutcome = std::variant<OpenedStream, Attempt>;
boost::asio::awaitable<Result<StreamAttemptOutcome>> attempt_stream(Router& router, const RouteRequest& request,
                                                                    const ModelConfig& model, MonoTime deadline,
                                                                    Intent intent);

}  // namespace zelph
