// GET /v1/stats and POST /v1/decisions/reload: the runtime counters of the
// models, the response cache, the learned routes, the native decision models
// and the prompt names; and reloading the native decision models. Coroutines
// on the connection's strand; each group of counters is copied under its own
// lock, released before the next, and the reload runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <memory>

#include "prompts/prompt.hpp"
#include "server/http.hpp"

namespace zelph {

class Router;

// The names of the loaded prompts, ascending by bytes.
boost::json::array prompt_names_json(const PromptSet& prompts);

// 200 {"models": {name: {calls, ok, errors, refusals, low_confidence,
// timeouts, ewma_latency_ms, total_cost_usd, in_flight}}, "cache":
// {entries, exact_hits, semantic_hits, misses, stores}, "learned_routes":
// the learning counters, "decision_models": the native models summary,
// "prompts": the prompt names}. Averages and sums that are not finite are
// null. The groups are read at different moments, so they need not agree
// with each other. Never fails; the request is not read.
boost::asio::awaitable<HttpResponse> get_stats(std::shared_ptr<Router> router, HttpRequest& request);

// Reloads the plan, tool and skill models (the request body is ignored) and
// answers 200 {"reloaded": {"plan", "tool"}: whether each was replaced,
// "models": the native models summary after the reload}. Once started the
// reload runs to its end, also past the request time-out. Never fails.
boost::asio::awaitable<HttpResponse> reload_decisions(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
