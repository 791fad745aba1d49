// The handlers of the endpoints built so far, bound to one Router; the other
// endpoints keep the 501 answer of the route table. Built once at start-up.
#pragma once

#include <memory>

#include "server/app.hpp"

namespace zelph {

class Router;

HttpRoutes gateway_routes(const std::shared_ptr<Router>& router);

}  // namespace zelph
