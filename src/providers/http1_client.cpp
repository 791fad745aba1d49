// The plain HTTP/1.1 engine of the upstream client. Each exchange is a small
// state machine driven by socket completions on its lane's executor:
// connect (or take a pooled connection), write head and body with one
// gathered write, parse the response head from the connection's read buffer,
// then decode the body (Content-Length, chunked, or up to the peer's close)
// into a pending string that the body reader takes whole. The socket is read
// only while fewer than kHttpReadAhead bytes wait for the reader. One timer
// per exchange bounds the connect (at the connect time-out) and the whole
// exchange.
//
// A pooled connection is not checked before reuse: when the peer closed it
// while it sat idle, the exchange sees the end of the stream (or a reset)
// before any byte of the response and starts over, once, on a new
// connection; a request sent at most once never starts over, and takes a
// pooled connection only when the peer has not closed it yet. Idle connections past the pool's idle time-out are closed the
// next time the lane takes or returns one, and all of them when the client
// goes (or its io_context does).
#include "providers/http1_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/http_waiter.hpp"
#include "util/descriptors.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace detail {

using Http1Clock = GatewayClock;

// A connection's read buffer; a response head must fit in it whole.
constexpr size_t kHttp1Buffer = 64 * 1024;
constexpr size_t kHttp1HeadLimit = kHttp1Buffer;
// The most body bytes waiting for the reader: one short of the read-ahead,
// so that a chunk given its whole room at once (a std::string of this
// capacity) takes exactly kHttpReadAhead bytes from the allocator, not the
// next size up.
constexpr size_t kBodyChunk = kHttpReadAhead - 1;
// Idle connections a lane keeps.
constexpr size_t kHttp1PooledConnections = 64;
constexpr std::chrono::seconds kHttp1DefaultIdle{118};

struct Http1Conn {
  explicit Http1Conn(const asio::any_io_executor& ex) : buf(new char[kHttp1Buffer]), sock(ex) {}
  // Declared first, freed last: the socket's pending read (performed by
  // whichever thread runs the reactor) is gone before its buffer.
  std::unique_ptr<char[]> buf;
  asio::ip::tcp::socket sock;
  // Received and not yet consumed: buf[pos, end).
  size_t pos = 0;
  size_t end = 0;
  Http1Clock::time_point idle_since{};
};

// Whether an idle connection's peer has neither closed it nor sent anything
// on it (what an idle connection may carry is only the peer's close).
bool peer_keeps_open(Http1Conn& c) {
  boost::system::error_code ec;
  char probe = 0;
  const bool was_non_blocking = c.sock.non_blocking();
  c.sock.non_blocking(true, ec);
  if (ec) return false;
  c.sock.receive(asio::buffer(&probe, 1), asio::ip::tcp::socket::message_peek, ec);
  if (!was_non_blocking) {
    boost::system::error_code ignored;
    c.sock.non_blocking(false, ignored);
  }
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Idle connections held by every lane of the process together; a lane takes
// a place here before it keeps a connection.
std::atomic<size_t> g_idle_upstream{0};

bool reserve_idle_place() {
  size_t held = g_idle_upstream.load(std::memory_order_relaxed);
  while (held < kIdleUpstreamBound) {
    if (g_idle_upstream.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Asks every lane to drop its connections past their idle time-out (at most
// once a second): places that a lane no one uses any more holds are freed
// only when it next takes or keeps one. Any thread.
void sweep_stale_idle_connections();

struct Http1Lane {
  Http1Lane(asio::any_io_executor e, const HttpClientOptions& o)
      : ex(std::move(e)),
        options(o),
        idle_limit(o.pool_idle_timeout ? Http1Clock::duration(*o.pool_idle_timeout) : Http1Clock::duration(kHttp1DefaultIdle)) {}

  ~Http1Lane() { clear_idle(); }
  Http1Lane(const Http1Lane&) = delete;
  Http1Lane& operator=(const Http1Lane&) = delete;

  asio::any_io_executor ex;
  HttpClientOptions options;
  Http1Clock::duration idle_limit;

  // Whether the calling thread runs `ex` now (a pool thread's io_context, or
  // the client's own strand).
  bool runs_here() const {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    if (const auto* st = ex.target<asio::strand<asio::any_io_executor>>()) return st->running_in_this_thread();
    return false;
  }
  // Touched on `ex` only (or by the io_context's shutdown, when nothing runs).
  std::vector<std::unique_ptr<Http1Conn>> idle;  // oldest first
  bool closed = false;
  // Set when the io_context shut down: `ex` must not be used any more.
  std::atomic<bool> context_gone{false};

  // A release of the idle connections is posted to `ex` and not yet run.
  std::atomic<bool> release_posted{false};

  // Every removal from `idle` goes through here, which gives the places back.
  void drop_oldest(size_t n) {
    n = std::min(n, idle.size());
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
    g_idle_upstream.fetch_sub(n, std::memory_order_relaxed);
  }
  void clear_idle() { drop_oldest(idle.size()); }
  void expire(Http1Clock::time_point now) {
    auto live = std::find_if(idle.begin(), idle.end(), [&](const auto& c) { return now - c->idle_since < idle_limit; });
    drop_oldest(static_cast<size_t>(live - idle.begin()));
  }
  // The most recently used live connection, if any.
  std::unique_ptr<Http1Conn> take(Http1Clock::time_point now) {
    expire(now);
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    g_idle_upstream.fetch_sub(1, std::memory_order_relaxed);
    return c;
  }
  void put(std::unique_ptr<Http1Conn> c, Http1Clock::time_point now) {
    if (closed) return;
    expire(now);
    if (idle.size() >= kHttp1PooledConnections) drop_oldest(1);
    if (!reserve_idle_place()) {
      // The process holds its bound: this lane's oldest makes way, or, when
      // the lane keeps none, the connection is not kept (and the other lanes
      // are asked to give up their stale ones).
      if (idle.empty()) {
        sweep_stale_idle_connections();
        return;
      }
      drop_oldest(1);
      if (!reserve_idle_place()) return;
    }
    c->pos = c->end = 0;
    c->idle_since = now;
    idle.push_back(std::move(c));
  }
};

// Closes the idle connections of every lane on an io_context when that
// io_context shuts down, should a client outlive it.
class Http1LaneService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Http1LaneService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Http1Lane>& lane) {
    std::lock_guard lock(mu_);
    std::erase_if(lanes_, [](const auto& w) { return w.expired(); });
    lanes_.push_back(lane);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    for (auto& w : lanes_) {
      if (auto lane = w.lock()) {
        lane->context_gone = true;
        lane->closed = true;
        lane->clear_idle();
      }
    }
    lanes_.clear();
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<Http1Lane>> lanes_;
};

// Every lane of the process, for release_idle_upstream_connections().
std::mutex g_lanes_mu;
std::vector<std::weak_ptr<Http1Lane>> g_lanes;  // guarded by g_lanes_mu

struct Http1Target {
  std::string host;  // without brackets
  uint16_t port = 80;
  std::string host_header;  // host[:port], an IPv6 address in brackets
  std::string where;        // host:port, for messages
  std::string path;         // origin form: path and query
  std::optional<asio::ip::address> address;  // a numeric host
};

namespace {

std::string_view h1_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool h1_is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool h1_is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), h1_is_tchar); }

// A decimal number of at most 18 digits (no sign, no spaces).
std::optional<uint64_t> h1_decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

HttpResult<Http1Target> h1_parse_url(std::string_view url) {
  auto unusable = [](std::string_view why) { return HttpError{HttpError::Kind::Other, fmt::format("unusable URL: {}", why)}; };
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !equal_ignoring_ascii_case(url.substr(0, kScheme.size()), kScheme)) return unusable("not http");
  std::string_view rest = url.substr(kScheme.size());
  const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return unusable("user info");
  Http1Target t;
  std::string_view port_text;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return unusable("unclosed IPv6 address");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unusable("bad authority");
      port_text = after.substr(1);
    }
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(t.host, ec);
    if (ec) return unusable("bad IPv6 address");
    t.address = asio::ip::address(v6);
    bracketed = true;
  } else {
    const size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (t.host.empty()) return unusable("no host");
    for (char c : t.host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
      if (!ok) return unusable("bad host name");
    }
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(t.host, ec);
    if (!ec) t.address = asio::ip::address(v4);
  }
  if (!port_text.empty()) {
    auto p = h1_decimal(port_text);
    if (!p || *p == 0 || *p > 65535) return unusable("bad port");
    t.port = static_cast<uint16_t>(*p);
  }
  const std::string shown = bracketed ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == 80 ? shown : fmt::format("{}:{}", shown, t.port);
  t.where = fmt::format("{}:{}", shown, t.port);
  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
  for (char c : tail) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return unusable("space or control character in the path");
  }
  if (tail.empty() || tail.front() != '/') t.path = "/";
  t.path += tail;
  return t;
}

}  // namespace

struct Http1Exchange final : BodySource, std::enable_shared_from_this<Http1Exchange> {
  explicit Http1Exchange(std::shared_ptr<Http1Lane> l) : lane(std::move(l)), timer(lane->ex) {}

  asio::awaitable<ChunkResult> next() override;
  std::optional<ChunkResult> take_ready() override;
  void drop() override;
  size_t buffered_bytes() const override { return pending_size.load(std::memory_order_relaxed); }

  enum class Phase { Connect, Send, Head, Body, Done };
  enum class Framing { None, Length, Chunked, Eof };
  enum class ChunkState { Size, Data, DataEnd, Trailer };

  // Everything below is touched on the lane's executor only.
  std::shared_ptr<Http1Lane> lane;
  Timer timer;
  unsigned timer_gen = 0;
  std::unique_ptr<Http1Conn> conn;
  std::unique_ptr<asio::ip::tcp::resolver> resolver;
  Http1Target target;
  std::string head;  // the request's
  std::string body;
  bool head_only = false;
  bool close_requested = false;
  bool at_most_once = false;
  std::chrono::milliseconds whole{};
  Http1Clock::time_point deadline{};
  Http1Clock::time_point connect_deadline{};
  Phase phase = Phase::Connect;
  bool reused = false;
  bool retried = false;
  bool shortage_retried = false;  // started over once after idle connections were given back
  bool reading = false;
  bool response_started = false;  // a byte of the response arrived
  size_t head_scan = 0;           // from conn->pos: where the unfinished head line starts

  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::None;
  uint64_t length = 0;
  uint64_t got = 0;
  ChunkState chunk_state = ChunkState::Size;
  uint64_t chunk_left = 0;
  bool keep_alive = false;

  std::string pending;  // decoded body bytes not yet handed out
  std::atomic<size_t> pending_size{0};
  bool done = false;
  std::optional<HttpError> failure;
  bool failure_delivered = false;
  std::optional<Waiter<HeadResult>> head_waiter;
  std::optional<Waiter<ChunkResult>> chunk_waiter;

  void start();
  void connect(Http1Clock::time_point now);
  void on_connected(boost::system::error_code ec);
  void arm_timer(Http1Clock::time_point at);
  void on_timer();
  void write_request();
  void on_written(boost::system::error_code ec);
  void read_more();
  void on_read(boost::system::error_code ec, size_t n);
  void process();
  enum class HeadStep { More, Interim, Final, Failed };
  HeadStep parse_head();
  void start_body();
  void decode_body();
  bool decode_chunked();
  void complete();
  void fail(HttpError e);
  // Starts over on a new connection when a reused one failed before the
  // response began; otherwise fails with `e`.
  void retry_or_fail(HttpError e);
  void take_next(Waiter<ChunkResult> w);
  void hand_out(Waiter<ChunkResult> w);
  void abort(std::string reason);
};

void Http1Exchange::start() {
  if (done) return;  // cancelled before it began
  const auto now = Http1Clock::now();
  deadline = now + whole;
  conn = lane->take(now);
  // A peer that closed an idle connection has told us so by now in most
  // cases; a request that cannot be repeated goes on a connection that has
  // not been closed, or on a new one.
  while (at_most_once && conn && !peer_keeps_open(*conn)) conn = lane->take(now);
  if (!conn) {
    connect(now);
    return;
  }
  reused = true;
  arm_timer(deadline);
  write_request();
}

void Http1Exchange::arm_timer(Http1Clock::time_point at) {
  const unsigned gen = ++timer_gen;
  timer.expires_at(at);
  timer.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || self->timer_gen != gen) return;
    self->on_timer();
  });
}

void Http1Exchange::on_timer() {
  if (done) return;
  if (phase == Phase::Connect && connect_deadline <= deadline) {
    fail(HttpError{HttpError::Kind::Timeout, fmt::format("connecting to {} timed out after {} ms", target.where,
                                                         lane->options.connect_timeout.count())});
    return;
  }
  fail(HttpError{HttpError::Kind::Timeout, fmt::format("timed out after {} ms", whole.count())});
}

void Http1Exchange::connect(Http1Clock::time_point now) {
  phase = Phase::Connect;
  connect_deadline = now + lane->options.connect_timeout;
  arm_timer(std::min(connect_deadline, deadline));
  conn = std::make_unique<Http1Conn>(lane->ex);
  auto self = shared_from_this();
  if (target.address) {
    conn->sock.async_connect(asio::ip::tcp::endpoint(*target.address, target.port),
                             [self](boost::system::error_code ec) { self->on_connected(ec); });
    return;
  }
  if (!resolver) resolver = std::make_unique<asio::ip::tcp::resolver>(lane->ex);
  resolver->async_resolve(
      target.host, std::to_string(target.port), asio::ip::tcp::resolver::numeric_service,
      [self](boost::system::error_code ec, asio::ip::tcp::resolver::results_type results) {
        if (self->done) return;
        if (ec) {
          self->fail(HttpError{is_local_shortage(ec) ? HttpError::Kind::LocalShortage : HttpError::Kind::Connect,
                               fmt::format("cannot resolve host {}: {}", self->target.host, ec.message())});
          return;
        }
        asio::async_connect(self->conn->sock, results,
                            [self](boost::system::error_code ec2, const asio::ip::tcp::endpoint&) {
                              self->on_connected(ec2);
                            });
      });
}

void Http1Exchange::on_connected(boost::system::error_code ec) {
  if (done) return;
  if (ec && is_local_shortage(ec)) {
    // Out of descriptors: idle upstream connections go first, this lane's
    // at once and every other lane's soon. When that freed any here, one
    // more try; otherwise the shortage is this process's, not the peer's.
    const bool freed = !lane->idle.empty();
    lane->clear_idle();
    release_idle_upstream_connections();
    if (freed && !shortage_retried) {
      shortage_retried = true;
      conn.reset();
      connect(Http1Clock::now());
      return;
    }
    fail(HttpError{HttpError::Kind::LocalShortage,
                   fmt::format("connection to {} failed: {}", target.where, ec.message())});
    return;
  }
  if (ec) {
    fail(HttpError{HttpError::Kind::Connect, fmt::format("connection to {} failed: {}", target.where, ec.message())});
    return;
  }
  boost::system::error_code ignored;
  conn->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  conn->sock.non_blocking(true, ignored);
  if (connect_deadline < deadline) arm_timer(deadline);
  write_request();
}

void Http1Exchange::write_request() {
  phase = Phase::Send;
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  const size_t total = head.size() + body.size();
  // Most requests fit the socket's buffer: written right here, no wait.
  boost::system::error_code ec;
  const size_t n = conn->sock.write_some(bufs, ec);
  if (!ec && n == total) {
    on_written({});
    return;
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    on_written(ec);
    return;
  }
  std::array<asio::const_buffer, 2> rest = bufs;
  if (n < head.size()) {
    rest[0] = asio::buffer(head) + n;
  } else {
    rest[0] = asio::buffer(body) + (n - head.size());
    rest[1] = asio::const_buffer();
  }
  asio::async_write(conn->sock, rest, [self = shared_from_this()](boost::system::error_code wec, size_t) {
    if (self->done) return;
    self->on_written(wec);
  });
}

void Http1Exchange::on_written(boost::system::error_code ec) {
  if (ec) {
    retry_or_fail(HttpError{HttpError::Kind::Other, fmt::format("sending the request to {} failed: {}", target.where,
                                                                ec.message())});
    return;
  }
  phase = Phase::Head;
  head_scan = 0;
  read_more();
}

void Http1Exchange::retry_or_fail(HttpError e) {
  if (!at_most_once && phase <= Phase::Head && reused && !retried && !response_started) {
    // The peer closed the pooled connection while it sat idle.
    retried = true;
    reused = false;
    conn.reset();
    connect(Http1Clock::now());
    return;
  }
  fail(std::move(e));
}

void Http1Exchange::read_more() {
  if (reading || done) return;
  Http1Conn& c = *conn;
  if (c.pos == c.end) {
    c.pos = c.end = 0;
  } else if (c.pos > 0) {
    std::memmove(c.buf.get(), c.buf.get() + c.pos, c.end - c.pos);
    c.end -= c.pos;
    c.pos = 0;
  }
  size_t room = kHttp1Buffer - c.end;
  if (phase == Phase::Body) {
    if (pending.size() >= kBodyChunk) return;  // the reader takes it first
    room = std::min(room, kBodyChunk - pending.size());
  }
  if (room == 0) {
    // Only a line that never ends fills the whole buffer.
    fail(HttpError{HttpError::Kind::Other, phase == Phase::Head
                                               ? fmt::format("response head larger than {} bytes", kHttp1HeadLimit)
                                               : std::string("chunked body line too long")});
    return;
  }
  reading = true;
  c.sock.async_read_some(asio::buffer(c.buf.get() + c.end, room),
                         [self = shared_from_this()](boost::system::error_code ec, size_t n) { self->on_read(ec, n); });
}

void Http1Exchange::on_read(boost::system::error_code ec, size_t n) {
  reading = false;
  if (done) return;
  if (ec == asio::error::eof) {
    if (phase == Phase::Head) {
      retry_or_fail(HttpError{HttpError::Kind::Other, response_started
                                                          ? "connection closed in the middle of the response head"
                                                          : "connection closed before the response head"});
      return;
    }
    switch (framing) {
      case Framing::Eof:
        keep_alive = false;
        complete();
        return;
      case Framing::Length:
        fail(HttpError{HttpError::Kind::Other,
                       fmt::format("connection closed before the body ended (got {} of {} bytes)", got, length)});
        return;
      default:
        fail(HttpError{HttpError::Kind::Other, "connection closed before the chunked body ended"});
        return;
    }
  }
  if (ec) {
    retry_or_fail(HttpError{HttpError::Kind::Other,
                            fmt::format("reading the response from {} failed: {}", target.where, ec.message())});
    return;
  }
  conn->end += n;
  response_started = true;
  process();
}

void Http1Exchange::process() {
  while (phase == Phase::Head) {
    const HeadStep step = parse_head();
    if (step == HeadStep::More || step == HeadStep::Failed) return;
    if (step == HeadStep::Final) start_body();
  }
  if (done) return;
  decode_body();
  if (done) return;
  if (chunk_waiter && !pending.empty()) {
    auto w = std::move(*chunk_waiter);
    chunk_waiter.reset();
    hand_out(std::move(w));
  }
  read_more();
}

Http1Exchange::HeadStep Http1Exchange::parse_head() {
  Http1Conn& c = *conn;
  const char* base = c.buf.get() + c.pos;
  const size_t avail = c.end - c.pos;
  size_t head_end = 0;
  while (head_scan < avail) {
    const void* nl = std::memchr(base + head_scan, '\n', avail - head_scan);
    if (nl == nullptr) break;
    const size_t k = static_cast<size_t>(static_cast<const char*>(nl) - base);
    const bool blank = k == head_scan || (k == head_scan + 1 && base[head_scan] == '\r');
    head_scan = k + 1;
    if (blank && k > 1) {
      head_end = k + 1;
      break;
    }
  }
  if (head_end == 0) {
    if (avail >= kHttp1HeadLimit) {
      fail(HttpError{HttpError::Kind::Other, fmt::format("response head larger than {} bytes", kHttp1HeadLimit)});
      return HeadStep::Failed;
    }
    read_more();
    return HeadStep::More;
  }
  std::string_view h(base, head_end);
  auto next_line = [&h]() {
    const size_t nl = h.find('\n');
    std::string_view line = h.substr(0, nl);
    h.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const std::string_view status_line = next_line();
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || !digit(status_line[7]) ||
      status_line[8] != ' ' || !digit(status_line[9]) || !digit(status_line[10]) || !digit(status_line[11]) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    fail(HttpError{HttpError::Kind::Other, "invalid status line in the response"});
    return HeadStep::Failed;
  }
  const int minor = status_line[7] - '0';
  status = static_cast<uint16_t>((status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0'));
  headers.clear();
  for (;;) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous value.
      if (headers.empty()) continue;
      const std::string_view more = h1_trim(line);
      if (!more.empty()) {
        if (!headers.back().second.empty()) headers.back().second += ' ';
        headers.back().second += more;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !h1_is_token(line.substr(0, colon))) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(h1_trim(line.substr(colon + 1))));
  }
  c.pos += head_end;
  head_scan = 0;
  if (status < 200) {
    if (status == 101) {
      fail(HttpError{HttpError::Kind::Other, "unexpected protocol switch in the response"});
      return HeadStep::Failed;
    }
    headers.clear();
    return HeadStep::Interim;
  }

  bool has_close = false, has_keep_alive = false, chunked = false, transfer_coded = false, bad_length = false;
  std::optional<uint64_t> content_length;
  for (const auto& [name, value] : headers) {
    if (equal_ignoring_ascii_case(name, "connection")) {
      std::string_view v = value;
      while (!v.empty()) {
        const size_t comma = std::min(v.find(','), v.size());
        const std::string_view token = h1_trim(v.substr(0, comma));
        if (equal_ignoring_ascii_case(token, "close")) has_close = true;
        if (equal_ignoring_ascii_case(token, "keep-alive")) has_keep_alive = true;
        v.remove_prefix(std::min(comma + 1, v.size()));
      }
    } else if (equal_ignoring_ascii_case(name, "transfer-encoding")) {
      transfer_coded = true;
      std::string_view v = value;
      const size_t comma = v.rfind(',');
      const std::string_view last = h1_trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
      chunked = equal_ignoring_ascii_case(last, "chunked");
    } else if (equal_ignoring_ascii_case(name, "content-length")) {
      auto n = h1_decimal(value);
      if (!n || (content_length && *content_length != *n)) bad_length = true;
      content_length = n;
    }
  }
  keep_alive = !has_close && !close_requested && (minor >= 1 || has_keep_alive);
  got = 0;
  length = 0;
  if (head_only || status == 204 || status == 304) {
    framing = Framing::None;
  } else if (transfer_coded) {
    framing = chunked ? Framing::Chunked : Framing::Eof;
    // A length beside a transfer coding is a message to distrust.
    if (!chunked || content_length || bad_length) keep_alive = false;
  } else if (bad_length) {
    fail(HttpError{HttpError::Kind::Other, "invalid Content-Length in the response"});
    return HeadStep::Failed;
  } else if (content_length) {
    framing = Framing::Length;
    length = *content_length;
  } else {
    framing = Framing::Eof;
    keep_alive = false;
  }
  return HeadStep::Final;
}

void Http1Exchange::start_body() {
  phase = Phase::Body;
  chunk_state = ChunkState::Size;
  // The request is no longer needed: no retry after the response began.
  std::string().swap(body);
  std::string().swap(head);
  if (head_waiter) {
    auto w = std::move(*head_waiter);
    head_waiter.reset();
    HttpClientResponse resp;
    resp.status = status;
    resp.headers = std::move(headers);
    resp.body = HttpBody(shared_from_this());
    fire<HeadResult>(std::move(w), HeadResult(std::move(resp)));
  }
  if (framing == Framing::None || (framing == Framing::Length && length == 0)) complete();
}

void Http1Exchange::decode_body() {
  Http1Conn& c = *conn;
  const char* base = c.buf.get() + c.pos;
  const size_t avail = c.end - c.pos;
  switch (framing) {
    case Framing::Length: {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, length - got));
      // A chunk handed to the reader leaves `pending` empty; giving the next
      // one its whole room at once spares copying it again as it grows.
      if (pending.capacity() < kBodyChunk && pending.empty() && length - got > n) {
        pending.reserve(static_cast<size_t>(std::min<uint64_t>(kBodyChunk, length - got)));
      }
      pending.append(base, n);
      c.pos += n;
      got += n;
      pending_size.store(pending.size(), std::memory_order_relaxed);
      if (got == length) complete();
      return;
    }
    case Framing::Eof:
      pending.append(base, avail);
      c.pos = c.end;
      got += avail;
      pending_size.store(pending.size(), std::memory_order_relaxed);
      return;
    case Framing::Chunked: {
      const bool ended = decode_chunked();
      pending_size.store(pending.size(), std::memory_order_relaxed);
      if (ended) complete();
      return;
    }
    case Framing::None:
      return;
  }
}

// Returns true at the end of the body; a malformed body fails the exchange.
bool Http1Exchange::decode_chunked() {
  Http1Conn& c = *conn;
  auto bad = [this](std::string_view why) {
    fail(HttpError{HttpError::Kind::Other, fmt::format("invalid chunked body: {}", why)});
    return false;
  };
  while (c.pos < c.end && !done) {
    const char* p = c.buf.get() + c.pos;
    const size_t avail = c.end - c.pos;
    switch (chunk_state) {
      case ChunkState::Size:
      case ChunkState::Trailer: {
        const void* nl = std::memchr(p, '\n', avail);
        if (nl == nullptr) return false;  // the line is not complete yet
        const size_t k = static_cast<size_t>(static_cast<const char*>(nl) - p);
        std::string_view line(p, k);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        c.pos += k + 1;
        if (chunk_state == ChunkState::Trailer) {
          if (line.empty()) return true;
          continue;  // trailer fields are dropped
        }
        uint64_t size = 0;
        size_t digits = 0;
        for (char ch : line) {
          int v = -1;
          if (ch >= '0' && ch <= '9') v = ch - '0';
          else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
          else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
          if (v < 0) break;
          if (++digits > 15) return bad("chunk size too large");
          size = size * 16 + static_cast<uint64_t>(v);
        }
        if (digits == 0) return bad("no chunk size");
        const std::string_view ext = h1_trim(line.substr(digits));
        if (!ext.empty() && ext.front() != ';') return bad("junk after the chunk size");
        if (size == 0) {
          chunk_state = ChunkState::Trailer;
        } else {
          chunk_left = size;
          chunk_state = ChunkState::Data;
        }
        break;
      }
      case ChunkState::Data: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, chunk_left));
        pending.append(p, n);
        c.pos += n;
        got += n;
        chunk_left -= n;
        if (chunk_left == 0) chunk_state = ChunkState::DataEnd;
        break;
      }
      case ChunkState::DataEnd: {
        if (p[0] == '\n') {
          c.pos += 1;
        } else if (p[0] == '\r') {
          if (avail < 2) return false;
          if (p[1] != '\n') return bad("chunk not followed by a line end");
          c.pos += 2;
        } else {
          return bad("chunk longer than its size");
        }
        chunk_state = ChunkState::Size;
        break;
      }
    }
  }
  return false;
}

void Http1Exchange::complete() {
  if (done) return;
  done = true;
  phase = Phase::Done;
  ++timer_gen;
  timer.cancel();
  if (conn) {
    // Bytes beyond the response would belong to no request.
    if (keep_alive && conn->pos == conn->end) lane->put(std::move(conn), Http1Clock::now());
    conn.reset();
  }
  resolver.reset();
  if (chunk_waiter) {
    auto w = std::move(*chunk_waiter);
    chunk_waiter.reset();
    take_next(std::move(w));
  }
}

void Http1Exchange::fail(HttpError e) {
  if (done) return;
  done = true;
  phase = Phase::Done;
  failure = std::move(e);
  ++timer_gen;
  timer.cancel();
  conn.reset();
  resolver.reset();
  if (head_waiter) {
    auto w = std::move(*head_waiter);
    head_waiter.reset();
    failure_delivered = true;
    fire<HeadResult>(std::move(w), HeadResult(*failure));
  }
  if (chunk_waiter) {
    auto w = std::move(*chunk_waiter);
    chunk_waiter.reset();
    take_next(std::move(w));
  }
}

void Http1Exchange::hand_out(Waiter<ChunkResult> w) {
  std::string chunk = std::move(pending);
  pending.clear();
  pending_size.store(0, std::memory_order_relaxed);
  fire<ChunkResult>(std::move(w), ChunkResult(std::optional<std::string>(std::move(chunk))));
}

void Http1Exchange::take_next(Waiter<ChunkResult> w) {
  if (!pending.empty()) {
    hand_out(std::move(w));
    if (!done && phase == Phase::Body) read_more();  // resumes a full read-ahead
    return;
  }
  if (done) {
    if (failure && !failure_delivered) {
      failure_delivered = true;
      fire<ChunkResult>(std::move(w), ChunkResult(*failure));
    } else {
      fire<ChunkResult>(std::move(w), ChunkResult(std::optional<std::string>()));
    }
    return;
  }
  chunk_waiter = std::move(w);
}

std::optional<ChunkResult> Http1Exchange::take_ready() {
  if (chunk_waiter || !lane->runs_here()) return std::nullopt;
  if (!pending.empty()) {
    std::optional<ChunkResult> out(ChunkResult(std::optional<std::string>(std::move(pending))));
    pending.clear();
    pending_size.store(0, std::memory_order_relaxed);
    if (!done && phase == Phase::Body) read_more();  // resumes a full read-ahead
    return out;
  }
  if (!done) return std::nullopt;
  if (failure && !failure_delivered) {
    failure_delivered = true;
    return ChunkResult(*failure);
  }
  return ChunkResult(std::optional<std::string>());
}

void Http1Exchange::abort(std::string reason) {
  if (done) {
    std::string().swap(pending);
    pending_size.store(0, std::memory_order_relaxed);
    return;
  }
  fail(HttpError{HttpError::Kind::Other, std::move(reason)});
}

void Http1Exchange::drop() {
  if (lane->context_gone.load()) return;
  asio::dispatch(lane->ex, [self = shared_from_this()] { self->abort("response body dropped"); });
}

// The initiating functions are plain functions, not coroutines: g++ 12
// destroys objects captured in a lambda inside a co_await expression twice.
asio::awaitable<ChunkResult> Http1Exchange::next() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(ChunkResult)>(
      [self = shared_from_this()](auto handler) {
        const asio::any_io_executor& ex = self->lane->ex;
        auto w = make_waiter<ChunkResult>(std::move(handler), ex);
        auto slot = asio::get_associated_cancellation_slot(w.handler);
        if (slot.is_connected()) {
          std::weak_ptr<Http1Exchange> weak = self;
          slot.assign([weak, ex](asio::cancellation_type) {
            if (auto x = weak.lock()) asio::post(ex, [x] { x->abort("body read cancelled"); });
          });
        }
        asio::dispatch(ex, [self, w = std::move(w)]() mutable { self->take_next(std::move(w)); });
      },
      asio::use_awaitable);
}

namespace {

// The request head: request line, Host, the caller's headers as given, and
// the body's length.
std::string h1_request_head(const HttpClientRequest& req, const Http1Target& t, bool& close_requested) {
  bool has_host = false, has_length = false;
  size_t size = req.method.size() + t.path.size() + t.host_header.size() + 64;
  for (const auto& h : req.headers) {
    size += h.name.size() + h.value.size() + 4;
    if (equal_ignoring_ascii_case(h.name, "host")) has_host = true;
    if (equal_ignoring_ascii_case(h.name, "content-length")) has_length = true;
    if (equal_ignoring_ascii_case(h.name, "connection")) {
      std::string_view v = h.value;
      while (!v.empty()) {
        const size_t comma = std::min(v.find(','), v.size());
        if (equal_ignoring_ascii_case(h1_trim(v.substr(0, comma)), "close")) close_requested = true;
        v.remove_prefix(std::min(comma + 1, v.size()));
      }
    }
  }
  std::string out;
  out.reserve(size);
  out.append(req.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  if (!has_host) out.append("Host: ").append(t.host_header).append("\r\n");
  for (const auto& h : req.headers) {
    out.append(h.name).append(h.value.empty() ? ":" : ": ").append(h.value).append("\r\n");
  }
  const bool wants_length =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (wants_length && !has_length) out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace

asio::awaitable<HeadResult> http1_send(std::shared_ptr<Http1Lane> lane, HttpClientRequest request) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HeadResult)>(
      [lane](auto handler, HttpClientRequest req) {
        const asio::any_io_executor& ex = lane->ex;
        auto w = make_waiter<HeadResult>(std::move(handler), ex);
        auto valid = validate_headers(req.headers);
        if (!valid.ok()) {
          fire<HeadResult>(std::move(w), HeadResult(valid.error()));
          return;
        }
        if (lane->options.request_timeout.count() <= 0 || lane->options.connect_timeout.count() <= 0 ||
            (req.time_limit && req.time_limit->count() <= 0)) {
          fire<HeadResult>(std::move(w),
                           HeadResult(HttpError{HttpError::Kind::Timeout, "time-out of 0 ms: request not sent"}));
          return;
        }
        if (!h1_is_token(req.method)) {
          fire<HeadResult>(std::move(w), HeadResult(HttpError{HttpError::Kind::Other, "invalid request method"}));
          return;
        }
        auto target = h1_parse_url(req.url);
        if (!target.ok()) {
          fire<HeadResult>(std::move(w), HeadResult(std::move(target).error()));
          return;
        }
        auto x = std::make_shared<Http1Exchange>(lane);
        x->target = std::move(target).value();
        x->whole = req.time_limit ? *req.time_limit : lane->options.request_timeout;
        x->head = h1_request_head(req, x->target, x->close_requested);
        x->head_only = req.method == "HEAD";
        x->at_most_once = req.at_most_once;
        x->body = std::move(req.body);
        auto slot = asio::get_associated_cancellation_slot(w.handler);
        if (slot.is_connected()) {
          std::weak_ptr<Http1Exchange> weak = x;
          slot.assign([weak, ex](asio::cancellation_type) {
            if (auto xx = weak.lock()) asio::post(ex, [xx] { xx->abort("request cancelled"); });
          });
        }
        x->head_waiter = std::move(w);
        asio::dispatch(ex, [x] { x->start(); });
      },
      asio::use_awaitable, std::move(request));
}

std::shared_ptr<Http1Lane> make_http1_lane(asio::any_io_executor executor, const HttpClientOptions& options) {
  auto lane = std::make_shared<Http1Lane>(std::move(executor), options);
  asio::execution_context& ctx = asio::query(lane->ex, asio::execution::context);
  asio::use_service<Http1LaneService>(ctx).add(lane);
  std::lock_guard lock(g_lanes_mu);
  std::erase_if(g_lanes, [](const auto& w) { return w.expired(); });
  g_lanes.push_back(lane);
  return lane;
}

void close_http1_lane(std::shared_ptr<Http1Lane> lane) {
  if (!lane || lane->context_gone.load()) return;
  asio::any_io_executor ex = lane->ex;
  asio::dispatch(ex, [lane = std::move(lane)] {
    lane->closed = true;
    lane->clear_idle();
  });
}

void sweep_stale_idle_connections() {
  static std::atomic<int64_t> last_ms{std::numeric_limits<int64_t>::min() / 2};
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Http1Clock::now().time_since_epoch()).count();
  int64_t last = last_ms.load(std::memory_order_relaxed);
  if (now_ms - last < 1000 || !last_ms.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) return;
  std::vector<std::shared_ptr<Http1Lane>> lanes;
  {
    std::lock_guard lock(g_lanes_mu);
    for (const auto& w : g_lanes) {
      if (auto lane = w.lock()) lanes.push_back(std::move(lane));
    }
  }
  for (auto& lane : lanes) {
    if (lane->context_gone.load()) continue;
    asio::any_io_executor ex = lane->ex;
    asio::post(ex, [lane = std::move(lane)] {
      if (!lane->closed) lane->expire(Http1Clock::now());
    });
  }
}

void release_idle_http1_connections() {
  std::vector<std::shared_ptr<Http1Lane>> lanes;
  {
    std::lock_guard lock(g_lanes_mu);
    std::erase_if(g_lanes, [](const auto& w) { return w.expired(); });
    for (const auto& w : g_lanes) {
      if (auto lane = w.lock()) lanes.push_back(std::move(lane));
    }
  }
  for (auto& lane : lanes) {
    if (lane->context_gone.load() || lane->release_posted.exchange(true)) continue;
    asio::any_io_executor ex = lane->ex;
    asio::post(ex, [lane = std::move(lane)] {
      lane->release_posted = false;
      lane->clear_idle();
    });
  }
}

bool is_plain_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !equal_ignoring_ascii_case(url.substr(0, kScheme.size()), kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  return authority.find('@') == std::string_view::npos;
}

bool proxy_configured() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace detail
}  // namespace zelph
