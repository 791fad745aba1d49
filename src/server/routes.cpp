/*
 * Builds the table that ties each endpoint to the coroutine answering it. An entry does no work of
 * its own: it hands the request and its captured Router to the handler and returns the handler's
 * awaitable unchanged.
 */
#include "server/routes.hpp"

#include "server/chat_completions.hpp"
#include "server/explain_route.hpp"
#include "server/learn_endpoint.hpp"
#include "server/models_health.hpp"
#include "server/responses_handler.hpp"
#include "server/route_memory_endpoints.hpp"
#include "server/stats_endpoint.hpp"
#include "server/traces_endpoint.hpp"

namespace zelph {

// The lambdas capture the shared_ptr by value, so the returned table keeps the Router alive. They
// are not coroutines themselves: handlers such as list_traces take their own copy of the pointer,
// which lasts across suspensions in the coroutine's frame.
HttpRoutes gateway_routes(const std::shared_ptr<Router>& router) {
  HttpRoutes routes;
  routes.health = [router](HttpRequest& req) { return health(router, req); };
  routes.list_models = [router](HttpRequest& req) { return list_models(router, req); };
  routes.get_stats = [router](HttpRequest& req) { return get_stats(router, req); };
  routes.list_routes = [router](HttpRequest& req) { return list_routes(router, req); };
  routes.export_routes = [router](HttpRequest& req) { return export_routes(router, req); };
  routes.import_routes = [router](HttpRequest& req) { return import_routes(router, req); };
  routes.learn_turns = [router](HttpRequest& req) { return learn_turns(router, req); };
  routes.list_traces = [router](HttpRequest& req) { return list_traces(router, req); };
  routes.reload_decisions = [router](HttpRequest& req) { return reload_decisions(router, req); };
  routes.explain_route = [router](HttpRequest& req) { return explain_route(router, req); };
  routes.chat_completions = [router](HttpRequest& req) { return chat_completions(router, req); };
  routes.create_response = [router](HttpRequest& req) { return create_response(router, req); };
  return routes;
}

}  // namespace zelph
