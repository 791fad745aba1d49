// The HTTP listener: binds one address, accepts connections and serves each
// on a strand of its own with the application's handler, as HTTP/1.1 or, when
// the client opens with the HTTP/2 preface, as HTTP/2, until a graceful stop. Methods may be called from any thread; the server's work
// runs on the io_context of the executor it was started with.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"
#include "server/limits.hpp"
#include "util/error.hpp"

namespace zelph {

struct HttpServerOptions {
  // Where accepted connections run, taken in turn; empty: on the listener's
  // own executor, through a strand per connection. Each of these executors
  // must run one handler at a time (an io_context with a single thread, as
  // the connection pool's are): a connection gets it as it is, no strand.
  std::vector<boost::asio::any_io_executor> connection_executors;
  // Time-outs, sizes and the connection cap.
  ConnectionLimits limits;
};

// Descriptors the server keeps for the trace store, logs, configuration
// files and its own event loops, beside upstream sockets.
inline constexpr uint64_t kDescriptorsForFiles = 64;
// Fewer open connections than this is no use beside a full set of requests
// in flight; below it, requests in flight are cut to fit.
inline constexpr uint64_t kMinUsefulConnections = 64;

// What serving needs of the process's descriptors beside its connections.
struct DescriptorNeeds {
  uint64_t max_in_flight = 1;           // as configured; 0 counts as 1
  uint64_t sockets_per_request = 1;     // two when a request may race a hedge
  uint64_t descriptors_per_socket = 1;  // two through libcurl (its own and the client's duplicate)
  // The idle upstream connections the engines in use may keep over the
  // process (each engine's bound, counted only when some upstream goes
  // through it).
  uint64_t idle_upstream_bound = 0;
  // Upstream descriptors held whatever the load: libcurl lanes' own.
  uint64_t upstream_fixed = 0;
};

// How the process's descriptors are shared out: the upstream sockets of each
// request in flight, the idle upstream connections (never more than the
// requests in flight hold sockets: an idle connection is one a request in
// flight left behind), the fixed upstream descriptors and the files come
// first, the connection cap gets the rest. When the limit cannot hold a full
// `max_in_flight` and a useful number of connections, `fitted` is set and
// both are cut to share what is left, one connection per request in flight,
// so that every connection the cap lets in can have its request served.
struct DescriptorPlan {
  uint64_t descriptor_limit = 0;  // 0: unlimited or unknown (nothing is cut)
  uint64_t max_in_flight = 1;
  size_t max_connections = 0;  // 0: no cap derived (unlimited)
  uint64_t idle_upstream_connections = 0;  // set aside for idle upstream connections
  uint64_t kept_for_upstreams_and_files = 0;
  bool fitted = false;
};
DescriptorPlan plan_descriptors(uint64_t descriptor_limit, const DescriptorNeeds& needs);

class HttpServer {
 public:
  // Resolves `host` (blocking, as start-up may), binds host:`port` (0: a
  // free port) and starts accepting on `executor`'s io_context. Fails when
  // the host does not resolve or the address cannot be bound. The handler is
  // called on each connection's strand: one request at a time on an HTTP/1.1
  // connection, one per open stream, concurrently, on an HTTP/2 connection.
  static Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor, std::string_view host,
                                                   uint16_t port, HttpHandler handler,
                                                   HttpServerOptions options = {});

  // Await stop() before destroying a server; otherwise the destructor only
  // closes the listening socket and asks the connections to stop.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address and port (the real port when 0 was asked for).
  std::string address() const;
  uint16_t port() const;

  // Stops accepting, closes idle connections at once, lets every request in
  // progress be answered and every event stream run to its end (then closes
  // its connection); completes when no connection is left. Cancelling it closes
  // every connection at once and completes with operation_aborted without
  // waiting for the handlers still running. Call it once.
  boost::asio::awaitable<void> stop();

  class Core;

 private:
  explicit HttpServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zelph
