// The server's own view of one HTTP exchange: the request head handed to the
// layers and handlers, the body read on demand under the size limit, and the
// answer (a complete body, or an event stream written after the head). The
// connection that owns an exchange reads and writes it from its own strand;
// handlers run as coroutines on that strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/json_body.hpp"

namespace zelph {

class DeadlineHold;

// The sink of an event-stream answer; the serving core makes one per
// streamed exchange, for HTTP/1.1 and HTTP/2 alike. Used by one coroutine at
// a time, on the exchange's strand.
//
// `write(piece)` sends one piece of the body (one whole event, e.g.
// "data: ...\n\n") and completes when it has been written; it returns false
// once the client has gone, and from then on nothing more is sent.
// A write may be cancelled (Asio per-operation cancellation, e.g. by losing a
// race against a deadline). A write cancelled before all its bytes went out
// resets the exchange: the client sees a cut stream, never part of an event
// followed by more, and nothing more is sent (later writes return false). A
// write cancelled after its bytes went out completes as written (true).
// The sink bounds each write by its own send-stall time-out: a client that
// reads nothing for that long gets the exchange reset and the write returns
// false. So a producer whose client stops reading waits at most that long in
// one write, and less when it races the write against a deadline of its own.
//
// The producer needs no watch of its own for the client going away: the
// serving core cancels it as soon as the client goes, also while it waits for
// its next event. A graceful stop of the server lets streams run to their end.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;
};

// The body of an event-stream answer: runs after the head has been sent,
// outside the request time-out and the in-flight permit, until it returns or
// the client goes away (then it is cancelled).
using EventProducer = std::function<boost::asio::awaitable<void>(EventSink&)>;

struct HttpResponse {
  uint16_t status = 200;
  // In the order they are sent; names in lower case. The connection adds
  // content-length (complete bodies) and nothing else.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set for an event stream instead of `body`.
  EventProducer events;
  // Whether the stream gets the keep-alive comments while it is silent: a
  // body in pieces that is no event stream (a JSON text) must get none.
  bool keepalive_comments = true;

  // Replaces every header named `name` (lower case) by one with `value`,
  // keeping the place of the first one, or appends it.
  void set_header(std::string_view name, std::string value);
  // The first value of header `name` (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A plain answer with one content type.
HttpResponse text_response(uint16_t status, std::string_view content_type, std::string body);
// 200 (or `status`) with "application/json" and the compact JSON text.
HttpResponse json_text_response(std::string body, uint16_t status = 200);

// How a handler reads the request body: at most `limit` bytes are collected;
// one byte more is over the limit and reading stops.
using BodyReader = std::function<boost::asio::awaitable<CollectedBody>(size_t limit)>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent
  std::string path;    // the target before "?"
  std::string query;   // the target after the first "?", without it
  // Every header field in arrival order; names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The authority the request line itself names, beside any "host" field:
  // that of an absolute-form target (HTTP/1.1) or the ":authority"
  // pseudo-header (HTTP/2); empty when there is none.
  std::string authority;
  // The address of the client's end of the connection, whatever the
  // framing; none for a request handed to the application directly, or when
  // the socket could not tell (then no layer may take it for a local one).
  std::optional<boost::asio::ip::address> peer;
  // The body-size limit in force for this request (set by the body-size layer).
  size_t body_limit = 0;
  // Reads the body; set by the connection. Called at most once.
  BodyReader read_body;
  // Cancels the coroutine that runs the handler, whatever the framing; set
  // by the serving core for every request it serves, so that a layer bounds
  // the work under it in place (see race_deadline_in_place). None only for a
  // request handed to a handler directly, with no exchange around it.
  std::shared_ptr<boost::asio::cancellation_signal> cancel_handler;
  // The request time-out, set by the layer that bounds the request: a
  // handler that begins a change it must answer for holds it (see
  // DeadlineHold in util/race.hpp), so a time-out never answers for work
  // that was done. None when no time-out bounds the request, and on the client
  // endpoints, which change nothing they must answer for.
  std::shared_ptr<DeadlineHold> deadline_hold;

  // The bytes of the body body() read (0 before, or when it was refused):
  // the framing gives a shard's memory back after a large one.
  mutable size_t body_bytes = 0;

  // The first value of header `name` (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // Reads the body under `body_limit`.
  boost::asio::awaitable<CollectedBody> body() const;
};

// The answer to one request; every layer and the route table have this shape.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

}  // namespace zelph
