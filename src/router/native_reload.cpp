#include "router/native_reload.hpp"

#include <utility>

#include "util/single_flight.hpp"

namespace zelph {

boost::asio::awaitable<NativeReload> reload_native_models_shared(std::shared_ptr<Router> router) {
  SingleFlight<NativeReload>& flight = *router->native_reloads;
  // The job holds the Router, which holds the flight, until its run ends;
  // `router` holds it while this caller waits.
  auto reload = [router] { return router->reload_native_models(); };
  co_return co_await flight.run(reload);
}

}  // namespace zelph
