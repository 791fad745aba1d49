// POST /v1/learn: teaching the learned-route memory from observed tool-call
// turns, and the pieces the route memory endpoints and the statistics share
// with it (the counters object, persisting after a change). The handler runs
// as a coroutine on the connection's strand; the persist step runs on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "learn/route_memory.hpp"
#include "server/http.hpp"

namespace zelph {

class Router;

// Most turns one call may carry; one more is refused.
inline constexpr size_t kMaxLearnTurns = 10000;
// Most distinct shapes an answer lists.
inline constexpr size_t kMaxListedShapes = 50;

// {"routes", "learned", "served", "rejected_shape"}, in this order.
boost::json::object learn_stats_json(const LearnStats& stats);

// What one call learned: turns learned and skipped (unreadable or not
// learnable), and the distinct shapes of the learned turns in order of first
// appearance, at most kMaxListedShapes.
struct LearnTally {
  uint64_t learned = 0;
  uint64_t skipped = 0;
  std::vector<std::string> shapes;
};

// Reads and learns every element of `turns` in order, in one step without
// waiting (each learning step takes the memory lock for itself only).
LearnTally learn_turn_values(Router& router, const boost::json::array& turns);

// Writes the route memory where the configuration says; a failure is logged
// as a warning ("could not persist learned routes") and otherwise ignored.
// Blocking: call it on the blocking pool.
void persist_routes_logged_now(Router& router);

// persist_routes_logged_now on the blocking pool. Once started the write
// runs to its end; a caller cancelled meanwhile (the request time-out)
// resumes at once with operation_aborted and does not wait for it.
boost::asio::awaitable<void> persist_routes_logged(std::shared_ptr<Router> router);

// The handler. The body extraction answers first (415, 413, 400 in plain
// text); then 400 "invalid_request_error" with "body must be {"turns":
// [...]}" when the body is not an object whose "turns" is an array, and with
// "at most 10000 turns per call" past the limit, nothing learned either way.
// Otherwise every turn is learned, the memory persisted once (also for no
// turns) and the answer is 200 {"learned", "skipped", "shapes", "stats"},
// the counters read after the persist step. Learning and persisting run as
// one job on the blocking pool, which finishes even when the request times
// out meanwhile.
boost::asio::awaitable<HttpResponse> learn_turns(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
