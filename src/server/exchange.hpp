// The serving core: one request and its answer as it sees it, whatever the
// framing. HTTP/1.1 (one exchange after another on a connection) and HTTP/2
// (one exchange per stream) are codecs that turn bytes into requests and
// answers into bytes; each implements `Exchange`, and `serve_exchange`
// serves either: it runs the handler while the framing's departure watch
// looks out for the client going away, answers a failed handler 500,
// answers HEAD without a body, and relays an event stream with keep-alive
// comments. What both framings share lives here too: the watchdog kind that
// keeps every connection's time-outs, the target split, the body read's
// refusals and its 408, the answer header filter, the keep-alive decision
// and the linger before a close. Everything runs on the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "server/limits.hpp"
#include "util/timer.hpp"

namespace zelph {

// How an exchange ended.
enum class ServeOutcome {
  Answered,   // the answer went out whole
  Abandoned,  // the client went away, or the exchange was reset or cut
  Failed,     // the handler failed: answered 500, the connection should close
};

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

// The one kind of watchdog every connection keeps its time-outs with: one
// timer that sleeps until the earliest deadline the connection has asked
// for, then lets the connection act on what is due. A deadline moved later
// costs nothing (the watchdog wakes at the old one and sleeps on); one moved
// earlier wakes it through wake_by(). On the connection's strand.
class Watchdog {
 public:
  using Clock = GatewayClock;

  explicit Watchdog(const boost::asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  // The connection has a deadline at `when`: the watchdog wakes by then.
  void wake_by(Clock::time_point when) {
    if (when < armed_) timer_.cancel();
  }

  // Runs until cancelled: calls `check(now)`, which acts on whatever is due
  // and returns the next deadline (time_point::max() when there is none),
  // then sleeps until that deadline or an earlier wake_by().
  template <typename Check>
  boost::asio::awaitable<void> run(Check check) {
    for (;;) {
      armed_ = check(Clock::now());
      timer_.expires_at(armed_);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  Timer timer_;
  Clock::time_point armed_ = Clock::time_point::min();
};

// The address of the client's end of `socket`; none when the socket cannot
// tell (it is closed, or the client has already reset it).
std::optional<boost::asio::ip::address> peer_address(const boost::asio::ip::tcp::socket& socket);

// Sets the request's target and splits it at the first "?" into path and
// query (without the "?").
void set_request_target(HttpRequest& request, std::string target);

// The start of every framing's body read: a second read fails, and a
// declared length over `limit` is refused before any of it is read (413).
// Sets `started`. None when the read goes on.
std::optional<CollectedBody> refuse_body_read(bool& started, std::optional<uint64_t> declared, size_t limit);

// Fails `body` for a client that sent none of it for the body time-out (408).
void fail_silent_body(BodyBuffer& body, const ConnectionLimits& limits);

// Whether an answer's header field may go out. The length, the transfer
// coding, the connection and the content-type sniffing refusal belong to the
// framing, which states them itself; a field that could split the answer is
// dropped, never sent.
bool sendable_answer_header(std::string_view name, std::string_view value);

// The field every answer carries, whatever its status and framing: error
// bodies echo client input, and no browser may read one as anything but the
// type it is sent as.
inline constexpr std::string_view kNoSniffName = "x-content-type-options";
inline constexpr std::string_view kNoSniffValue = "nosniff";

// Whether a connection may take another request after the answer under way:
// the client asked to keep it, its request was read whole, no byte of a
// following request was dropped, and the server is not stopping.
inline bool keeps_connection(bool client_keeps, bool request_read_whole, bool nothing_dropped, bool stopping) {
  return client_keeps && request_read_whole && nothing_dropped && !stopping;
}

// Whether a connection goes on to its next request after an exchange.
inline bool serves_next(ServeOutcome outcome, bool keep_alive, bool gone) {
  return outcome == ServeOutcome::Answered && keep_alive && !gone;
}

// Closes a connection without losing what was sent on it: half-closes it,
// then waits at most the linger time for `client_done` (the client closing
// its side, or its unread input drained), then closes it. Closing with unread
// input resets the connection, which can destroy the answer before the
// client has read it.
boost::asio::awaitable<void> linger_close(boost::asio::ip::tcp::socket& socket, const ConnectionLimits& limits,
                                          boost::asio::awaitable<void> client_done);

// Reads and drops what a client still sends, at most `most` bytes, until it
// closes its side: the `client_done` of a connection whose own reads ended.
boost::asio::awaitable<void> drain_input(boost::asio::ip::tcp::socket& socket, size_t most);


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
