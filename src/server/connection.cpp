#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/errors.hpp"
#include "server/h2_session.hpp"
#include "server/header_text.hpp"
#include "util/race.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr size_t kBodyChunk = 64 * 1024;
constexpr size_t kReadChunk = 4 * 1024;
// A complete answer up to this size goes out in one write with its head.
constexpr size_t kJoinedBody = 64 * 1024;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string status_line(unsigned status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.starts_with('<')) reason = "Unknown";
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line += reason;
  line += "\r\n";
  return line;
}

// Statuses whose answers have no body and so no length.
bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The path and query of a request target; a target in absolute form
// ("http://host:port/path?q") names them after its authority.
// `authority` gets the authority it names (empty for any other form).
std::string_view origin_form(std::string_view target, std::string& authority) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !boost::beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    size_t slash = rest.find_first_of("/?");
    authority = rest.substr(0, slash);
    if (slash == std::string_view::npos) return "/";
    if (rest[slash] == '?') return target.substr(scheme.size() + slash);  // "/" is implied before "?"
    return rest.substr(slash);
  }
  return target;
}

std::string head_text(const HttpResponse& response) {
  std::string head = status_line(response.status);
  for (const auto& [name, value] : response.headers) {
    if (!sendable_answer_header(name, value)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += kNoSniffName;
  head += ": ";
  head += kNoSniffValue;
  head += "\r\n";
  return head;
}

}  // namespace

HttpConnection::HttpConnection(Socket socket, std::shared_ptr<const HttpHandler> handler, HttpServerOptions options,
                               std::shared_ptr<IdleWakeup> idle_wakeup)
    : socket_(std::move(socket)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      state_wake_(socket_.get_executor(), Timer::time_point::max()),
      watchdog_(socket_.get_executor()),
      idle_wakeup_(std::move(idle_wakeup)),
      peer_(peer_address(socket_)) {}

struct HttpConnection::CallbackWatch {
  HttpConnection* conn = nullptr;  // none once the connection has ended
  bool stopped = false;
  bool serving = false;  // start_watch() has returned: the handler runs
  bool started = false;  // its first step was taken
  std::function<void()> on_gone;
  boost::asio::cancellation_signal cancel;  // of the pending wait or read
  std::unique_ptr<char[]> scratch;          // for bytes that are not kept
};

HttpConnection::~HttpConnection() {
  if (callback_watch_) callback_watch_->conn = nullptr;
}

void HttpConnection::shutdown() {
  stopping_ = true;
  if (h2_) {
    h2_->shutdown();
    return;
  }
  boost::system::error_code ignored;
  // A request in progress is answered and an event stream runs to its end;
  // only a forced close cuts them.
  if (phase_ == Phase::Idle) socket_.cancel(ignored);
}

void HttpConnection::force_close() {
  stopping_ = true;
  if (h2_) h2_->force_close();
  mark_gone();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void HttpConnection::set_idle(bool idle) {
  idle_since_.store(idle ? std::max<int64_t>(GatewayClock::now().time_since_epoch().count(), 1) : 0,
                    std::memory_order_relaxed);
  if (!idle || !idle_wakeup_) return;
  // Pairs with the listener's fence between raising `wanted` and looking
  // for idle connections: either it sees this one idle, or this sees it
  // waiting and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (idle_wakeup_->wanted.load(std::memory_order_relaxed)) idle_wakeup_->wake();
}

bool HttpConnection::reclaim() {
  if (idle_since_.load(std::memory_order_relaxed) == 0 || gone_) return false;
  if (h2_) {
    set_idle(false);
    return h2_->reclaim();
  }
  set_idle(false);
  // As the idle time-out would: the pending read ends and the connection
  // closes without an answer.
  mark_gone();
  boost::system::error_code ignored;
  socket_.close(ignored);
  return true;
}

void HttpConnection::mark_gone() {
  gone_ = true;
  state_wake_.cancel();
}

void HttpConnection::reset() {
  if (gone_ && !socket_.is_open()) return;
  mark_gone();
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void HttpConnection::arm(std::chrono::steady_clock::duration after, Expiry what) {
  deadline_ = GatewayClock::now() + after;
  expiry_ = what;
  watchdog_.wake_by(deadline_);
}

std::chrono::steady_clock::time_point HttpConnection::check_deadline(std::chrono::steady_clock::time_point now) {
  constexpr auto kNone = std::chrono::steady_clock::time_point::max();
  if (expiry_ == Expiry::None) return kNone;
  if (now < deadline_) return deadline_;
  {
    boost::system::error_code ignored;
    switch (std::exchange(expiry_, Expiry::None)) {
      case Expiry::Close:
        // A silent client between requests or inside a header.
        mark_gone();
        socket_.close(ignored);
        break;
      case Expiry::BodyStall:
        // Only the body read is pending: it ends, and the request is
        // answered 408.
        body_timed_out_ = true;
        socket_.cancel(ignored);
        break;
      case Expiry::SendStall:
        reset();
        break;
      case Expiry::None:
        break;
    }
  }
  return expiry_ == Expiry::None ? kNone : deadline_;
}

HttpRequest HttpConnection::make_request() {
  const auto& msg = parser_->get();
  HttpRequest request;
  request.method = std::string(msg.method_string());
  std::string target(origin_form(msg.target(), request.authority));
  if (target.starts_with('?')) target.insert(0, "/");
  set_request_target(request, std::move(target));
  for (const auto& field : msg) request.headers.emplace_back(ascii_lower(field.name_string()), field.value());
  request.peer = peer_;
  body_started_ = false;
  request.read_body = [this](size_t limit) { return read_body(limit); };
  return request;
}

bool HttpConnection::parse_buffered(boost::system::error_code& ec) {
  ec = {};
  if (buffer_.size() == 0) return false;
  const size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  // Waiting for more input is no failure: the socket read goes on from here.
  if (ec == http::error::need_more) ec = {};
  return true;
}

asio::awaitable<CollectedBody> HttpConnection::read_body(size_t limit) {
  std::optional<uint64_t> declared;
  if (auto length = parser_->content_length()) declared = *length;
  if (auto refused = refuse_body_read(body_started_, declared, limit)) co_return std::move(*refused);
  BodyBuffer body(limit, declared);
  if (parser_->is_done()) co_return body.take();
  const auto& msg = parser_->get();
  if (msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_bytes(kContinue)) {
      body.fail("the connection was closed");
      co_return body.take();
    }
  }
  if (!body_chunk_) body_chunk_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  char* const chunk = body_chunk_.get();
  body_reading_ = true;
  struct Reading {
    HttpConnection& c;
    ~Reading() {
      c.body_reading_ = false;
      if (c.expiry_ == Expiry::BodyStall) c.disarm();
      c.state_wake_.cancel();
    }
  } reading{*this};
  // One byte past the limit is enough to know the body is too large.
  size_t remaining = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  while (!parser_->is_done() && remaining > 0) {
    size_t want = std::min(kBodyChunk, remaining);
    auto& b = parser_->get().body();
    b.data = chunk;
    b.size = want;
    arm(options_.limits.body_timeout, Expiry::BodyStall);
    // Body bytes already received fill the chunk here and now; the socket is
    // read only when they did not.
    boost::system::error_code ec;
    if (!parse_buffered(ec) || (!ec && want == parser_->get().body().size && !parser_->is_done())) {
      size_t n = 0;
      std::tie(ec, n) = co_await http::async_read(socket_, buffer_, *parser_, kTuple);
    }
    if (ec == http::error::need_buffer) ec = {};
    size_t got = want - parser_->get().body().size;
    remaining -= got;
    if (got > 0 && !body.append(std::string_view(chunk, got))) break;
    if (body_timed_out_) {
      fail_silent_body(body, options_.limits);
      break;
    }
    if (ec) {
      body.fail(ec.message());
      break;
    }
  }
  co_return body.take();
}

asio::awaitable<bool> HttpConnection::write_bytes(std::string_view bytes) {
  if (gone_) co_return false;
  // Whatever ends the write before its last byte cuts the connection: a
  // piece cut halfway must not be followed by anything.
  struct Writing {
    HttpConnection& c;
    bool complete = false;
    ~Writing() {
      if (c.expiry_ == Expiry::SendStall) c.disarm();
      if (!complete) c.reset();
    }
  } writing{*this};
  const auto stall = options_.limits.send_timeout;
  arm(stall, Expiry::SendStall);
  size_t off = 0;
  if (writes_at_once_) {
    // Most pieces fit the socket's send buffer: written here and now, with
    // no trip through the io_context; only what is left waits below.
    boost::system::error_code ec;
    off = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      off = 0;
    } else if (ec) {
      co_return false;
    }
  }
  while (off < bytes.size()) {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data() + off, bytes.size() - off), kTuple);
    if (ec) co_return false;
    off += n;
    // Progress: the stall is counted from here.
    deadline_ = GatewayClock::now() + stall;
  }
  writing.complete = true;
  co_return true;
}

std::string HttpConnection::answer_head(const HttpResponse& response, bool stream) {
  std::string head = head_text(response);
  if (stream) {
    if (chunked_) head += "transfer-encoding: chunked\r\n";
  } else if (!bodiless_status(response.status)) {
    head += "content-length: " + std::to_string(response.body.size()) + "\r\n";
  }
  if (!keep_alive_) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

asio::awaitable<bool> HttpConnection::send_complete(const HttpResponse& response, bool head_only) {
  const auto& msg = parser_->get();
  keep_alive_ = keeps_connection(msg.version() >= 11 && msg.keep_alive(), parser_->is_done(), reusable_, stopping_);
  std::string out = answer_head(response, false);
  if (head_only || bodiless_status(response.status)) co_return co_await write_bytes(out);
  if (response.body.size() <= kJoinedBody) {
    out += response.body;
    co_return co_await write_bytes(out);
  }
  if (!co_await write_bytes(out)) co_return false;
  co_return co_await write_bytes(response.body);
}

asio::awaitable<bool> HttpConnection::send_stream_head(const HttpResponse& response, bool head_only) {
  const auto& msg = parser_->get();
  // An HTTP/1.0 client reads the stream to the connection's end.
  chunked_ = msg.version() >= 11 || head_only;
  keep_alive_ = keeps_connection(msg.version() >= 11 && msg.keep_alive(), parser_->is_done(), reusable_, stopping_);
  const std::string head = answer_head(response, true);
  co_return co_await write_bytes(head);
}

asio::awaitable<bool> HttpConnection::write_piece(std::string_view piece) {
  if (!chunked_) co_return co_await write_bytes(piece);
  std::string framed = fmt::format("{:x}\r\n", piece.size());
  framed += piece;
  framed += "\r\n";
  co_return co_await write_bytes(framed);
}

asio::awaitable<bool> HttpConnection::end_stream() {
  if (!chunked_) {
    keep_alive_ = false;
    co_return !gone_;
  }
  static constexpr std::string_view kLast = "0\r\n\r\n";
  const bool ended = co_await write_bytes(kLast);
  keep_alive_ = keep_alive_ && ended && reusable_;
  co_return ended;
}

// Watches step by step from callbacks: waits until the body has been read
// whole, then reads the socket, keeping bytes of a pipelined request for the
// next round, until the client goes. The body is the handler's to read: a
// body never read leaves the client unwatched; the request time-out still
// bounds the request.
void HttpConnection::start_watch(std::function<void()> on_gone) {
  stop_watch();
  auto w = std::make_shared<CallbackWatch>();
  w->conn = this;
  w->on_gone = std::move(on_gone);
  callback_watch_ = w;
  if (watch_reads_ > 0 && !gone_) {
    // A read of the watch before this one still waits in the queue to hand
    // over what it took: this watch reads only after it, from its completion.
    w->serving = true;
    return;
  }
  watch_step(w);
  w->serving = true;
}

void HttpConnection::stop_watch() {
  if (!callback_watch_) return;
  std::shared_ptr<CallbackWatch> w = std::move(callback_watch_);
  w->stopped = true;
  w->cancel.emit(asio::cancellation_type::terminal);
}

void HttpConnection::watch_step(const std::shared_ptr<CallbackWatch>& w) {
  w->started = true;
  if (gone_) {
    // Gone while the handler read the body, or before it started.
    w->stopped = true;
    w->on_gone();
    if (w->serving) serving_signal_->emit(asio::cancellation_type::terminal);
    return;
  }
  if (body_reading_ || !parser_->is_done()) {
    state_wake_.async_wait(asio::bind_cancellation_slot(w->cancel.slot(), [w](boost::system::error_code) {
      if (w->conn != nullptr && !w->stopped) w->conn->watch_step(w);
    }));
    return;
  }
  const bool kept = reusable_ && buffer_.size() < options_.limits.read_ahead_bytes;
  asio::mutable_buffer space;
  if (kept) {
    space = buffer_.prepare(kReadChunk);
  } else {
    reusable_ = false;
    if (!w->scratch) w->scratch = std::make_unique_for_overwrite<char[]>(kReadChunk);
    space = asio::buffer(w->scratch.get(), kReadChunk);
  }
  ++watch_reads_;
  socket_.async_read_some(space, asio::bind_cancellation_slot(
                                     w->cancel.slot(), [w, kept](boost::system::error_code ec, size_t n) {
                                       HttpConnection* conn = w->conn;
                                       if (conn == nullptr) return;
                                       --conn->watch_reads_;
                                       conn->watch_read_done(w, kept, ec, n);
                                       // A watch started while this read was
                                       // still queued takes over from here.
                                       const auto& next = conn->callback_watch_;
                                       if (next && next != w && !next->stopped && !next->started &&
                                           conn->watch_reads_ == 0) {
                                         conn->watch_step(next);
                                       }
                                     }));
}

void HttpConnection::watch_read_done(const std::shared_ptr<CallbackWatch>& w, bool kept, boost::system::error_code ec,
                                     size_t n) {
  // Bytes read before the watch stopped still belong to the next request;
  // nothing has touched the buffer since, as the connection goes on only
  // after the completions queued before it.
  if (kept) buffer_.commit(n);
  if (w->stopped) return;
  if (!ec) {
    watch_step(w);
    return;
  }
  mark_gone();
  w->stopped = true;
  w->on_gone();
  serving_signal_->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> HttpConnection::close_gracefully(bool unread_input) {
  if (unread_input && socket_.is_open()) {
    // Reads and drops what the client still sends of a request it did not
    // finish, for a while, so that the answer is not lost to a reset.
    co_await linger_close(socket_, options_.limits, drain_input(socket_, options_.limits.linger_bytes));
    co_return;
  }
  boost::system::error_code ignored;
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
    if (stopping_ || gone_) co_return Opening::Closed;
    // What comes after the opening stays in the buffer for the request (or
    // the HTTP/2 session): one read takes it all.
    auto space = buffer_.prepare(kReadChunk);
    set_idle(n == 0);
    auto [ec, got] = co_await socket_.async_read_some(space, kTuple);
    set_idle(false);
    if (ec) co_return n == 0 || gone_ ? Opening::Closed : Opening::Http1;
    buffer_.commit(got);
  }
}

asio::awaitable<bool> HttpConnection::await_next_request() {
  // A read of the stopped watch may have taken the start of this request and
  // still wait in the queue to hand it over (a read that finds bytes at once
  // completes through the queue): it goes first.
  while (watch_reads_ > 0) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  // A graceful stop that came while this waited found no read to cancel.
  if (stopping_) co_return false;
  if (buffer_.size() > 0) co_return true;
  arm(options_.limits.keepalive_timeout, Expiry::Close);
  auto space = buffer_.prepare(kReadChunk);
  set_idle(true);
  auto [ec, n] = co_await socket_.async_read_some(space, kTuple);
  set_idle(false);
  buffer_.commit(n);
  disarm();
  co_return !ec && n > 0;
}

asio::awaitable<void> HttpConnection::serve() {
  // A new connection has the header time-out to send its first request.
  arm(options_.limits.header_timeout, Expiry::Close);
  const Opening opening = co_await read_opening();
  disarm();
  if (opening == Opening::Closed) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  if (opening == Opening::Http2) {
    // An HTTP/2 connection with no stream open is idle as a keep-alive
    // HTTP/1.1 one is between requests: it makes room at the cap too.
    h2_ = std::make_shared<Http2Session>(socket_, handler_, options_, [this](bool idle) { set_idle(idle); });
    co_return;
  }
  bool unread_input = false;
  for (;;) {
    phase_ = Phase::Idle;
    if (stopping_ || gone_ || !socket_.is_open()) break;
    if (!co_await await_next_request()) break;
    arm(options_.limits.header_timeout, Expiry::Close);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(options_.limits.max_header_bytes, UINT32_MAX)));
    // The body reader applies the request's own limit.
    parser_->body_limit(boost::none);
    // A head received whole is parsed here and now; only one still on its
    // way is read from the socket (whose read would then complete through
    // another turn of the io_context).
    boost::system::error_code ec;
    if (!parse_buffered(ec) || (!ec && !parser_->is_header_done())) {
      size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_header(socket_, buffer_, *parser_, kTuple);
    }
    disarm();
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A request the parser cannot read: the same JSON error body as
        // every other refusal, so a client reads why.
        const bool too_large = ec == http::error::header_limit;
        HttpResponse bad = error_response_with(
            too_large ? 431 : 400, "invalid_request_error",
            too_large ? fmt::format("request header fields are larger than {} bytes", options_.limits.max_header_bytes)
                      : std::string("the request could not be read as HTTP/1.1"));
        keep_alive_ = false;
        co_await write_bytes(answer_head(bad, false) + bad.body);
        unread_input = true;
      }
      break;
    }
    phase_ = Phase::Busy;
    HttpRequest request = make_request();
    keep_alive_ = false;
    reusable_ = true;
    body_timed_out_ = false;
    const ServeOutcome outcome = co_await serve_exchange(*this, request, *handler_, options_.limits);
    unread_input = !parser_->is_done();
    if (!serves_next(outcome, keep_alive_, gone_)) break;
  }
  phase_ = Phase::Busy;
  co_await close_gracefully(unread_input && !gone_);
}

asio::awaitable<void> HttpConnection::run() {
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  boost::system::error_code blocking;
  socket_.non_blocking(true, blocking);
  writes_at_once_ = !blocking;
  try {
    co_await race(serve(), watchdog_.run([this](auto now) { return check_deadline(now); }));
  } catch (const std::exception&) {
    // Only a cancellation of the whole server ends up here.
  }
  if (!h2_) {
    socket_.close(ignored);
    // A stopped watch's read, cancelled or ended with the socket, may still
    // wait in the queue to hand over to this connection: the connection
    // outlives it.
    while (watch_reads_ > 0) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    co_return;
  }
  auto data = buffer_.data();
  std::string received(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  if (stopping_) h2_->shutdown();
  auto session = h2_;
  co_await session->run(std::move(received));
}

}  // namespace zelph
