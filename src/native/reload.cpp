/*
 * Returns a default NativeReload, both flags false, without touching the router.
 */
#include "native/reload.hpp"

namespace zelph {

NativeReload reload_native_models(Router&) { return {}; }

}  // namespace zelph
