// One non-streamed call of one candidate model: the checks before it (provider,
// time left, concurrency slot), the call under its time-out, the outcome of
// what came back, and the model's statistics and cooldown. Runs in the
// request's coroutine; dropping it abandons the upstream call and frees the
// slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "api/intent.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "config/config.hpp"
#include "providers/provider_types.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// What one attempt gave: its record, and the model's reply whenever the model
// answered (absent for every Error outcome).
struct AttemptResult {
  Attempt attempt;
  std::optional<Completion> completion;
};

// Calls `model` once. Failures of the call are attempts with outcome Error;
// only a missing provider ("provider {} not initialised") and a failing
// request build are errors. `attempt_no` is only logged. Throws
// operation_aborted when the caller is cancelled; nothing is then recorded.
// The arguments must outlive the call.
boost::asio::awaitable<Result<AttemptResult>> attempt_model(Router& router, const RouteRequest& request,
                                                            const ModelConfig& model, uint64_t attempt_no,
                                                            Intent intent, MonoTime deadline);

}  // namespace zelph
