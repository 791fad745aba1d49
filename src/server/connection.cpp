#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "server/errors.hpp"
#include "server/h2_session.hpp"
#include "util/log.hpp"
#include "util/race.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kLogTarget = "zelphgw::server";
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;
// Bytes of a following request kept while an event stream runs; past this
// the rest is dropped and the connection closes after the stream.
constexpr size_t kReadAheadLimit = 64 * 1024;
// How long and how much a closing connection still reads of a request body
// it did not consume, so that its answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

bool header_text_ok(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Framing headers belong to the connection, not to the handler.
bool framing_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection";
}

std::string status_line(unsigned status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.starts_with('<')) reason = "Unknown";
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line += reason;
  line += "\r\n";
  return line;
}

std::string head_text(const HttpResponse& response) {
  std::string head = status_line(response.status);
  for (const auto& [name, value] : response.headers) {
    // A header that could split the answer is dropped, never sent.
    if (name.empty() || framing_header(name) || !header_text_ok(name) || !header_text_ok(value)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  return head;
}

}  // namespace

// The sink of one event stream: frames each piece as a chunk, keeps the
// stream alive while the producer is silent, and watches the socket for the
// client going away. Lives in the stream's coroutine on the strand.
class HttpConnection::StreamSink final : public EventSink {
 public:
  StreamSink(HttpConnection& conn, bool chunked, bool keep_reading)
      : conn_(conn),
        chunked_(chunked),
        keep_reading_(keep_reading),
        idle_(conn.socket_.get_executor(), asio::steady_timer::time_point::max()),
        closed_timer_(conn.socket_.get_executor(), asio::steady_timer::time_point::max()),
        last_write_(std::chrono::steady_clock::now()) {}

  asio::awaitable<bool> write(std::string_view piece) override {
    // An empty chunk would end the body.
    if (piece.empty()) co_return !gone_;
    std::string framed;
    if (chunked_) {
      framed = fmt::format("{:x}\r\n", piece.size());
      framed += piece;
      framed += "\r\n";
    } else {
      framed = std::string(piece);
    }
    co_return co_await send(std::move(framed));
  }

  asio::awaitable<void> closed() override {
    while (!closing_) {
      co_await closed_timer_.async_wait(kTuple);
      if (!closing_) co_await throw_if_cancelled();
    }
  }

  // Marks the stream as closing: closed() completes.
  void signal_closed() {
    closing_ = true;
    closed_timer_.cancel();
  }

  bool gone() const { return gone_; }
  // Whether bytes of the next request may be in the read buffer undamaged.
  bool reusable() const { return !gone_ && keep_reading_; }

  asio::awaitable<void> finish() {
    if (!chunked_) co_return;
    std::string last = "0\r\n\r\n";
    co_await send(std::move(last));
  }

  // Completes when the client has gone: its side of the socket reads end of
  // stream or fails, or a write failed.
  asio::awaitable<void> watch() { co_await race(watch_socket(), keep_alive()); }

 private:
  asio::awaitable<bool> send(std::string bytes) {
    while (writing_) {
      idle_.expires_at(asio::steady_timer::time_point::max());
      co_await idle_.async_wait(kTuple);
      co_await throw_if_cancelled();
    }
    if (gone_) co_return false;
    writing_ = true;
    // A piece is written whole or the stream is cut: cancelling the write
    // halfway would leave a broken chunk behind a stream that still ends
    // cleanly. So the write itself is not cancellable; it ends when the
    // bytes are out or the socket fails or is closed.
    auto [ec, n] = co_await asio::async_write(conn_.socket_, asio::buffer(bytes),
                                              asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
    writing_ = false;
    last_write_ = std::chrono::steady_clock::now();
    idle_.cancel();
    // A failed write leaves the stream cut: nothing more goes out.
    if (ec) mark_gone();
    co_return !ec;
  }

  void mark_gone() {
    gone_ = true;
    signal_closed();
    gone_timer_wake();
  }

  void gone_timer_wake() {
    if (ka_timer_) ka_timer_->cancel();
  }

  asio::awaitable<void> watch_socket() {
    std::array<char, 4096> scratch;
    for (;;) {
      size_t n = 0;
      boost::system::error_code ec;
      if (keep_reading_ && conn_.buffer_.size() < kReadAheadLimit) {
        auto space = conn_.buffer_.prepare(4096);
        std::tie(ec, n) = co_await conn_.socket_.async_read_some(space, kTuple);
        conn_.buffer_.commit(n);
      } else {
        keep_reading_ = false;
        std::tie(ec, n) = co_await conn_.socket_.async_read_some(asio::buffer(scratch), kTuple);
      }
      if (!ec) continue;
      if (ec == asio::error::operation_aborted) {
        auto state = co_await asio::this_coro::cancellation_state;
        // Cancelled by the race: the stream ended first.
        if (state.cancelled() != asio::cancellation_type::none) co_return;
      }
      mark_gone();
      co_return;
    }
  }

  asio::awaitable<void> keep_alive() {
    asio::steady_timer timer(conn_.socket_.get_executor());
    ka_timer_ = &timer;
    struct Reset {
      asio::steady_timer** slot;
      ~Reset() { *slot = nullptr; }
    } reset{&ka_timer_};
    const auto interval = conn_.options_.event_keepalive;
    while (!gone_) {
      if (writing_) {
        timer.expires_after(interval);
      } else {
        timer.expires_at(last_write_ + interval);
      }
      co_await timer.async_wait(kTuple);
      co_await throw_if_cancelled();
      if (gone_) break;
      if (writing_ || std::chrono::steady_clock::now() < last_write_ + interval) continue;
      // Named first: g++ 12 mishandles a conditional temporary inside co_await.
      std::string comment = chunked_ ? "3\r\n:\n\n\r\n" : ":\n\n";
      co_await send(std::move(comment));
      co_await throw_if_cancelled();
    }
  }

  HttpConnection& conn_;
  const bool chunked_;
  bool keep_reading_;
  bool writing_ = false;
  bool gone_ = false;
  bool closing_ = false;
  asio::steady_timer idle_;          // woken when a write ends
  asio::steady_timer closed_timer_;  // woken when the stream starts closing
  asio::steady_timer* ka_timer_ = nullptr;
  std::chrono::steady_clock::time_point last_write_;
};

HttpConnection::HttpConnection(Socket socket, std::shared_ptr<const HttpHandler> handler, HttpServerOptions options)
    : socket_(std::move(socket)), handler_(std::move(handler)), options_(options) {}

void HttpConnection::shutdown() {
  stopping_ = true;
  if (h2_) {
    h2_->shutdown();
    return;
  }
  boost::system::error_code ignored;
  // An event stream in progress runs to its end; only a forced close cuts it.
  if (phase_ == Phase::Idle) socket_.cancel(ignored);
}

void HttpConnection::force_close() {
  stopping_ = true;
  if (h2_) h2_->force_close();
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (sink_) sink_->signal_closed();
}

HttpRequest HttpConnection::make_request() {
  const auto& msg = parser_->get();
  HttpRequest request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (const auto& field : msg) request.headers.emplace_back(ascii_lower(field.name_string()), field.value());
  body_started_ = false;
  request.read_body = [this](size_t limit) { return read_body(limit); };
  return request;
}

asio::awaitable<CollectedBody> HttpConnection::read_body(size_t limit) {
  BodyBuffer body(limit);
  if (body_started_) {
    body.fail("the request body was already read");
    co_return body.take();
  }
  body_started_ = true;
  if (parser_->is_done()) co_return body.take();
  const auto& msg = parser_->get();
  if (msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
    if (ec) {
      body.fail(ec.message());
      co_return body.take();
    }
  }
  if (!body_chunk_) body_chunk_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  char* const chunk = body_chunk_.get();
  // One byte past the limit is enough to know the body is too large.
  size_t remaining = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  while (!parser_->is_done() && remaining > 0) {
    size_t want = std::min(kBodyChunk, remaining);
    auto& b = parser_->get().body();
    b.data = chunk;
    b.size = want;
    auto [ec, n] = co_await http::async_read(socket_, buffer_, *parser_, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = want - parser_->get().body().size;
    remaining -= got;
    if (got > 0 && !body.append(std::string_view(chunk, got))) break;
    if (ec) {
      body.fail(ec.message());
      break;
    }
  }
  co_return body.take();
}

asio::awaitable<bool> HttpConnection::write_complete(const HttpResponse& response, bool head, bool keep_alive) {
  std::string out = head_text(response);
  out += "content-length: " + std::to_string(response.body.size()) + "\r\n";
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  if (!head) out += response.body;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
  co_return !ec;
}

asio::awaitable<bool> HttpConnection::write_stream(HttpResponse& response, bool keep_alive) {
  const bool chunked = parser_->get().version() >= 11;
  keep_alive = keep_alive && chunked;
  std::string head = head_text(response);
  if (chunked) head += "transfer-encoding: chunked\r\n";
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head), kTuple);
  if (ec) co_return false;

  StreamSink sink(*this, chunked, keep_alive);
  sink_ = &sink;
  phase_ = Phase::Streaming;
  struct Clear {
    HttpConnection* c;
    ~Clear() {
      c->sink_ = nullptr;
      c->phase_ = Phase::Busy;
    }
  } clear{this};
  EventProducer producer = std::move(response.events);
  bool produced = false;
  try {
    auto outcome = co_await race(producer(sink), sink.watch());
    produced = outcome.index() == 0;
  } catch (const std::exception& e) {
    log::error(kLogTarget, "event stream failed", {{"error", e.what()}});
  }
  if (!produced || sink.gone()) co_return false;
  co_await sink.finish();
  co_return sink.reusable() && keep_alive;
}

asio::awaitable<void> HttpConnection::close_gracefully(bool unread_input) {
  boost::system::error_code ignored;
  if (unread_input && socket_.is_open()) {
    // Closing with unread input resets the connection, which can destroy the
    // answer before the client has read it; so read and drop for a while.
    socket_.shutdown(Socket::shutdown_send, ignored);
    auto drain = [](Socket& s) -> asio::awaitable<void> {
      std::array<char, 16 * 1024> scratch;
      size_t total = 0;
      while (total < kLingerBytes) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kTuple);
        if (ec) co_return;
        total += n;
      }
    };
    try {
      co_await race(drain(socket_), sleep_for(kLingerTime));
    } catch (const std::exception&) {
    }
  }
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<HttpConnection::Opening> HttpConnection::read_opening() {
  for (;;) {
    auto data = buffer_.data();
    std::string_view have(static_cast<const char*>(data.data()), data.size());
    size_t n = std::min(have.size(), kHttp2Preface.size());
    if (have.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Opening::Http1;
    if (n == kHttp2Preface.size()) co_return Opening::Http2;
    if (stopping_) co_return Opening::Closed;
    auto space = buffer_.prepare(kHttp2Preface.size() - n);
    auto [ec, got] = co_await socket_.async_read_some(space, kTuple);
    if (ec) co_return n == 0 ? Opening::Closed : Opening::Http1;
    buffer_.commit(got);
  }
}

asio::awaitable<void> HttpConnection::run() {
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  const Opening opening = co_await read_opening();
  if (opening == Opening::Closed) {
    socket_.close(ignored);
    co_return;
  }
  if (opening == Opening::Http2) {
    auto data = buffer_.data();
    std::string received(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    h2_ = std::make_shared<Http2Session>(socket_, handler_, options_);
    if (stopping_) h2_->shutdown();
    auto session = h2_;
    co_await session->run(std::move(received));
    co_return;
  }
  bool unread_input = false;
  for (;;) {
    phase_ = Phase::Idle;
    if (stopping_ || !socket_.is_open()) break;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body reader applies the request's own limit.
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, kTuple);
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        // A request the parser cannot read.
        HttpResponse bad;
        bad.status = ec == http::error::header_limit ? 431 : 400;
        co_await write_complete(bad, false, false);
        unread_input = true;
      }
      break;
    }
    phase_ = Phase::Busy;
    HttpRequest request = make_request();
    const bool head = request.method == "HEAD";
    HttpResponse response;
    bool failed = false;
    try {
      response = co_await (*handler_)(request);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "request handler failed", {{"error", e.what()}, {"path", request.path}});
      failed = true;
    }
    if (failed) response = error_response_with(500, "internal_error", "internal server error");
    const auto& msg = parser_->get();
    bool keep_alive = !failed && msg.version() >= 11 && msg.keep_alive() && parser_->is_done() && !stopping_;
    unread_input = !parser_->is_done();
    if (!response.events) {
      if (!co_await write_complete(response, head, keep_alive)) break;
    } else if (head) {
      // The head a GET would get; the producer never runs.
      std::string out = head_text(response) + "transfer-encoding: chunked\r\n";
      if (!keep_alive) out += "connection: close\r\n";
      out += "\r\n";
      auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
      if (wec) break;
    } else {
      keep_alive = co_await write_stream(response, keep_alive);
    }
    if (!keep_alive) break;
  }
  phase_ = Phase::Busy;
  co_await close_gracefully(unread_input);
}

}  // namespace zelph
