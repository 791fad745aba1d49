// What one client may cost the server: how long it may take to send a request
// or read an answer, how long an idle connection is kept, and how many
// connections are open at once. Plain values, fixed when the server starts and
// read by every connection; enforced once, in the serving core that HTTP/1.1
// and HTTP/2 share.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelph {

struct ConnectionLimits {
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_timeout{30'000};
  // An HTTP/1.1 connection waiting for its next request.
  std::chrono::milliseconds keepalive_timeout{75'000};
  // The longest silence while a request body is read; past it the request
  // is answered 408 and the connection closed.
  std::chrono::milliseconds body_timeout{30'000};
  // The longest a write to the client may make no progress (the client
  // stopped reading); past it the exchange is reset and its producer
  // cancelled.
  std::chrono::milliseconds send_timeout{60'000};
  // An HTTP/2 connection with no open stream.
  std::chrono::milliseconds http2_idle_timeout{75'000};
  // Open connections at most; 0: derived from the descriptor limit when the
  // server starts (the limit less `descriptor_reserve`).
  size_t max_connections = 0;
  // Descriptors kept for upstream sockets, the trace store and files.
  size_t descriptor_reserve = 256;
  // How often a full server says so in the log at most.
  std::chrono::milliseconds shortage_log_interval{10'000};
};

}  // namespace zelph
