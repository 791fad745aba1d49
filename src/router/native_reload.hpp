// Reloading the native decision models from a coroutine: the reload endpoint
// and the periodic refresh. Any Asio worker; the reload itself runs on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "router/router.hpp"

namespace zelph {

// Runs router->reload_native_models() on the blocking pool, one reload at a
// time per Router: a caller that comes while a reload runs does not start
// another (which would read and parse the models file again beside it) but
// waits for that one and gets its result. A cancelled caller stops waiting
// with operation_aborted; the reload goes on to its end.
boost::asio::awaitable<NativeReload> reload_native_models_shared(std::shared_ptr<Router> router);

}  // namespace zelph
