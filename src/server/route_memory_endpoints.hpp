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

// 200 {"routes": [...]}: every route, most hits first; equal hits keep the
// memory's order. A route's "scope" is the string of its decimal digits
// (RouteSnapshot::append_endpoint_route), so that it comes back whole
// through JSON readers that round numbers past 2^53; the import reads it,
// and a number as the routes file holds it. Never fails; the request is not read. The routes are
// copied (the memory lock held a bounded number of routes at a time) before
// the answer starts; the text is made and written a group of about 1 MiB
// at a time, no lock held, each route freed once written.
boost::asio::awaitable<HttpResponse> list_routes(std::shared_ptr<Router> router, HttpRequest& request);

// 200 {"routes": [...]} in the memory's own order, written as the listing
// is. Never fails.
boost::asio::awaitable<HttpResponse> export_routes(std::shared_ptr<Router> router, HttpRequest& request);

// The body checks answer first (415, 413, 400 as JSON errors); the body is
// then read route by route into one list (read_route_list in
// learn/route_memory.hpp): text that is not JSON is answered as the body
// extraction answers it (400 with the position), a body that is JSON but no
// route list 400 "invalid_request_error" with the reader's message; either
// way nothing is merged. Otherwise the routes are merged (the memory then
// trimmed to `max_routes`; parts over the route bounds dropped, with one
// warning saying how many), the memory persisted (a failure logged and said
// in the answer), and the answer is 200 {"imported": the body's routes the
// memory holds after the merge (new, or merged into a held route),
// "dropped": the rest (over the route bounds, or trimmed away by
// `max_routes`), the two adding up to the body's routes, "stats": the
// counters after the persist, "persisted": whether the persist stored them,
// "persist_error": why not, only when false}: once it comes with
// "persisted": true, the persist file holds the routes. Reading, merging
// and persisting run on the blocking pool. A request answered 504 has
// merged nothing; once the merge starts, the time-out no longer ends the
// request.
boost::asio::awaitable<HttpResponse> import_routes(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
