#include "server/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/errors.hpp"
#include "server/exchange.hpp"
#include "server/header_text.hpp"
#include "util/free_memory.hpp"
#include "util/log.hpp"
#include "util/race.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "zelphgw::server";
const auto kH2Tuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kWriteBatch = 64 * 1024;

// Large enough that the streams' unread bodies together never close the
// connection's window on each other; at most what HTTP/2 allows.
int32_t connection_window(const ConnectionLimits& limits) {
  const uint64_t want = (uint64_t{limits.http2_max_streams} + 1) * limits.http2_stream_window;
  return static_cast<int32_t>(std::min<uint64_t>(want, INT32_MAX));
}

std::chrono::steady_clock::time_point now() { return GatewayClock::now(); }

// A declared request length, when the header holds one number.
std::optional<uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// Fields that belong to an HTTP/1.1 connection and are malformed in HTTP/2
// (beside those no framing lets a handler send).
bool http1_connection_header(std::string_view name) {
  return name == "keep-alive" || name == "proxy-connection" || name == "upgrade" || name == "te";
}

}  // namespace

// One request stream. Created when its headers begin, known to the session
// until nghttp2 closes it, and held by its coroutine while that runs.
struct Http2Session::Stream : std::enable_shared_from_this<Http2Session::Stream> {
  Stream(int32_t stream_id, const Socket::executor_type& ex)
      : id(stream_id), opened_at(now()), wake(ex, Timer::time_point::max()) {}

  bool pending() const { return out_pos < out.size(); }

  const int32_t id;
  // The request as it arrives.
  std::string method;
  std::string path;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t header_bytes = 0;
  // Request body received and not yet read; `unconsumed` of it still holds
  // flow-control credit.
  std::string in;
  size_t unconsumed = 0;
  size_t body_held = 0;       // bytes this stream counts against the connection's budget
  bool remote_done = false;   // the client has ended its side
  bool body_started = false;  // the handler asked for the body
  bool discard = false;       // body data is no longer wanted
  bool body_waiting = false;  // the handler waits for body data
  bool budget_waiting = false;  // the handler waits for room in the connection's body budget
  bool body_timed_out = false;  // the watchdog ended a silent body
  std::chrono::steady_clock::time_point body_progress;  // the body's last data, or the wait's start
  const std::chrono::steady_clock::time_point opened_at;  // its headers began
  std::optional<uint64_t> declared;  // the request's content-length, if any
  // The answer's body: `out` from `out_pos` waits for the data source.
  std::string out;
  size_t out_pos = 0;
  bool eof = false;       // nothing follows `out`
  bool deferred = false;  // the data source waits for resume
  // When the data source last took bytes of `out`, or `out` was filled.
  std::chrono::steady_clock::time_point out_progress;
  bool closed = false;   // nghttp2 has closed the stream
  bool gone = false;     // nothing more reaches the client
  bool running = false;  // its coroutine runs
  bool started = false;  // its coroutine was started
  // The departure watch of its exchange, while one runs.
  bool watching = false;
  std::function<void()> on_gone;
  // Woken on every change a waiter of this stream looks at; never re-armed,
  // so every waiter wakes.
  Timer wake;
  asio::cancellation_signal cancel;
};

// One stream as an exchange of the serving core.
class Http2Session::StreamExchange final : public Exchange {
 public:
  StreamExchange(Http2Session& session, const std::shared_ptr<Stream>& stream)
      : session_(session), stream_(*stream), signal_(stream, &stream->cancel) {}

  asio::awaitable<bool> send_complete(const HttpResponse& response, bool head_only) override {
    if (stream_.gone) co_return false;
    co_return session_.submit(stream_, response, !head_only);
  }

  asio::awaitable<bool> send_stream_head(const HttpResponse& response, bool head_only) override {
    if (stream_.gone) co_return false;
    co_return session_.submit(stream_, response, !head_only);
  }

  asio::awaitable<bool> write_piece(std::string_view piece) override {
    // A piece cut halfway (the write was cancelled) must not be followed by
    // anything: the stream is reset.
    struct Writing {
      Http2Session& h;
      Stream& s;
      bool complete = false;
      ~Writing() {
        if (!complete) h.reset_stream(s);
      }
    } writing{session_, stream_};
    // Named first: g++ 12 mishandles some temporaries inside co_await.
    std::string copy(piece);
    const bool sent = co_await session_.send_piece(stream_, std::move(copy));
    writing.complete = true;
    co_return sent;
  }

  asio::awaitable<bool> end_stream() override {
    if (stream_.gone) co_return false;
    stream_.eof = true;
    if (stream_.deferred) {
      stream_.deferred = false;
      nghttp2_session_resume_data(session_.session_, stream_.id);
    }
    session_.signal();
    co_return true;
  }

  void reset() override { session_.reset_stream(stream_); }

  void start_watch(std::function<void()> on_gone) override {
    if (stream_.gone) {
      stream_.watching = false;
      on_gone();
      return;
    }
    stream_.on_gone = std::move(on_gone);
    stream_.watching = true;
  }

  void stop_watch() override {
    stream_.watching = false;
    stream_.on_gone = nullptr;
  }

  const std::shared_ptr<asio::cancellation_signal>& serving_signal() const override { return signal_; }

  bool gone() const override { return stream_.gone; }

 private:
  Http2Session& session_;
  Stream& stream_;
  // The stream's own signal, kept alive with the stream.
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// nghttp2's callbacks. They run inside the session's own calls into nghttp2
// (on the strand) and only touch streams through the session's map.
struct Callbacks {
  static Http2Session& of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static std::shared_ptr<Http2Session::Stream> find(Http2Session& h, int32_t id) {
    auto it = h.streams_.find(id);
    return it == h.streams_.end() ? nullptr : it->second;
  }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& h = of(user_data);
    auto s = std::make_shared<Http2Session::Stream>(frame->hd.stream_id, h.socket_.get_executor());
    h.mark_idle(false);
    // Its header has a time-out of its own.
    h.watchdog_.wake_by(s->opened_at + h.options_.limits.header_timeout);
    h.streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = find(of(user_data), frame->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen + 32;
    // Resets the stream.
    if (s->header_bytes > of(user_data).options_.limits.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->method = std::move(v);
    } else if (n == ":path") {
      s->path = std::move(v);
    } else if (n == ":authority") {
      s->authority = std::move(v);
    } else if (!n.starts_with(':')) {
      s->headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& h = of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = find(h, frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) h.ready_[s->id] = s;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->remote_done = true;
      s->wake.cancel();
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                        void* user_data) {
    auto s = find(of(user_data), id);
    if (!s || s->discard) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->unconsumed += len;
    s->body_progress = now();
    s->wake.cancel();
    return 0;
  }

  static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto s = find(of(user_data), frame->hd.stream_id);
    // The answer is complete and the rest of the request is not wanted: end
    // the stream rather than leave it open for a body nobody reads.
    if (s && !s->remote_done) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int stream_close(nghttp2_session* session, int32_t id, uint32_t, void* user_data) {
    Http2Session& h = of(user_data);
    auto it = h.streams_.find(id);
    if (it == h.streams_.end()) return 0;
    std::shared_ptr<Http2Session::Stream> s = std::move(it->second);
    h.streams_.erase(it);
    h.ready_.erase(id);
    s->closed = true;
    s->gone = true;
    if (s->unconsumed > 0) nghttp2_session_consume_connection(session, s->unconsumed);
    s->unconsumed = 0;
    s->in.clear();
    s->wake.cancel();
    // A stream closed under a running handler was reset by the client: the
    // handler is cancelled as when an HTTP/1.1 client goes away.
    h.announce_departure(s, true);
    if (h.streams_.empty() && h.running_ == 0) h.became_idle();
    h.signal();
    return 0;
  }

  static ssize_t read_data(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user_data) {
    auto s = find(of(user_data), id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, s->out.size() - s->out_pos);
    if (n > 0) {
      std::memcpy(buf, s->out.data() + s->out_pos, n);
      s->out_progress = now();
    }
    s->out_pos += n;
    if (!s->pending()) {
      s->out.clear();
      s->out_pos = 0;
      s->wake.cancel();
    }
    if (!s->pending() && s->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(Socket& socket, std::shared_ptr<const HttpHandler> handler, HttpServerOptions options,
                           std::function<void(bool)> on_idle)
    : socket_(socket),
      handler_(std::move(handler)),
      options_(options),
      on_idle_(std::move(on_idle)),
      wake_(socket.get_executor(), Timer::time_point::max()),
      watchdog_(socket.get_executor()),
      peer_(peer_address(socket)) {}

Http2Session::~Http2Session() {
  if (session_) nghttp2_session_del(session_);
}

void Http2Session::signal() { wake_.cancel(); }

void Http2Session::became_idle() {
  idle_since_ = now();
  watchdog_.wake_by(idle_since_ + options_.limits.http2_idle_timeout);
  mark_idle(!stopping_ && !closed_);
}

void Http2Session::mark_idle(bool idle) {
  if (on_idle_) on_idle_(idle);
}

bool Http2Session::reclaim() {
  if (!session_ || closed_ || stopping_ || forced_ || failed_ || peer_gone_ || !streams_.empty() || running_ > 0) {
    return false;
  }
  reclaimed_ = true;
  shutdown();
  return true;
}

asio::awaitable<void> Http2Session::wait_on(Timer& timer) {
  co_await timer.async_wait(kH2Tuple);
  co_await throw_if_cancelled();
}

void Http2Session::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  mark_idle(false);
  if (!session_ || closed_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  signal();
}

void Http2Session::force_close() {
  forced_ = true;
  cancel_all_streams();
  boost::system::error_code ignored;
  socket_.close(ignored);
  signal();
}

void Http2Session::cancel_all_streams() {
  ready_.clear();
  for (auto& [id, s] : streams_) {
    s->gone = true;
    s->wake.cancel();
    announce_departure(s, true);
  }
}

void Http2Session::announce_departure(const std::shared_ptr<Stream>& s, bool cancel) {
  if (!s->running || !(cancel || s->watching)) return;
  // Posted, so nothing runs inside nghttp2's call or the stream's own
  // coroutine; the watch hears of it first.
  asio::post(socket_.get_executor(), [s, cancel] {
    if (!s->running) return;
    if (s->watching) {
      s->watching = false;
      auto on_gone = std::move(s->on_gone);
      s->on_gone = nullptr;
      on_gone();
    } else if (!cancel) {
      return;
    }
    s->cancel.emit(asio::cancellation_type::terminal);
  });
}

void Http2Session::consume(Stream& s, size_t n) {
  n = std::min(n, s.unconsumed);
  if (n == 0) return;
  s.unconsumed -= n;
  if (!s.closed) nghttp2_session_consume(session_, s.id, n);
  signal();
}

bool Http2Session::may_hold(const Stream& s, size_t n) const {
  if (body_held_ + n <= options_.limits.http2_body_budget) return true;
  // Past the budget only the oldest stream holding a body may go on (up to
  // its own limit): it is never waiting on a later one, so the connection
  // always moves.
  for (const auto& [id, other] : streams_) {
    if (id < s.id && other->body_held > 0) return false;
  }
  return true;
}

void Http2Session::wake_budget_waiters() {
  for (const auto& [id, s] : streams_) {
    if (s->budget_waiting) s->wake.cancel();
  }
}

bool Http2Session::finished() const {
  if (forced_ || failed_ || peer_gone_) return true;
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

void Http2Session::start_ready_streams() {
  auto ready = std::move(ready_);
  ready_.clear();
  if (closed_ || forced_) return;
  for (auto& [id, s] : ready) {
    if (s->gone) continue;
    s->running = true;
    s->started = true;
    ++running_;
    // The completion handler keeps the stream, and so the signal behind the
    // coroutine's cancellation slot, alive until the spawned operation has
    // let go of that slot; the coroutine's own reference ends earlier.
    asio::co_spawn(socket_.get_executor(), serve_stream(shared_from_this(), s),
                   asio::bind_cancellation_slot(s->cancel.slot(), [stream = s](std::exception_ptr) {}));
  }
}

asio::awaitable<void> Http2Session::run(std::string received) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  bool made = nghttp2_session_callbacks_new(&callbacks) == 0 && nghttp2_option_new(&option) == 0;
  if (made) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_close);
    // Body credit goes back only as handlers read, which bounds what waits.
    nghttp2_option_set_no_auto_window_update(option, 1);
    made = nghttp2_session_server_new2(&session_, callbacks, this, option) == 0;
  }
  if (callbacks) nghttp2_session_callbacks_del(callbacks);
  if (option) nghttp2_option_del(option);
  boost::system::error_code ignored;
  if (!made) {
    session_ = nullptr;
    log::error(kLogTarget, "could not start an HTTP/2 session", {});
    socket_.close(ignored);
    co_return;
  }

  const ConnectionLimits& limits = options_.limits;
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.http2_max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min<uint32_t>(limits.http2_stream_window, INT32_MAX)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(limits.max_header_bytes, UINT32_MAX))},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window(limits));
  if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(received.data()), received.size()) < 0) {
    failed_ = true;
  }
  if (stopping_) {
    stopping_ = false;
    shutdown();
  }
  start_ready_streams();

  reading_ = true;
  idle_since_ = now();
  mark_idle(!stopping_ && streams_.empty() && running_ == 0);
  asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), asio::detached);
  try {
    co_await race(write_loop(), watchdog_.run([this](auto t) { return check_deadlines(t); }));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "HTTP/2 connection failed", {{"error", e.what()}});
  }

  closed_ = true;
  mark_idle(false);
  cancel_all_streams();
  // A reclaimed connection makes room at once: nothing of the client's is
  // under way on it to wait for.
  if (!forced_ && !peer_gone_ && !reclaimed_ && socket_.is_open()) {
    // The GOAWAY must not be lost to a reset: the read loop reads on until
    // the client closes its side.
    auto reader_ended = [](Http2Session& h) -> asio::awaitable<void> {
      while (h.reading_) co_await h.wake_.async_wait(kH2Tuple);
    };
    co_await linger_close(socket_, options_.limits, reader_ended(*this));
  } else {
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  while (reading_ || running_ > 0) co_await wake_.async_wait(kH2Tuple);
  on_idle_ = nullptr;
  // An answer the client never took waited in its stream until now, after
  // its exchange had asked for the give-back: drop it and ask again.
  bool held_large = false;
  for (auto& [id, s] : streams_) {
    held_large = held_large || s->out.size() >= kLargeWorkBytes;
    std::string().swap(s->out);
  }
  if (held_large) return_free_memory_when_quiet(socket_.get_executor());
}

asio::awaitable<void> Http2Session::read_loop([[maybe_unused]] std::shared_ptr<Http2Session> self) {
  std::array<uint8_t, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kH2Tuple);
    if (ec) {
      if (!closed_) peer_gone_ = true;
      break;
    }
    // Closing: what still arrives is dropped.
    if (closed_) continue;
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) {
      failed_ = true;
      break;
    }
    start_ready_streams();
    signal();
  }
  reading_ = false;
  signal();
}

std::chrono::steady_clock::time_point Http2Session::check_deadlines(std::chrono::steady_clock::time_point t) {
  constexpr auto kNone = std::chrono::steady_clock::time_point::max();
  const ConnectionLimits& limits = options_.limits;
  if (closed_ || forced_ || peer_gone_) return kNone;
  boost::system::error_code ignored;
  auto next = kNone;
  if (writing_) {
    const auto due = write_progress_ + limits.send_timeout;
    if (t >= due) {
      // The client reads nothing at all: every stream is cut with the
      // connection.
      peer_gone_ = true;
      cancel_all_streams();
      socket_.close(ignored);
      signal();
      return kNone;
    }
    next = due;
  }
  if (streams_.empty() && running_ == 0) {
    const auto due = idle_since_ + limits.http2_idle_timeout;
    if (t >= due) {
      shutdown();
    } else {
      next = std::min(next, due);
    }
    return next;
  }
  std::vector<std::shared_ptr<Stream>> open;
  open.reserve(streams_.size());
  for (const auto& [id, s] : streams_) open.push_back(s);
  for (const auto& s : open) {
    if (s->gone) continue;
    if (!s->started) {
      const auto due = s->opened_at + limits.header_timeout;
      if (t >= due) {
        // A header block that never ends holds the whole connection.
        peer_gone_ = true;
        cancel_all_streams();
        socket_.close(ignored);
        signal();
        return kNone;
      }
      next = std::min(next, due);
    }
    if (s->body_waiting && !s->remote_done) {
      const auto due = s->body_progress + limits.body_timeout;
      if (t >= due) {
        s->body_timed_out = true;
        s->wake.cancel();
      } else {
        next = std::min(next, due);
      }
    } else if (s->pending()) {
      const auto due = s->out_progress + limits.send_timeout;
      if (t >= due) {
        reset_stream(*s);
      } else {
        next = std::min(next, due);
      }
    }
  }
  return next;
}

asio::awaitable<void> Http2Session::write_loop() {
  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < kWriteBatch && !forced_) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failed_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty() && !forced_ && !peer_gone_) {
      // Written whole or not at all: a frame cut halfway breaks the session.
      // So the write is not cancellable; the watchdog closes the socket when
      // it stalls.
      writing_ = true;
      write_progress_ = now();
      watchdog_.wake_by(write_progress_ + options_.limits.send_timeout);
      size_t off = 0;
      while (off < out.size()) {
        auto [ec, n] = co_await socket_.async_write_some(
            asio::buffer(out.data() + off, out.size() - off),
            asio::bind_cancellation_slot(asio::cancellation_slot(), kH2Tuple));
        if (ec) {
          peer_gone_ = true;
          break;
        }
        off += n;
        write_progress_ = now();
      }
      writing_ = false;
      continue;
    }
    if (finished()) co_return;
    co_await wake_.async_wait(kH2Tuple);
  }
}

bool Http2Session::submit(Stream& s, const HttpResponse& response, bool with_body) {
  const unsigned status = response.status;
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(response.headers.size() + 3);
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : response.headers) {
    std::string lower = ascii_lower(name);
    if (!sendable_answer_header(lower, value) || lower.starts_with(':') || http1_connection_header(lower)) continue;
    fields.emplace_back(std::move(lower), value);
  }
  fields.emplace_back(kNoSniffName, kNoSniffValue);
  if (!response.events && body_allowed) fields.emplace_back("content-length", std::to_string(response.body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  const bool data = with_body && body_allowed && (response.events || !response.body.empty());
  if (data && !response.events) {
    s.out = response.body;
    s.out_pos = 0;
    s.eof = true;
    s.out_progress = now();
    watchdog_.wake_by(s.out_progress + options_.limits.send_timeout);
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_data;
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), data ? &provider : nullptr);
  signal();
  return rv == 0;
}

asio::awaitable<bool> Http2Session::send_piece(Stream& s, std::string piece) {
  while (!s.gone && s.pending()) co_await wait_on(s.wake);
  if (s.gone) co_return false;
  s.out = std::move(piece);
  s.out_pos = 0;
  s.out_progress = now();
  watchdog_.wake_by(s.out_progress + options_.limits.send_timeout);
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  signal();
  while (!s.gone && s.pending()) co_await wait_on(s.wake);
  co_return !s.gone;
}

void Http2Session::reset_stream(Stream& s) {
  if (s.gone) return;
  s.gone = true;
  s.out.clear();
  s.out_pos = 0;
  s.wake.cancel();
  if (!s.closed && session_ && !closed_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  announce_departure(s.shared_from_this(), false);
  signal();
}

asio::awaitable<CollectedBody> Http2Session::read_body(std::shared_ptr<Stream> s, size_t limit) {
  if (auto refused = refuse_body_read(s->body_started, s->declared, limit)) {
    if (std::holds_alternative<BodyOverLimit>(*refused)) {
      // None of it will be read: its credit goes back at once.
      s->discard = true;
      consume(*s, s->unconsumed);
      s->in.clear();
    }
    co_return std::move(*refused);
  }
  BodyBuffer body(limit, s->declared);
  s->body_progress = now();
  for (;;) {
    if (!s->in.empty() && !may_hold(*s, s->in.size())) {
      // The connection holds its budget: the data stays unread and its
      // credit unreturned, so the client's window closes and it waits, until
      // an earlier stream's body is done with.
      if (s->gone) {
        body.fail("the client reset the stream");
        break;
      }
      s->budget_waiting = true;
      struct BudgetWaiting {
        Stream& s;
        ~BudgetWaiting() { s.budget_waiting = false; }
      } budget_waiting{*s};
      co_await wait_on(s->wake);
      continue;
    }
    if (!s->in.empty()) {
      std::string chunk = std::move(s->in);
      s->in.clear();
      consume(*s, chunk.size());
      // Waiting for the budget is not the client's silence.
      s->body_progress = now();
      body_held_ += chunk.size();
      s->body_held += chunk.size();
      if (!body.append(chunk)) {
        s->discard = true;
        break;
      }
      continue;
    }
    if (s->remote_done) break;
    if (s->gone) {
      body.fail("the client reset the stream");
      break;
    }
    if (s->body_timed_out) {
      fail_silent_body(body, options_.limits);
      s->discard = true;
      break;
    }
    s->body_waiting = true;
    watchdog_.wake_by(s->body_progress + options_.limits.body_timeout);
    struct Waiting {
      Stream& s;
      ~Waiting() { s.body_waiting = false; }
    } waiting{*s};
    co_await wait_on(s->wake);
  }
  if (s->discard) {
    consume(*s, s->unconsumed);
    s->in.clear();
  }
  co_return body.take();
}

asio::awaitable<void> Http2Session::serve_stream([[maybe_unused]] std::shared_ptr<Http2Session> self,
                                                 std::shared_ptr<Stream> s) {
  struct Done {
    Http2Session& h;
    Stream& s;
    ~Done() {
      s.running = false;
      const bool held = s.body_held > 0;
      h.body_held_ -= s.body_held;
      s.body_held = 0;
      // A body left unread is not wanted any more.
      s.discard = true;
      s.in.clear();
      h.consume(s, s.unconsumed);
      --h.running_;
      if (held) h.wake_budget_waiters();
      if (h.streams_.empty() && h.running_ == 0) h.became_idle();
      h.signal();
    }
  } done{*this, *s};

  HttpRequest request;
  request.method = std::move(s->method);
  set_request_target(request, std::move(s->path));
  bool has_host = std::any_of(s->headers.begin(), s->headers.end(), [](const auto& h) { return h.first == "host"; });
  request.authority = std::move(s->authority);
  if (!has_host && !request.authority.empty()) request.headers.emplace_back("host", request.authority);
  for (auto& h : s->headers) request.headers.push_back(std::move(h));
  s->headers.clear();
  request.peer = peer_;
  s->declared = declared_length(request.headers);
  request.read_body = [this, s](size_t limit) { return read_body(s, limit); };

  StreamExchange exchange(*this, s);
  try {
    co_await serve_exchange(exchange, request, *handler_, options_.limits);
  } catch (const std::exception&) {
    // Cancelled with its stream or its connection.
  }
}

}  // namespace zelph
