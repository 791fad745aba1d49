// POST /v1/learn: teaching the learned-route memory from observed tool-call
// turns, and the pieces the route memory endpoints and the statistics share
// with it (the counters object, persisting after a change, the start of a
// change a time-out may no longer end). The handler runs as a coroutine on
// the connection's strand; parsing, learning and persisting run on the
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
// Skipped turns of one call logged each; the rest are counted in one line.
inline constexpr uint64_t kLoggedSkippedTurns = 20;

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
// waiting (each learning step takes the memory lock for itself only). The
// first kLoggedSkippedTurns skipped turns are logged at INFO, "learn turn
// skipped" with the index in `turns` (`turn`, from 0) and the reason (`why`);
// past those, one line "learn turns skipped beyond those logged" counts them.
LearnTally learn_turn_values(Router& router, const boost::json::array& turns);

// True when the calling request has been cancelled (its time-out passed):
// its answer will be the time-out's, so it must not change anything now.
boost::asio::awaitable<bool> request_abandoned();

// Called on the request's executor right before a handler changes what it
// must answer for, once request_abandoned() said no: false when the
// request's time-out has passed (answer not_applied_response and change
// nothing); true otherwise, and the time-out no longer ends the request, so
// its answer is the handler's (every wait that follows must be bounded).
// `deadline` is the request's HttpRequest::deadline_hold (none: true).
bool hold_deadline(const std::shared_ptr<DeadlineHold>& deadline);

// 504 "timeout": the answer of a change abandoned before it was applied.
HttpResponse not_applied_response();

// What an endpoint that changed the memory answers about it: the counters
// read after the persist, and whether the persist stored the routes.
struct StoredCount {
  LearnStats stats;
  bool persisted = false;
  std::string persist_error;  // why not, when not persisted
};

// After a change by an endpoint: persists the memory (sharing a persist
// that starts after this call, see RoutePersister), logs a failure as a
// warning ("could not persist learned routes"), and returns the counters
// read afterwards with the persist's outcome. With neither
// `routing.learned_routes.persist_path` nor a trace store nothing is stored,
// and that is not called persisted either. The caller waits without
// holding a thread: the persist runs on the blocking pool, and a crowd of
// callers shares its runs (persist_learned_routes_async).
boost::asio::awaitable<StoredCount> store_and_count(std::shared_ptr<Router> router);

// Adds "persisted" (true or false) and, when false, "persist_error" to an
// endpoint's answer.
void add_persisted(boost::json::object& answer, const StoredCount& stored);

// The handler. The body extraction answers first (415, 413, 400 as
// JSON error bodies); then 400 "invalid_request_error" with "body must be {"turns":
// [...]}" when the body is not an object whose "turns" is an array, and with
// "at most 10000 turns per call" past the limit, nothing learned either way.
// Otherwise every turn is learned, the memory persisted (also for no turns;
// a failure is logged and said in the answer), and the answer is 200
// {"learned", "skipped", "shapes", "stats", "persisted"} (with
// "persist_error" when "persisted" is false), the counters read after the
// persist: once it comes with "persisted": true, the persist file holds the
// routes. The body is
// parsed and the turns prepared on the blocking pool; they are applied to
// the memory only when the request is still waiting, after which its
// time-out no longer ends it: a request answered 504 has changed nothing.
boost::asio::awaitable<HttpResponse> learn_turns(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
