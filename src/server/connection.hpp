// One accepted connection: reads requests (keep-alive, pipelined), hands each
// to the application and writes its answer, a complete body or an event
// stream; a connection that opens with the HTTP/2 preface is handed to an
// HTTP/2 session instead. Used by the listener only. Every member runs on the
// connection's strand (the socket's executor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/http.hpp"
#include "server/listener.hpp"

namespace zelph {

class Http2Session;

class HttpConnection {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // `socket`'s executor must be a strand of its own.
  HttpConnection(Socket socket, std::shared_ptr<const HttpHandler> handler, HttpServerOptions options);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  Socket::executor_type executor() { return socket_.get_executor(); }

  // Serves requests until the client or the server ends the connection, then
  // closes the socket. Never throws (a handler's exception is logged and
  // answered 500 when nothing has been sent yet).
  boost::asio::awaitable<void> run();

  // Graceful stop: an idle connection closes now, a request in progress is
  // answered and an event stream runs to its end, then the connection closes.
  // On the strand.
  void shutdown();
  // Closes the socket now. On the strand.
  void force_close();

 private:
  class StreamSink;
  friend class StreamSink;
  enum class Phase { Idle, Busy, Streaming };
  enum class Opening { Http1, Http2, Closed };

  // Reads until the first bytes either are the HTTP/2 preface or cannot
  // become it; they stay in the read buffer.
  boost::asio::awaitable<Opening> read_opening();

  HttpRequest make_request();
  boost::asio::awaitable<CollectedBody> read_body(size_t limit);
  // Writes a complete answer (no body for HEAD); false when the write failed.
  boost::asio::awaitable<bool> write_complete(const HttpResponse& response, bool head, bool keep_alive);
  // Sends the head of an event stream, then runs its producer; true when the
  // stream ended cleanly and the connection may serve another request.
  boost::asio::awaitable<bool> write_stream(HttpResponse& response, bool keep_alive);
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
  bool stopping_ = false;
  Phase phase_ = Phase::Idle;
  StreamSink* sink_ = nullptr;  // the live event stream's sink, if any
  std::shared_ptr<Http2Session> h2_;  // set when the connection speaks HTTP/2
};

}  // namespace zelph
