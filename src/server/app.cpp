/*
 * Answers HTTP requests by looking the path up in a fixed table, and builds the layers around that
 * table. A request passes the CORS layer, then the front layer, then the step that sets its body
 * limit, and reaches the table last. Everything is built once and then only read; shared pointers
 * to const data let concurrent requests use the same table. The layers hand on one request by
 * reference, so it must outlive the coroutine that serves it.
 */
#include "server/app.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "api/json_body.hpp"
#include "learn/route_bounds.hpp"
#include "router/router.hpp"
#include "server/front_layer.hpp"
#include "server/cors.hpp"
#include "server/errors.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// One endpoint. An empty handler is allowed and marks a path that is known but not served.
struct Route {
  std::string_view path;
  bool post = false;  // else GET (and HEAD)
  HttpHandler handler;
};

using Table = std::vector<Route>;

asio::awaitable<HttpResponse> not_available(HttpRequest& request) {
  co_return error_response_with(501, "not_implemented", request.path + ": not available in this build");
}

// Takes the table by value so that the coroutine's own frame keeps it alive across suspensions; a
// lambda's captures would not be copied there.
asio::awaitable<HttpResponse> run_table(std::shared_ptr<const Table> table, HttpRequest& request) {
  for (const Route& route : *table) {
    if (route.path != request.path) continue;
    // The method is checked before the handler, so a GET on a POST path answers 405 even where the
    // handler is empty and a POST would get 501.
    bool accepted = route.post ? request.method == "POST" : (request.method == "GET" || request.method == "HEAD");
    if (!accepted) {
      HttpResponse refused = error_response_with(
          405, "invalid_request_error",
          request.method + " is not allowed on " + request.path + "; use " + (route.post ? "POST" : "GET"));
      refused.headers.emplace_back("allow", route.post ? "POST" : "GET,HEAD");
      co_return refused;
    }
    if (!route.handler) co_return co_await not_available(request);
    co_return co_await route.handler(request);
  }
  co_return error_response_with(404, "not_found_error", "no endpoint at " + request.path);
}

asio::awaitable<HttpResponse> run_limited(size_t limit, size_t import_limit, std::shared_ptr<const HttpHandler> inner,
                                          HttpRequest& request) {
  // Must be set before the inner handler runs, since that is where the endpoint's code starts. The
  // import path alone gets the larger limit.
  request.body_limit = request.path == "/v1/routes/import" ? import_limit : limit;
  co_return co_await (*inner)(request);
}

}  // namespace

HttpHandler route_table(HttpRoutes routes) {
  // Each path appears once, and the lookup stops at the first match, so order does not affect the
  // answer.
  auto table = std::make_shared<const Table>(Table{
      {"/health", false, std::move(routes.health)},
      {"/v1/models", false, std::move(routes.list_models)},
      {"/v1/stats", false, std::move(routes.get_stats)},
      {"/v1/routes", false, std::move(routes.list_routes)},
      {"/v1/routes/export", false, std::move(routes.export_routes)},
      {"/v1/routes/import", true, std::move(routes.import_routes)},
      {"/v1/learn", true, std::move(routes.learn_turns)},
      {"/v1/traces", false, std::move(routes.list_traces)},
      {"/v1/decisions/reload", true, std::move(routes.reload_decisions)},
      {"/v1/route", true, std::move(routes.explain_route)},
      {"/v1/chat/completions", true, std::move(routes.chat_completions)},
      {"/v1/responses", true, std::move(routes.create_response)},
  });
  return [table](HttpRequest& request) { return run_table(table, request); };
}

HttpHandler build_http_app(std::shared_ptr<Router> router, HttpRoutes routes, std::optional<uint64_t> max_in_flight) {
  const Config& config = router->config;
  FrontLayerState auth = make_front_layer_state(config, max_in_flight);
  auto origins = std::make_shared<const std::vector<std::string>>(config.server.cors_origins);
  size_t limit = body_limit_bytes(config.server.max_body_mb);
  // An import (admin only) takes whatever this gateway's own export of a
  // full memory may be, so that export and import scale out at any size.
  const size_t import_limit = static_cast<size_t>(std::max<uint64_t>(
      limit, std::min<uint64_t>(max_snapshot_bytes(config.routing.learned_routes.effective_max_routes()),
                                std::numeric_limits<size_t>::max())));

  // Layers are built from the inside out, each taking over the one before it, so the last one
  // wrapped is the first to see a request.
  auto table = std::make_shared<const HttpHandler>(route_table(std::move(routes)));
  HttpHandler limited = [limit, import_limit, table](HttpRequest& request) {
    return run_limited(limit, import_limit, table, request);
  };
  HttpHandler guarded = front_layer(std::move(auth), std::move(limited));
  HttpHandler app = cors_layer(std::move(origins), config.server.admin_keys_env.has_value(), std::move(guarded));
  // The application holds the Router as long as it lives.
  return [router = std::move(router), app = std::move(app)](HttpRequest& request) { return app(request); };
}

}  // namespace zelph
