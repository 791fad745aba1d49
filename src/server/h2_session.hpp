// One accepted HTTP/2 connection (cleartext, prior knowledge): an nghttp2
// server session driven by the connection's socket, each stream an exchange
// served by its own coroutine through the serving core, as HTTP/1.1 requests
// are. The core's watchdog keeps the connection's time-outs, woken at the
// earliest of them: an idle connection is closed, a stalled write resets its
// stream (or, when the socket itself stalls, the connection), a silent
// request body is answered 408, a header that never ends closes it. Used by
// HttpConnection only; every member runs on the connection's strand (the
// socket's executor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "server/exchange.hpp"
#include "server/http.hpp"
#include "server/listener.hpp"
#include "util/timer.hpp"

struct nghttp2_session;

namespace zelph {

// The 24 bytes every HTTP/2 client sends first on a prior-knowledge
// connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // `socket` must outlive run() and have a strand of its own as executor.
  // `on_idle` hears whenever the connection turns idle (no stream open) or
  // busy again; it is not called once run() has completed.
  Http2Session(Socket& socket, std::shared_ptr<const HttpHandler> handler, HttpServerOptions options,
               std::function<void(bool)> on_idle = nullptr);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves the connection, starting with `received` (the bytes already read,
  // preface included), until the client goes away, the session fails, or a
  // graceful stop has let every open stream finish; then closes the socket.
  // Completes only when no stream's coroutine is left. Never throws.
  boost::asio::awaitable<void> run(std::string received);

  // Graceful stop: sends GOAWAY naming the last stream taken; open streams
  // are answered and their event streams run to their end, then the
  // connection closes. Later streams are refused. On the strand.
  void shutdown();
  // Closes the socket now and cancels every stream. On the strand.
  void force_close();
  // When no stream is open: sends GOAWAY (NO_ERROR) and closes the
  // connection without waiting for the client, as an idle HTTP/1.1
  // connection is closed to make room at the connection cap. Returns whether
  // it did. On the strand.
  bool reclaim();

  struct Stream;
  class StreamExchange;

 private:
  friend struct Callbacks;
  friend class StreamExchange;

  boost::asio::awaitable<void> read_loop(std::shared_ptr<Http2Session> self);
  boost::asio::awaitable<void> write_loop();
  // Acts on every time-out that has passed; the next deadline.
  std::chrono::steady_clock::time_point check_deadlines(std::chrono::steady_clock::time_point t);
  // No stream is open any more: the idle time-out counts from now.
  void became_idle();
  void mark_idle(bool idle);
  // Ends the stream with RST_STREAM; nothing more of it reaches the client.
  void reset_stream(Stream& s);
  boost::asio::awaitable<void> serve_stream(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> s);
  boost::asio::awaitable<CollectedBody> read_body(std::shared_ptr<Stream> s, size_t limit);
  // Hands `piece` to the stream's data source and waits until the session
  // has taken it; false once the stream or the connection is gone.
  boost::asio::awaitable<bool> send_piece(Stream& s, std::string piece);
  boost::asio::awaitable<void> wait_on(Timer& timer);
  bool submit(Stream& s, const HttpResponse& response, bool with_body);
  void start_ready_streams();
  void cancel_all_streams();
  // Tells a running stream's exchange that its client has gone: its
  // departure watch, if one runs, and with `cancel` its coroutine even when
  // none does.
  void announce_departure(const std::shared_ptr<Stream>& s, bool cancel);
  // Whether the stream may take `n` more bytes of body within the
  // connection's budget.
  bool may_hold(const Stream& s, size_t n) const;
  // A body was let go: streams held back by the budget look again.
  void wake_budget_waiters();
  // Gives back flow-control credit for `n` bytes of the stream's body.
  void consume(Stream& s, size_t n);
  void signal();
  bool finished() const;

  Socket& socket_;
  std::shared_ptr<const HttpHandler> handler_;
  HttpServerOptions options_;
  std::function<void(bool)> on_idle_;
  nghttp2_session* session_ = nullptr;
  Timer wake_;  // the write loop and run() wait here
  // Keeps every time-out of the connection and its streams.
  Watchdog watchdog_;
  // Streams nghttp2 still knows, by id; a stream's coroutine holds its own
  // reference, so callbacks never reach a stream that is gone.
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::map<int32_t, std::shared_ptr<Stream>> ready_;  // request complete enough to start
  size_t running_ = 0;       // stream coroutines not yet ended
  size_t body_held_ = 0;     // request-body bytes collected by this connection's readers
  bool reading_ = false;     // the read loop runs
  bool peer_gone_ = false;   // the client closed or a read/write failed
  bool failed_ = false;      // the session reported a protocol failure
  bool forced_ = false;      // force_close()
  bool stopping_ = false;    // shutdown()
  bool closed_ = false;      // run() has closed the socket
  bool reclaimed_ = false;   // reclaim(): closes without lingering
  bool writing_ = false;     // the write loop has bytes on their way out
  // When the write loop last moved bytes; with `writing_`, how long the
  // socket has been stalled.
  std::chrono::steady_clock::time_point write_progress_;
  // Since when no stream has been open; the idle time-out counts from here.
  std::chrono::steady_clock::time_point idle_since_;
  // The client's address, read once when the session starts.
  std::optional<boost::asio::ip::address> peer_;
};

}  // namespace zelph
