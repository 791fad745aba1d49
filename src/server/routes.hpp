// The handlers of the twelve endpoints, each bound to one Router. Built once
// at start-up.
#pragma once

#include <memory>

#include "server/app.hpp"

namespace zelph {

class Router;

HttpRoutes gateway_routes(const std::shared_ptr<Router>& router);

}  // namespace zelph
