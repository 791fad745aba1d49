// The client's engine for plain http:// upstreams: HTTP/1.1 over Asio
// sockets, without TLS or proxies (libcurl handles those). Used by
// HttpClient only; its behaviour is the one documented in http_client.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "providers/http_client.hpp"

namespace zelph::detail {

// One lane of the engine: its connection pool and the executor every
// exchange of the lane runs on (a strand, or a one-thread io_context's own).
struct Http1Lane;

std::shared_ptr<Http1Lane> make_http1_lane(boost::asio::any_io_executor executor, const HttpClientOptions& options);

// Sends on `lane`; completes with the head of the final response.
boost::asio::awaitable<HttpResult<HttpClientResponse>> http1_send(std::shared_ptr<Http1Lane> lane,
                                                                  HttpClientRequest request);

// Closes the lane's idle connections and keeps it from pooling any more;
// exchanges in flight end as they would. Any thread.
void close_http1_lane(std::shared_ptr<Http1Lane> lane);

// Closes the idle connections of every lane of the engine, each on its own
// executor, soon after the call. Any thread.
void release_idle_http1_connections();

// Whether the engine takes this URL: scheme http (any letter case) and no
// user info in the authority. Anything else goes to libcurl.
bool is_plain_http_url(std::string_view url);

// Whether any proxy variable (http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY)
// is set and not empty.
bool proxy_configured();

}  // namespace zelph::detail
