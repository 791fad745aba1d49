// GET /v1/models and GET /health: read-only views of the configuration and
// the model statistics. Coroutines on the connection's strand; they take
// only the statistics lock, inside Router::stats_snapshot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/http.hpp"

namespace zelph {

class Router;

// 200 with {"object": "list", "data": [...]}: the router entries "auto",
// "auto/fast", "auto/balanced", "auto/reasoning" (owned by "zelphgw"), then
// every configured model in file order, unroutable and embedding models
// included, with id, object, created (the gateway's start in whole seconds
// since the epoch, on every entry), owned_by (its provider), tier, tags,
// context_window. Never fails; the request is not read.
boost::asio::awaitable<HttpResponse> list_models(std::shared_ptr<Router> router, HttpRequest& request);

// 200 with {"status": "ok", "routable_models": configured models with
// `routable` true, "models_tracked": entries of the statistics snapshot}.
// Never fails; the request is not read.
boost::asio::awaitable<HttpResponse> health(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
