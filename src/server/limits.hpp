// What one client may cost the server: how long it may take to send a request
// or read an answer, how long an idle connection is kept, how large a request
// head may be, what an HTTP/2 connection may hold, and how many connections
// are open at once. Plain values, fixed when the server starts and read by
// every connection; the one place where the server's limits are defined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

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
  // server starts (the limit less `descriptor_reserve`). The serve command
  // sets it from plan_descriptors() (server/listener.hpp), which keeps room
  // for the upstream sockets of the requests in flight.
  size_t max_connections = 0;
  // Descriptors kept for upstream sockets, the trace store and files when
  // the cap is derived here.
  size_t descriptor_reserve = 256;
  // How often a full server says so in the log at most.
  std::chrono::milliseconds shortage_log_interval{10'000};

  // A request head (HTTP/1.1) or header list (HTTP/2) in bytes at most; a
  // larger one is answered 431 (HTTP/1.1) or resets its stream (HTTP/2).
  size_t max_header_bytes = 64 * 1024;
  // How long an event stream may stay silent before the connection writes
  // the keep-alive comment ":\n\n".
  std::chrono::milliseconds event_keepalive{15'000};
  // How long a closing connection still waits for the client: an HTTP/1.1
  // one reads (up to `linger_bytes`) and drops what the client still sends
  // of a request it did not consume, so that its answer is not lost to a
  // reset; an HTTP/2 one waits for the client to close its side after the
  // GOAWAY.
  std::chrono::milliseconds linger_time{1'000};
  size_t linger_bytes = 4 * 1024 * 1024;
  // Bytes of a following HTTP/1.1 request kept while an answer is under way;
  // past this the rest is dropped and the connection closes after the answer.
  size_t read_ahead_bytes = 64 * 1024;
  // Streams one HTTP/2 connection may have open at once.
  uint32_t http2_max_streams = 100;
  // Request body an HTTP/2 stream may have received and not yet read: its
  // flow-control window, credited back only as the handler reads.
  uint32_t http2_stream_window = 64 * 1024;
  // The request-body bytes that the streams of one HTTP/2 connection may
  // hold at once. A stream whose body would pass it while an earlier stream
  // holds some waits, its window closed, until that one is done; the oldest
  // stream holding a body may always reach its own limit.
  size_t http2_body_budget = size_t{64} << 20;
};

}  // namespace zelph
