// GET /v1/routes, GET /v1/routes/export and POST /v1/routes/import: the
// learned-route memory listed by hits, exported as one snapshot and merged
// from one. Coroutines on the connection's strand; the memory lock is taken
// inside the memory's own calls; copies of the memory, and the parse, merge
// and persist of an import, run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

#include "learn/route_memory.hpp"
#include "server/http.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The routes of an import body: an object whose "routes" is an array of
// routes, or an array whose one element is that array. Fails with the
// reader's message without a position: "missing field `routes`", "invalid
// type: {found}, expected struct RouteSnapshot" (neither object nor array),
// "invalid length 0, expected struct RouteSnapshot with 1 element", "invalid
// length {n}, expected fewer elements in array" (checked after the first
// element has been read), "invalid type: {found}, expected a sequence"
// ("routes" not an array), or the route reader's message for the first
// route that cannot be read. A found value is named as in the other
// readers' messages, except that null is "unit value". With `dropped`,
// what the read left out for being over the route bounds is put there.
Result<std::vector<LearnedRoute>> read_route_list(const boost::json::value& body, SnapshotDrops* dropped = nullptr);

// 200 {"routes": [...]}: every route, most hits first; equal hits keep the
// memory's order. Never fails; the request is not read.
boost::asio::awaitable<HttpResponse> list_routes(std::shared_ptr<Router> router, HttpRequest& request);

// 200 {"routes": [...]} in the memory's own order. Never fails.
boost::asio::awaitable<HttpResponse> export_routes(std::shared_ptr<Router> router, HttpRequest& request);

// The body extraction answers first (415, 413, 400 as JSON errors); a body
// that `read_route_list` refuses is answered 400 "invalid_request_error"
// with its message, nothing merged. Otherwise the routes are merged (the
// memory then trimmed to `max_routes`; templates over the bounds dropped,
// with one warning saying how many), the memory persisted (a failure
// logged and said in the answer), and the answer is 200 {"imported": routes
// new to the memory, "stats": the counters after the persist, "persisted":
// whether the persist stored them, "persist_error": why not, only when
// false}: once it comes with "persisted": true, the persist file holds the
// routes. Parsing, reading, merging and
// persisting run on the blocking pool. A request answered 504 has merged
// nothing; once the merge starts, the time-out no longer ends the request.
boost::asio::awaitable<HttpResponse> import_routes(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
