// The CORS layer, outermost in the application: answers the preflight of an
// allowed origin itself and marks every other answer to one. The origin list
// is read-only and shared; the layer runs in the request's coroutine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/http.hpp"

namespace zelph {

// The layer over `inner` with the allowed origins (each "*" or an exact
// origin, compared byte for byte). A request whose first "origin" value is
// visible ASCII (tabs allowed) and allowed gets, for OPTIONS, a 204 preflight
// answer without running `inner`; otherwise `inner`'s answer with
// "access-control-allow-origin" (the origin echoed) and "vary: Origin". Any
// other request gets `inner`'s answer untouched, and so does every request
// to an admin endpoint (is_admin_path), preflights included, unless
// `admin_keys` (server.admin_keys_env is set: those endpoints then take
// only an admin key). Never fails by itself.
HttpHandler cors_layer(std::shared_ptr<const std::vector<std::string>> origins, bool admin_keys, HttpHandler inner);

}  // namespace zelph
