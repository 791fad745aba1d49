/*
 * Speaks cleartext HTTP/2 to a server over one blocking TCP socket, with nghttp2 doing the
 * framing. submit queues a request and creates its reply record; flush writes what nghttp2 has
 * queued, and pump_once reads bytes and feeds them back. The static callbacks then fill in the
 * reply of the stream concerned. There is no background thread, so nothing arrives unless a call
 * such as reply or pump_until drives the connection.
 */
#include "support/h2_test_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zelph::test {

namespace {
// Limit for one pump_until call, not for the life of a connection.
constexpr auto kH2Wait = std::chrono::seconds(10);
}  // namespace

// Compares exactly and returns the first match. HTTP/2 field names are lower case on the wire, so
// `name` has to be too.
std::optional<std::string> H2Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Keeps arrival order and duplicates; `:status` is absent because on_header stores it separately.
std::vector<std::string> H2Reply::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

struct H2TestClient::Impl {
  struct Upload {
    std::string body;
    size_t pos = 0;
    bool unfinished = false;  // the body never ends: no more DATA after `body`
  };

  int fd = -1;
  nghttp2_session* session = nullptr;
  // Set by the peer's close and also by a failed send or receive; it is never cleared.
  bool eof = false;
  // Entries are never erased, and a map keeps references valid as it grows, so references from
  // reply and stream outlive later requests.
  std::map<int32_t, H2Reply> replies;
  std::map<int32_t, Upload> uploads;
  H2TestClient* owner = nullptr;

  static Impl& of(void* p) { return *static_cast<Impl*>(p); }

  // Interim responses, final headers and trailers all arrive as HEADERS frames, so their fields
  // collect in one list, while a later `:status` replaces an earlier one.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Reply& r = of(user_data).replies[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      r.status = static_cast<unsigned>(std::stoul(v));
    } else {
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& self = of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.owner->goaway_ = true;
      self.owner->goaway_last_ = frame->goaway.last_stream_id;
    }
    // `ended` means the server finished its side properly. A reset stream becomes `closed` without
    // it, which lets a test tell the two apart.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self.replies[frame->hd.stream_id].ended = true;
    }
    return 0;
  }

  // Records one piece per callback, and nghttp2 calls once per stretch of data it is fed. A
  // 16384-byte DATA frame plus its 9-byte header exceeds the 16384-byte read buffer, so it yields
  // at least two pieces.
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user_data) {
    H2Reply& r = of(user_data).replies[id];
    std::string piece(reinterpret_cast<const char*>(data), len);
    r.body += piece;
    r.data_frames.push_back(std::move(piece));
    return 0;
  }

  // Runs for clean ends and resets alike; the error code is 0 after a clean end.
  static int on_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    H2Reply& r = of(user_data).replies[id];
    r.closed = true;
    r.error_code = error_code;
    return 0;
  }

  // Called by nghttp2 during flush whenever it can send body data. For a 20000-byte body and a
  // `length` of 16384, the first call copies 16384 bytes and the second the other 3616 and sets
  // EOF. An empty body sets EOF at once.
  static ssize_t read_upload(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user_data) {
    Upload& u = of(user_data).uploads[id];
    size_t n = std::min(length, u.body.size() - u.pos);
    std::memcpy(buf, u.body.data() + u.pos, n);
    u.pos += n;
    if (u.pos == u.body.size()) {
      // Deferring makes nghttp2 stop asking for this stream until it is resumed, which never
      // happens here, so the request stays open.
      if (u.unfinished) return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
};

H2TestClient::H2TestClient(uint16_t port, std::string_view ipv4) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not guarantee, hence the copy.
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + std::string(ipv4));
  }
  impl_->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl_->fd < 0) throw std::runtime_error("socket failed");
  if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(impl_->fd);
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    impl_->fd = -1;
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_close);
  // The Impl pointer becomes the `user_data` that the callbacks turn back with `of`.
  nghttp2_session_client_new(&impl_->session, cbs, impl_.get());
  // The session holds its own copy of the callbacks.
  nghttp2_session_callbacks_del(cbs);
  // HTTP/2 requires SETTINGS as the client's first frame, even with no entries; nghttp2 puts the
  // connection preface before it.
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  flush();
}

H2TestClient::~H2TestClient() {
  close();
  if (impl_->session) nghttp2_session_del(impl_->session);
}

// Drops the connection without a GOAWAY. The -1 makes a second call, such as the destructor's,
// harmless and turns flush and pump_once into no-ops.
void H2TestClient::close() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
}

// Only queues the request; it goes out with the next flush or pump, so several submissions can
// leave together.
int32_t H2TestClient::submit(std::string_view method, std::string_view path, const Headers& headers,
                             std::optional<std::string> body) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", std::string(method)}, {":path", std::string(path)}, {":scheme", "http"},
      {":authority", "127.0.0.1"}};
  for (const auto& h : headers) {
    if (h.first == ":authority") {
      // Index 3 is `:authority` in the list above. It is replaced in place because pseudo-headers
      // may not repeat or follow ordinary fields.
      fields[3].second = h.second;
    } else {
      fields.push_back(h);
    }
  }
  // A caller's own content-length wins, even if it differs from the body's size.
  if (body && std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "content-length"; })) {
    fields.emplace_back("content-length", std::to_string(body->size()));
  }
  std::vector<nghttp2_nv> nva;
  // The entries point into `fields`, which must not change until nghttp2_submit_request has copied
  // them.
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::read_upload;
  // Without a provider the HEADERS frame itself ends the request.
  int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), body ? &provider : nullptr,
                                      nullptr);
  if (id < 0) throw std::runtime_error(std::string("submit failed: ") + nghttp2_strerror(id));
  if (body) impl_->uploads[id].body = std::move(*body);
  // Creates the record now so that stream finds it before anything has arrived.
  impl_->replies[id];
  return id;
}

int32_t H2TestClient::submit_unfinished(std::string_view method, std::string_view path, const Headers& headers,
                                        std::string first_part) {
  int32_t id = submit(method, path, headers, std::move(first_part));
  // Setting this after submit is in time only because submit does not flush, so read_upload has
  // not run yet.
  impl_->uploads[id].unfinished = true;
  return id;
}

// Waits for the stream to close, by a reset too, and throws if the connection ends or the time
// runs out first.
const H2Reply& H2TestClient::reply(int32_t id) {
  if (!pump_until([&] { return impl_->replies[id].closed; })) {
    throw std::runtime_error("stream " + std::to_string(id) + " did not close");
  }
  return impl_->replies[id];
}

H2Reply H2TestClient::request(std::string_view method, std::string_view path, const Headers& headers,
                              std::optional<std::string> body) {
  return reply(submit(method, path, headers, std::move(body)));
}

// Reads no socket: it shows what has arrived so far, and throws for an unknown id.
const H2Reply& H2TestClient::stream(int32_t id) const { return impl_->replies.at(id); }

void H2TestClient::flush() {
  if (impl_->fd < 0) return;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n <= 0) return;
    size_t sent = 0;
    // send may take only part, and `data` is valid only until the next nghttp2_session_mem_send,
    // so the block is finished first.
    while (sent < static_cast<size_t>(n)) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test.
      ssize_t w = ::send(impl_->fd, data + sent, static_cast<size_t>(n) - sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        impl_->eof = true;
        return;
      }
      sent += static_cast<size_t>(w);
    }
  }
}

void H2TestClient::pump_once(int timeout_ms) {
  flush();
  if (impl_->fd < 0 || impl_->eof) return;
  pollfd p{impl_->fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  uint8_t buf[16384];
  ssize_t n = ::recv(impl_->fd, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    impl_->eof = true;
    return;
  }
  // The callbacks run inside this call; the flush after it sends what they and nghttp2 queued,
  // such as SETTINGS acknowledgements and window updates.
  nghttp2_session_mem_recv(impl_->session, buf, static_cast<size_t>(n));
  flush();
}

bool H2TestClient::pump_until(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + kH2Wait;
  // A condition that already holds returns before any pumping, so queued frames stay unsent.
  // Otherwise it is checked again after each wait of up to 20 ms.
  while (!cond()) {
    if (impl_->eof || impl_->fd < 0 || std::chrono::steady_clock::now() > deadline) return cond();
    pump_once(20);
  }
  return true;
}

// nghttp2 closes the stream once the reset is sent, so on_close records CANCEL without waiting for
// the server.
void H2TestClient::reset(int32_t id) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

// Waits up to kH2Wait for the connection to end; false means it was still open then, or had been
// closed locally first.
bool H2TestClient::closed_by_server() {
  pump_until([&] { return impl_->eof; });
  return impl_->eof;
}

}  // namespace zelph::test
