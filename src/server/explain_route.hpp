// POST /v1/route: how the gateway would route a Chat Completions request,
// without answering it. A coroutine on the connection's strand; it only
// reads the Router (no model call, no trace row, no budget, no cache).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/http.hpp"

namespace zelph {

class Router;

// The body and headers are read and converted as for Chat Completions (the
// body rejections, then 400 for a refused conversion); the answer
// is 200 with the analysis of the request as the decision object (the same
// object a chat answer carries under "decision"), never a stream.
boost::asio::awaitable<HttpResponse> explain_route(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
