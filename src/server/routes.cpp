#include "server/routes.hpp"

#include "server/chat_completions.hpp"
#include "server/models_health.hpp"
#include "server/responses_handler.hpp"

namespace zelph {

HttpRoutes gateway_routes(const std::shared_ptr<Router>& router) {
  HttpRoutes routes;
  routes.health = [router](HttpRequest& req) { return health(router, req); };
  routes.list_models = [router](HttpRequest& req) { return list_models(router, req); };
  routes.chat_completions = [router](HttpRequest& req) { return chat_completions(router, req); };
  routes.create_response = [router](HttpRequest& req) { return create_response(router, req); };
  return routes;
}

}  // namespace zelph
