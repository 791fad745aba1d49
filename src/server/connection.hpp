// One accepted connection: the HTTP/1.1 codec (keep-alive, pipelined
// requests) that serves each request as an exchange through the serving
// core; a connection that opens with the HTTP/2 preface is handed to an
// HTTP/2 session instead. The connection's time-outs (header, idle
// keep-alive, body inactivity, send stall) are one deadline kept by the
// core's watchdog. Used by the listener only.
// Every member runs on the connection's strand (the socket's executor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/exchange.hpp"
#include "server/http.hpp"
#include "server/listener.hpp"
#include "util/timer.hpp"

namespace zelph {

class Http2Session;

// How a connection tells the listener that it turned idle: only while the
// listener waits at its connection cap with a client in the backlog (`wanted`)
// does a connection going idle call `wake`, so serving never pays for it
// otherwise. `wake` may be called from any thread.
struct IdleWakeup {
  std::atomic<bool> wanted{false};
  std::function<void()> wake;
};

class HttpConnection final : private Exchange {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // `socket`'s executor must be a strand of its own. `idle_wakeup`, when
  // given, hears each time the connection turns idle.
  HttpConnection(Socket socket, std::shared_ptr<const HttpHandler> handler, HttpServerOptions options,
                 std::shared_ptr<IdleWakeup> idle_wakeup = nullptr);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection() override;

  Socket::executor_type executor() { return socket_.get_executor(); }

  // The signal that run()'s coroutine is spawned with, so that a client
  // going away cancels the handler serving it. Shared with the spawn's
  // completion handler, which may outlive the connection.
  const std::shared_ptr<boost::asio::cancellation_signal>& serving_signal() const override { return serving_signal_; }

  // Serves requests until the client or the server ends the connection or a
  // time-out passes, then closes the socket. Never throws.
  boost::asio::awaitable<void> run();

  // Graceful stop: an idle connection closes now, a request in progress is
  // answered and an event stream runs to its end, then the connection closes.
  // On the strand.
  void shutdown();
  // Closes the socket now; whatever runs on it is cancelled. On the strand.
  void force_close();

  // When the connection began to wait for a request of which it has no byte
  // yet (a new connection, an idle keep-alive one, an HTTP/2 one with no
  // stream open), as steady_clock ticks; 0 while a request is on its way or
  // being served. Any thread.
  int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // Closes the connection when it still waits for a request of which no byte
  // came (HTTP/2: after a GOAWAY with NO_ERROR): the listener makes room at
  // its connection cap this way. Returns whether it did. On the strand.
  bool reclaim();

 private:
  enum class Phase { Idle, Busy };
  enum class Opening { Http1, Http2, Closed };
  // What the watchdog does when its deadline passes.
  enum class Expiry { None, Close, BodyStall, SendStall };

  // Exchange
  boost::asio::awaitable<bool> send_complete(const HttpResponse& response, bool head_only) override;
  boost::asio::awaitable<bool> send_stream_head(const HttpResponse& response, bool head_only) override;
  boost::asio::awaitable<bool> write_piece(std::string_view piece) override;
  boost::asio::awaitable<bool> end_stream() override;
  void reset() override;
  void start_watch(std::function<void()> on_gone) override;
  void stop_watch() override;
  bool gone() const override { return gone_; }

  boost::asio::awaitable<void> serve();
  // Acts on the deadline when it has passed; the next deadline.
  std::chrono::steady_clock::time_point check_deadline(std::chrono::steady_clock::time_point now);
  void arm(std::chrono::steady_clock::duration after, Expiry what);
  void disarm() { expiry_ = Expiry::None; }

  // Reads until the first bytes either are the HTTP/2 preface or cannot
  // become it; they stay in the read buffer.
  boost::asio::awaitable<Opening> read_opening();
  // Waits for the first byte of the next request (within the keep-alive
  // time-out) when none is buffered; false when none comes.
  boost::asio::awaitable<bool> await_next_request();

  HttpRequest make_request();
  // Feeds the received and not yet parsed bytes to the parser; false when
  // there were none. `ec` is the parser's failure, if any (waiting for more
  // input is none).
  bool parse_buffered(boost::system::error_code& ec);
  boost::asio::awaitable<CollectedBody> read_body(size_t limit);
  // Writes `bytes` whole; false when the write failed, stalled past the send
  // time-out or was cancelled (the connection is then cut).
  boost::asio::awaitable<bool> write_bytes(std::string_view bytes);
  std::string answer_head(const HttpResponse& response, bool stream);
  void mark_gone();
  void set_idle(bool idle);
  // The callback watch: one step (wait for the body to be read, or read the
  // socket) and what ends it.
  struct CallbackWatch;
  void watch_step(const std::shared_ptr<CallbackWatch>& w);
  void watch_read_done(const std::shared_ptr<CallbackWatch>& w, bool kept, boost::system::error_code ec, size_t n);
  boost::asio::awaitable<void> close_gracefully(bool unread_input);

  Socket socket_;
  std::shared_ptr<const HttpHandler> handler_;
  HttpServerOptions options_;
  boost::beast::flat_buffer buffer_;
  // Where request bodies are read in pieces; allocated with the first body
  // that is not already whole in buffer_, then reused.
  std::unique_ptr<char[]> body_chunk_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  bool body_started_ = false;
  bool body_reading_ = false;   // the body reader has a read in progress
  bool body_timed_out_ = false;  // the watchdog cut a silent body
  bool stopping_ = false;
  bool gone_ = false;        // the client went away or the exchange was cut
  bool writes_at_once_ = false;  // the socket is non-blocking: a write is tried here and now first
  bool keep_alive_ = false;  // the answer being sent leaves the connection open
  bool chunked_ = false;     // the event stream being sent is chunked
  bool reusable_ = true;     // no byte of a following request was dropped
  Phase phase_ = Phase::Idle;
  // Woken when the body reader ends a read or the connection goes away.
  Timer state_wake_;
  // The connection's one deadline and what the watchdog does then; moved
  // later freely, moved earlier through arm().
  Watchdog watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  Expiry expiry_ = Expiry::None;
  std::shared_ptr<Http2Session> h2_;  // set when the connection speaks HTTP/2
  // The callback watch under way, if any; shared with its pending operation,
  // which may complete after the watch stopped or the connection ended.
  std::shared_ptr<CallbackWatch> callback_watch_;
  unsigned watch_reads_ = 0;  // reads of a callback watch not yet completed
  // See idle_since(); written on the strand, read by the listener.
  std::atomic<int64_t> idle_since_{0};
  std::shared_ptr<IdleWakeup> idle_wakeup_;
  std::shared_ptr<boost::asio::cancellation_signal> serving_signal_ =
      std::make_shared<boost::asio::cancellation_signal>();
  // The client's address, read once: a socket the client has reset can no
  // longer tell it.
  std::optional<boost::asio::ip::address> peer_;
};

}  // namespace zelph
