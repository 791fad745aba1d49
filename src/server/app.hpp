// The HTTP application: the exact-path route table of the twelve endpoints
// with its own 404, 405 and HEAD answers, wrapped from the outside in by the
// CORS layer, the key/shedding/time-out layer and the body-size limit. Built
// once at start-up; the result is read-only and may be called from any
// connection's strand at the same time.
#pragma once

#include <memory>
#include <optional>

#include "server/http.hpp"

namespace zelph {

class Router;

// One handler per endpoint; an empty one answers 501 "not_implemented" with
// the message "{path}: not available in this build". Handlers that need the
// Router hold their own handle to it.
struct HttpRoutes {
  HttpHandler health;            // GET /health
  HttpHandler list_models;       // GET /v1/models
  HttpHandler get_stats;         // GET /v1/stats
  HttpHandler list_routes;       // GET /v1/routes
  HttpHandler export_routes;     // GET /v1/routes/export
  HttpHandler import_routes;     // POST /v1/routes/import
  HttpHandler learn_turns;       // POST /v1/learn
  HttpHandler list_traces;       // GET /v1/traces
  HttpHandler reload_decisions;  // POST /v1/decisions/reload
  HttpHandler explain_route;     // POST /v1/route
  HttpHandler chat_completions;  // POST /v1/chat/completions
  HttpHandler create_response;   // POST /v1/responses
};

// The route table alone. Paths match exactly (the query is not part of the
// path); a path not in the table answers 404 "not_found_error", a method the
// path does not take answers 405 "invalid_request_error" with "allow"
// ("GET,HEAD" or "POST"), both in the JSON error body; HEAD on a GET path runs the GET handler (the connection sends
// no body for HEAD).
HttpHandler route_table(HttpRoutes routes);

// The application over `router`'s configuration: CORS (server.cors_origins;
// on the admin endpoints only with server.admin_keys_env set)
// around the key check, shedding and time-out (server.api_keys_env, read from
// the environment here, once; server.max_in_flight; the effective request
// time-out) around the body-size limit (max(server.max_body_mb, 1) MiB, set
// on each request as `body_limit`) around `route_table(routes)`. Keeps
// `router` for as long as the application lives. `max_in_flight`, when
// given, stands for server.max_in_flight (the serve command's fit to the
// descriptor limit). Never fails.
HttpHandler build_http_app(std::shared_ptr<Router> router, HttpRoutes routes,
                           std::optional<uint64_t> max_in_flight = std::nullopt);

}  // namespace zelph
