// How far a model's text answer can be relied on: a cheap heuristic over the
// request's retrieval signals and the answer, improved by an optional grader
// model when the heuristic is not convincing. score_confidence is pure;
// assess_confidence runs in the request's coroutine and never fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "config/config.hpp"
#include "util/clock.hpp"

namespace zelph {

class Router;

// The heuristic report of `answer` (no verdict).
ConfidenceReport score_confidence(const Config& config, const RouteExplanation& decision, std::string_view answer,
                                  bool hedged);

// The prompt the grader is asked with.
std::string grader_prompt(const RouteRequest& request, std::string_view answer);

// `heuristic` with the grader's `reply` blended in; unchanged when the reply
// holds no readable JSON object.
ConfidenceReport apply_verdict(const ConfidenceReport& heuristic, std::string_view reply);

// The heuristic report, improved by the configured verifier model when
// confidence is on, the score is below `verify_below`, the verifier is
// reachable and not cooling down, and at least 200 ms are left. Every grader
// problem falls back to the heuristic report. The arguments must outlive the
// call.
boost::asio::awaitable<ConfidenceReport> assess_confidence(Router& router, const RouteRequest& request,
                                                           const RouteExplanation& decision,
                                                           const std::string& answer, bool hedged, MonoTime deadline);

}  // namespace zelph
