// The cascade over the candidate models of a request: one step at a time,
// the first step possibly hedged by racing the next candidate, each answer
// judged, low-confidence answers escalated to a higher tier. Runs in the
// request's coroutine; the two attempts of a hedged step run concurrently in
// it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <vector>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "providers/provider_types.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// One finished attempt of a step.
struct StepResult {
  Attempt attempt;
  size_t candidate = 0;  // index in the decision's candidate list
  std::optional<Completion> completion;
};

// The error of a route whose every attempt failed, "all candidates failed:
// [...]". Classed InvalidRequest when every attempt was refused by its
// upstream as a client error (400, 404, 413, 422), showing the first such
// upstream message; CredentialsRefused when every attempt was refused with
// 401 or 403 or as a client error, or had no API key to send, at least one
// for the credentials;
// RateLimited when every attempt was answered 429, waiting the first
// "retry-after" given, no wait when none was.
Error all_candidates_failed(const std::vector<Attempt>& attempts);

// The error of an analysis that left no candidate, "no model satisfies the
// constraints: [...]". Classed Unavailable when some model was turned away
// for its error cooldown alone (the last filter, so nothing else ruled it
// out): retry once the first of them is usable again, in whole seconds
// rounded up, at least 1.
Error no_model_satisfies(const Router& router, const RouteExplanation& decision);

// Stable: results without a completion first.
void sort_step_results(std::vector<StepResult>& results);

// The first acceptable answer, else the best low-confidence answer (with the
// full attempt list), else "all candidates failed: [...]", or a hard error of
// an attempt. The arguments must outlive the call.
boost::asio::awaitable<Result<RouteResult>> run_cascade(Router& router, const RouteRequest& request,
                                                        const RouteExplanation& decision, MonoTime deadline);

}  // namespace zelph
