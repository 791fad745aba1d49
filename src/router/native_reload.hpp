// Reloading the native decision models from a coroutine: the reload endpoint
// and the periodic refresh. Any Asio worker; the reload itself runs on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "router/router.hpp"

namespace zelph {

// Runs router->reload_native_models() on the blocking pool, one reload at a
// time per Router. A caller that comes while a reload runs is not handed
// that reload's result (it may have read the models file before the caller
// replaced it): it waits for the reload to end and then shares one new
// reload with every other caller that came meanwhile. A cancelled caller
// stops waiting with operation_aborted; a reload under way goes on to its
// end.
boost::asio::awaitable<NativeReload> reload_native_models_shared(std::shared_ptr<Router> router);

}  // namespace zelph
