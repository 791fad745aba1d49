// One request and its answer as the serving core sees it, whatever the
// framing: HTTP/1.1 (one exchange after another on a connection) and HTTP/2
// (one exchange per stream) each implement `Exchange`, and `serve_exchange`
// serves either: it runs the handler while watching for the client going
// away (one watch, the framing's callback), answers a failed handler 500, answers HEAD without a body, and relays
// an event stream with keep-alive comments. Everything runs on the
// connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "server/http.hpp"
#include "server/limits.hpp"

namespace zelph {

class Exchange {
 public:
  virtual ~Exchange() = default;

  // Sends a complete answer, with no body when `head_only`; the framing adds
  // the length. False when the client has gone or the exchange was reset.
  virtual boost::asio::awaitable<bool> send_complete(const HttpResponse& response, bool head_only) = 0;
  // Sends the head of an event stream; when `head_only` no body follows and
  // the exchange is complete. False when the client has gone.
  virtual boost::asio::awaitable<bool> send_stream_head(const HttpResponse& response, bool head_only) = 0;
  // Sends one piece of the stream's body, whole. May be cancelled: a piece
  // cancelled before all of it went out resets the exchange. False when the
  // client has gone or the exchange was reset.
  virtual boost::asio::awaitable<bool> write_piece(std::string_view piece) = 0;
  // Ends the stream's body cleanly. False when that could not be sent.
  virtual boost::asio::awaitable<bool> end_stream() = 0;
  // Cuts the exchange now: the client sees a broken answer and nothing more
  // is sent. The framing also calls it itself when a write stalls.
  virtual void reset() = 0;
  // The departure watch: from start_watch() until stop_watch(), when the
  // client goes (closes, resets the stream, or the connection fails or is
  // closed), the framing calls `on_gone` (on the exchange's executor, at most
  // once) and then cancels the coroutine that serves the exchange through
  // serving_signal(); that coroutine's cancellation state must be reset
  // before it goes on. When the client has already gone, start_watch() calls
  // `on_gone` at once and cancels nothing. stop_watch() returns at once. At
  // most one watch per exchange at a time.
  virtual void start_watch(std::function<void()> on_gone) = 0;
  virtual void stop_watch() = 0;
  // The signal the coroutine serving the exchange was spawned with: the
  // watch cancels that coroutine through it, and so may a layer that bounds
  // the handler's work in place.
  virtual const std::shared_ptr<boost::asio::cancellation_signal>& serving_signal() const = 0;
  // True once the client has gone or the exchange was reset.
  virtual bool gone() const = 0;
};

// How an exchange ended.
enum class ServeOutcome {
  Answered,   // the answer went out whole
  Abandoned,  // the client went away, or the exchange was reset or cut
  Failed,     // the handler failed: answered 500, the connection should close
};

// Serves `request` on `exchange` with `handler`. A client that goes away
// while the handler works cancels it (its permit and upstream call end with
// it); a handler that throws is logged and answered 500; an event stream's
// producer runs until it ends, the client goes away or the exchange is
// reset, and an event stream whose producer failed is reset rather than
// ended, so that the client never takes it for complete. Never throws but
// for the cancellation of the caller.
boost::asio::awaitable<ServeOutcome> serve_exchange(Exchange& exchange, HttpRequest& request,
                                                    const HttpHandler& handler, const ConnectionLimits& limits);

}  // namespace zelph
