// How this client drives libcurl: one curl multi handle per lane, run in
// "socket" mode on the application's io_context. libcurl tells us through
// CURLMOPT_SOCKETFUNCTION which descriptors it wants watched for reading or
// writing, and through CURLMOPT_TIMERFUNCTION when it next needs a tick; we
// wrap each descriptor in an asio::posix::stream_descriptor, use async_wait
// for readiness and one timer, and call curl_multi_socket_action from
// those handlers. Everything that touches the multi or an easy handle runs
// on the lane's strand. A client has its own lane on the executor it was
// made with and, when the process runs a connection pool, one lane per pool
// thread: a request handled on a pool thread sends, reads and is cancelled
// on that thread, so no single strand carries every transfer of a provider
// and no chunk crosses threads. We chose this over a thread per multi
// running curl_multi_poll: no extra threads, and cancellation maps directly
// onto Asio's per-operation cancellation (the cancellation handler posts the
// removal of the easy handle to the strand). Ended transfers leave their
// easy handle, reset, for the lane's next one. Back-pressure: the write callback returns
// CURL_WRITEFUNC_PAUSE once kHttpReadAhead bytes wait unread, and the body
// reader resumes the transfer with curl_easy_pause when it takes them.
//
// Idle connections: every lane of the process registers in one list
// (CurlLanes) and keeps an equal share of kIdleCurlBound (CURLMOPT_MAXCONNECTS,
// set again on the lane's executor as lanes come and go), so that the server
// can set descriptors aside for all of them. When descriptors run short a
// lane gives its cached connections back by replacing its multi handle
// (libcurl has no call that closes only the idle ones), at once when no
// transfer is in flight, else when its last one ends; a connect that failed
// for want of descriptors is then tried once more.
//
// Descriptors: we never watch curl's own descriptor number but a duplicate
// of it that belongs to us. libcurl sometimes closes a socket itself, without
// the close-socket callback (a transfer removed while still connecting), and
// only afterwards reports CURL_POLL_REMOVE; by then another thread of the
// io_context may have been handed the same number, and taking "that number"
// out of the shared epoll set would silently unregister someone else's
// socket. Our duplicate stays open until we close it, so the number we take
// out of epoll is always still ours.
#include "providers/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "providers/http1_client.hpp"
#include "providers/http_waiter.hpp"
#include "providers/tls_connect.hpp"
#include "util/descriptors.hpp"
#include "util/io_pool.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace detail {

// The lane's executor: a strand over the client's executor, or a pool
// thread's io_context as it is (one thread runs its handlers one at a time).
using Strand = asio::any_io_executor;

// Easy handles a lane keeps for reuse; beyond this many, ended ones are freed.
constexpr size_t kIdleEasyHandles = 32;
// Idle connections a lane keeps open for reuse (they still close after the
// pool's idle time-out) are its share of kIdleCurlBound: see CurlLanes below.

// Watches curl's socket through `sd`, which holds our own duplicate of
// curl's descriptor (see the top of this file).
struct SocketWatch {
  SocketWatch(const Strand& s, int own_fd, struct stat id) : sd(s, own_fd), identity(id) {}
  ~SocketWatch() { close(); }
  // Takes our duplicate out of epoll and closes it; curl's descriptor is
  // untouched.
  void close() {
    closed = true;
    what = 0;
    if (!sd.is_open()) return;
    boost::system::error_code ignored;
    sd.cancel(ignored);
    // release() unregisters by number, which is still ours; then we close it.
    ::close(sd.release());
  }
  // Whether curl's descriptor `fd` is still the socket we duplicated: false
  // once curl closed it behind our back and the number came back for a new one.
  bool same_socket(curl_socket_t fd) const {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == identity.st_dev && now.st_ino == identity.st_ino;
  }
  asio::posix::stream_descriptor sd;
  struct stat identity {};
  int what = 0;  // CURL_POLL_* that curl wants now
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

struct HttpTransfer final : BodySource, std::enable_shared_from_this<HttpTransfer> {
  std::shared_ptr<HttpClientImpl> client;
  // Everything below is touched on the client's strand only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;  // curl reads it in place
  char errbuf[CURL_ERROR_SIZE] = {};
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_delivered = false;
  std::string buffered;
  bool paused = false;
  bool done = false;
  std::optional<HttpError> failure;
  bool failure_delivered = false;
  // A socket of this transfer could not be made or watched for want of
  // descriptors (errno of the failed call; 0: none).
  int shortage_errno = 0;
  // The connect was tried again once after a shortage.
  bool shortage_retried = false;
  // An https:// transfer's upstream ("host:port"), whose handshake places it
  // takes (see tls_connect.hpp); empty for any other.
  std::string tls_upstream;
  // Holds one of those places: from the start until its connection is set
  // up (made or reused), or until it ends.
  bool holds_handshake_place = false;
  // Queued for a place (0: not queued); the request waits in `pending`,
  // and `place_timer` ends the wait (see begin()).
  uint64_t handshake_ticket = 0;
  std::optional<HttpClientRequest> pending;
  std::optional<Timer> place_timer;
  // The connection is set up and the request is about to go out.
  bool connected = false;
  // When the send reached the lane: the time limit counts from here.
  Timer::time_point started{};
  // When its handshake place was taken or handed to it, as the places
  // stamped it (see HandshakeSlots::Grant).
  MonoTime connecting_since{};
  std::optional<Waiter<HeadResult>> head_waiter;
  std::optional<Waiter<ChunkResult>> chunk_waiter;
  std::atomic<size_t> buffered_size{0};

  ~HttpTransfer() override {
    if (header_list) curl_slist_free_all(header_list);
  }
  asio::awaitable<ChunkResult> next() override;
  void drop() override;
  size_t buffered_bytes() const override { return buffered_size.load(std::memory_order_relaxed); }
};

struct HttpClientImpl : std::enable_shared_from_this<HttpClientImpl> {
  HttpClientImpl(asio::any_io_executor ex, HttpClientOptions opts)
      : strand(std::move(ex)), timer(strand), options(std::move(opts)) {}
  ~HttpClientImpl();

  Strand strand;
  Timer timer;
  // curl's one timer, as curl last asked for it: the moment it wants
  // CURL_SOCKET_TIMEOUT, none when it wants no timeout. `timer` may be
  // armed earlier than that (it then re-arms when it fires), never later.
  std::optional<Timer::time_point> wanted;
  bool timer_armed = false;
  Timer::time_point armed_for{};
  // A CURL_SOCKET_TIMEOUT action posted for "at once" and not yet run.
  bool kick_posted = false;
  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  // Transfers inside the multi; each keeps the client alive until it ends.
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active;
  // Transfers queued for a handshake place, kept alive here meanwhile.
  std::unordered_map<HttpTransfer*, std::shared_ptr<HttpTransfer>> place_waiters;
  // Easy handles of ended transfers, reset and ready for the next one.
  std::vector<CURL*> idle_easy;
  // Idle connections the multi may keep: the lane's share of the process's
  // bound, set by the registry from any thread, applied on the strand.
  std::atomic<long> idle_share{1};
  // A give-back or a new share is posted to the strand and not yet run.
  std::atomic<bool> give_back_posted{false};
  std::atomic<bool> share_posted{false};
  // Asked to give its idle connections back while transfers were in flight:
  // done when the last one ends.
  bool give_back_pending = false;

  // libcurl's cap counts the connections in use too: once the connections
  // of a lane pass it, each one handed back closes the oldest idle one,
  // often itself, and the next transfer pays a new handshake. The cap
  // therefore follows the transfers in flight, and only the idle share is
  // kept beyond them.
  void apply_connection_cap() {
    if (multi == nullptr) return;  // opened with the first transfer
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      idle_share.load(std::memory_order_relaxed) + static_cast<long>(active.size()));
  }

  // Starts the transfer once it holds a handshake place, if it needs one.
  void begin(const std::shared_ptr<HttpTransfer>& t, HttpClientRequest req);
  void start(const std::shared_ptr<HttpTransfer>& t, HttpClientRequest req);
  // A place was handed to the transfer while it waited, at `since` (the
  // start of its handshake).
  void place_granted(const std::shared_ptr<HttpTransfer>& t, MonoTime since);
  // The transfer waited for a place until its time limit.
  void place_wait_ended(const std::shared_ptr<HttpTransfer>& t);
  // Leaves the queue or gives the place back, whichever the transfer holds.
  void leave_handshake_places(HttpTransfer& t);
  void abort(const std::shared_ptr<HttpTransfer>& t, std::string reason);
  void take_next(const std::shared_ptr<HttpTransfer>& t, Waiter<ChunkResult> w);
  void deliver_head(HttpTransfer& t);
  void finish(const std::shared_ptr<HttpTransfer>& t, std::optional<HttpError> failure);
  void release_easy(HttpTransfer& t);
  void check_done();
  void socket_action(curl_socket_t s, int flags);
  void arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& w);
  void forget_socket(curl_socket_t s);
  void socket_failed(curl_socket_t s, boost::system::error_code ec);
  void arm_timer();
  void timer_fired();
  // Closes every cached connection at once by replacing the multi handle;
  // only while no transfer is in it. Fails (and keeps the old one) when no
  // new handle can be made.
  bool replace_multi();
  // Gives the idle connections back now when no transfer is in flight,
  // otherwise when the last one ends.
  void give_back_idle();
  // A connect that failed for want of descriptors: idle upstream connections
  // go back, then the transfer starts once more. False when it was retried
  // already or had received anything.
  bool retry_after_shortage(const std::shared_ptr<HttpTransfer>& t);
  // Ends the transfer of `easy` soon (not from inside curl's callback) as a
  // shortage of descriptors.
  void fail_for_shortage(CURL* easy, int err);

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static int on_close_socket(void* userp, curl_socket_t s);
  static curl_socket_t on_open_socket(void* userp, curlsocktype purpose, curl_sockaddr* address);
  static size_t on_header(char* p, size_t size, size_t n, void* userp);
  static size_t on_write(char* p, size_t size, size_t n, void* userp);
  static int on_prereq(void* userp, char*, char*, int, int);
};

namespace {

// Whether the process is out of descriptors (or socket memory) right now:
// libcurl reports some of its own failures to make a descriptor (its
// resolver's) without the errno.
bool short_of_descriptors_now() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return is_local_shortage(errno);
}

// `handshakes_queued`: the transfer timed out in the TLS handshake of a new
// connection while this process's handshakes to that upstream were queued
// (or took every place).
HttpError classify(CURLcode rc, const char* errbuf, long os_errno, int shortage_errno,
                   const std::string& handshakes_queued) {
  std::string msg = errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  HttpError::Kind kind = HttpError::Kind::Other;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpError::Kind::Timeout;
      // A handshake starved by the gateway's own burst of handshakes is this
      // process's shortage: the upstream took the connection.
      if (!handshakes_queued.empty()) {
        kind = HttpError::Kind::LocalShortage;
        msg += fmt::format(" (this gateway's TLS handshakes to {} queued)", handshakes_queued);
      }
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      kind = HttpError::Kind::Connect;
      // No socket could be made: this process is short, the peer is not at
      // fault. libcurl gives no errno when socket() itself fails (our open
      // callback keeps it) nor when its resolver cannot make its descriptors.
      if (shortage_errno != 0) {
        kind = HttpError::Kind::LocalShortage;
        msg += fmt::format(" ({})", os_error_text(shortage_errno));
      } else if (is_local_shortage(static_cast<int>(os_errno)) ||
                 (os_errno == 0 && rc != CURLE_PEER_FAILED_VERIFICATION && short_of_descriptors_now())) {
        kind = HttpError::Kind::LocalShortage;
      }
      break;
    default:
      break;
  }
  return HttpError{kind, std::move(msg)};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Every libcurl lane of the process: each keeps an equal share of
// kIdleCurlBound idle connections, and all give theirs back when descriptors
// run short. Lanes register when made and leave in their destructor (any
// thread); a new share is applied on each lane's own executor.
class CurlLanes {
 public:
  void add(const std::shared_ptr<HttpClientImpl>& lane) {
    std::vector<std::shared_ptr<HttpClientImpl>> changed, held;
    {
      std::lock_guard lock(mu_);
      lanes_.push_back(Entry{lane.get(), lane});
      // Not yet in use: the new lane takes its share right here.
      const long share = static_cast<long>(curl_lane_share(lanes_.size()));
      lane->idle_share.store(share, std::memory_order_relaxed);
      if (lane->multi != nullptr) curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, share);
      changed = reshare_locked(held);
    }
    post_shares(changed);
  }
  void remove(HttpClientImpl* lane) {
    std::vector<std::shared_ptr<HttpClientImpl>> changed, held;
    {
      std::lock_guard lock(mu_);
      std::erase_if(lanes_, [&](const Entry& e) { return e.raw == lane; });
      changed = reshare_locked(held);
    }
    post_shares(changed);
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return lanes_.size();
  }
  std::vector<std::shared_ptr<HttpClientImpl>> live() const {
    std::vector<std::shared_ptr<HttpClientImpl>> out;
    std::lock_guard lock(mu_);
    out.reserve(lanes_.size());
    for (const Entry& e : lanes_) {
      if (auto lane = e.weak.lock()) out.push_back(std::move(lane));
    }
    return out;
  }

 private:
  struct Entry {
    HttpClientImpl* raw;
    std::weak_ptr<HttpClientImpl> weak;
  };
  // Sets every lane's share for the present count; the lanes whose share
  // changed are returned, to be told outside the lock. Every lane held on
  // the way goes to `held`, to be let go outside the lock too: dropping the
  // last hold of one runs its destructor, which takes the lock.
  std::vector<std::shared_ptr<HttpClientImpl>> reshare_locked(std::vector<std::shared_ptr<HttpClientImpl>>& held) {
    const long share = static_cast<long>(curl_lane_share(lanes_.size()));
    std::vector<std::shared_ptr<HttpClientImpl>> changed;
    for (const Entry& e : lanes_) {
      auto lane = e.weak.lock();
      if (!lane) continue;
      if (lane->idle_share.exchange(share, std::memory_order_relaxed) == share) {
        held.push_back(std::move(lane));
      } else {
        changed.push_back(std::move(lane));
      }
    }
    return changed;
  }
  static void post_shares(std::vector<std::shared_ptr<HttpClientImpl>>& lanes) {
    for (auto& lane : lanes) {
      if (lane->share_posted.exchange(true)) continue;  // the posted one reads the latest share
      asio::any_io_executor ex = lane->strand;
      std::weak_ptr<HttpClientImpl> weak = lane;
      asio::post(ex, [weak] {
        auto me = weak.lock();
        if (!me) return;
        me->share_posted = false;
        me->apply_connection_cap();
      });
    }
    lanes.clear();
  }
  mutable std::mutex mu_;
  std::vector<Entry> lanes_;  // guarded by mu_
};

CurlLanes& curl_lanes() {
  static CurlLanes* lanes = new CurlLanes();  // never destroyed: lanes may outlive static destruction
  return *lanes;
}

// A multi handle driven through `lane`'s callbacks, keeping the lane's share
// of idle connections; null when libcurl cannot make one.
CURLM* open_multi(HttpClientImpl* lane) {
  CURLM* m = curl_multi_init();
  if (m == nullptr) return nullptr;
  // A fixed cap: without one, libcurl keeps only four connections per
  // transfer in flight and closes the rest whenever the number of transfers
  // drops.
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, lane->idle_share.load(std::memory_order_relaxed));
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &HttpClientImpl::on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, lane);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &HttpClientImpl::on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, lane);
  return m;
}

void release_idle_curl_connections() {
  for (auto& lane : curl_lanes().live()) {
    if (lane->give_back_posted.exchange(true)) continue;
    asio::any_io_executor ex = lane->strand;
    std::weak_ptr<HttpClientImpl> weak = lane;
    asio::post(ex, [weak] {
      auto me = weak.lock();
      if (!me) return;
      me->give_back_posted = false;
      me->give_back_idle();
    });
  }
}

HttpClientImpl::~HttpClientImpl() {
  curl_lanes().remove(this);
  // No transfer is left (each holds the client); curl now closes the pooled
  // connections, telling us through the socket and close callbacks.
  for (CURL* e : idle_easy) curl_easy_cleanup(e);
  idle_easy.clear();
  if (multi) curl_multi_cleanup(multi);
  for (auto& [fd, w] : sockets) w->close();
  sockets.clear();
}

int HttpClientImpl::on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<HttpClientImpl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->forget_socket(s);
    return 0;
  }
  auto& w = self->sockets[s];
  if (w && !w->same_socket(s)) {
    w->close();
    w.reset();
  }
  if (!w) {
    struct stat id {};
    const int own = ::fstat(s, &id) == 0 ? ::fcntl(s, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) {
      const int err = errno;
      self->sockets.erase(s);
      if (is_local_shortage(err)) {
        // Out of descriptors: only this transfer fails, as a shortage of
        // ours (failing the callback would end every transfer of the lane).
        self->fail_for_shortage(easy, err);
        return 0;
      }
      log::warn(kTargetHttp, "cannot watch upstream socket", {{"error", std::string("descriptor not duplicated")}});
      return -1;
    }
    try {
      w = std::make_shared<SocketWatch>(self->strand, own, id);
    } catch (const std::exception& e) {
      ::close(own);
      self->sockets.erase(s);
      log::warn(kTargetHttp, "cannot watch upstream socket", {{"error", e.what()}});
      return -1;
    }
  }
  w->what = what;
  self->arm(s, w);
  return 0;
}

void HttpClientImpl::arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& w) {
  std::weak_ptr<HttpClientImpl> weak = weak_from_this();
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                     asio::bind_executor(strand, [weak, w, s](boost::system::error_code ec) {
                       w->reading = false;
                       if (w->closed || ec == asio::error::operation_aborted) return;
                       auto self = weak.lock();
                       if (!self) return;
                       if (ec) {
                         self->socket_failed(s, ec);
                         return;
                       }
                       if (w->what & CURL_POLL_IN) self->socket_action(s, CURL_CSELECT_IN);
                       if (!w->closed) self->arm(s, w);
                     }));
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                     asio::bind_executor(strand, [weak, w, s](boost::system::error_code ec) {
                       w->writing = false;
                       if (w->closed || ec == asio::error::operation_aborted) return;
                       auto self = weak.lock();
                       if (!self) return;
                       if (ec) {
                         self->socket_failed(s, ec);
                         return;
                       }
                       if (w->what & CURL_POLL_OUT) self->socket_action(s, CURL_CSELECT_OUT);
                       if (!w->closed) self->arm(s, w);
                     }));
  }
}

void HttpClientImpl::forget_socket(curl_socket_t s) {
  auto it = sockets.find(s);
  if (it == sockets.end()) return;
  // Only our duplicate goes; curl's descriptor is curl's to close.
  it->second->close();
  sockets.erase(it);
}

void HttpClientImpl::socket_failed(curl_socket_t s, boost::system::error_code ec) {
  // The watch is not re-armed: curl either fails the transfer now or tells
  // us again what it wants watched; its timer bounds the wait in any case.
  log::debug(kTargetHttp, "upstream socket wait failed", {{"error", ec.message()}});
  socket_action(s, CURL_CSELECT_ERR);
}

int HttpClientImpl::on_close_socket(void* userp, curl_socket_t s) {
  static_cast<HttpClientImpl*>(userp)->forget_socket(s);
  return ::close(s);
}

// libcurl's own socket() keeps no errno when it fails; this one does, so that
// running out of descriptors is told from a peer that cannot be reached.
curl_socket_t HttpClientImpl::on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  auto* t = static_cast<HttpTransfer*>(userp);
  if (fd >= 0) {
    // A later address got its socket: how that one fares is the outcome.
    t->shortage_errno = 0;
  } else if (is_local_shortage(errno)) {
    t->shortage_errno = errno;
  }
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void HttpClientImpl::fail_for_shortage(CURL* easy, int err) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::shared_ptr<HttpTransfer> t = it->second;
  t->shortage_errno = err;
  asio::post(strand, [t] {
    if (t->done) return;
    if (t->client->retry_after_shortage(t)) return;
    t->client->finish(t, HttpError{HttpError::Kind::LocalShortage,
                                   fmt::format("cannot watch the upstream socket: {}", os_error_text(t->shortage_errno))});
  });
}

// curl moves its timer several times per transfer. Re-arming an Asio timer
// for each move costs a system call whenever it is the earliest of its
// io_context, so a later deadline leaves the armed timer as it is: it fires
// early and re-arms for what curl wants by then. "At once" is a posted
// action, not a timer.
int HttpClientImpl::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<HttpClientImpl*>(userp);
  if (timeout_ms < 0) {
    self->wanted.reset();
    if (self->timer_armed) {
      self->timer_armed = false;
      self->timer.cancel();
    }
    return 0;
  }
  if (timeout_ms == 0) {
    // Not from inside this callback: curl may be in the middle of a call.
    self->wanted.reset();
    if (!self->kick_posted) {
      self->kick_posted = true;
      std::weak_ptr<HttpClientImpl> weak = self->weak_from_this();
      asio::post(self->strand, [weak] {
        auto me = weak.lock();
        if (!me) return;
        me->kick_posted = false;
        me->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  self->wanted = GatewayClock::now() + std::chrono::milliseconds(timeout_ms);
  if (self->timer_armed && self->armed_for <= *self->wanted) return 0;
  self->arm_timer();
  return 0;
}

void HttpClientImpl::arm_timer() {
  timer_armed = true;
  armed_for = *wanted;
  timer.expires_at(armed_for);
  std::weak_ptr<HttpClientImpl> weak = weak_from_this();
  timer.async_wait(asio::bind_executor(strand, [weak](boost::system::error_code ec) {
    // A cancelled wait was replaced (or curl wants no timeout any more).
    if (ec) return;
    if (auto me = weak.lock()) me->timer_fired();
  }));
}

void HttpClientImpl::timer_fired() {
  timer_armed = false;
  if (!wanted) return;
  if (GatewayClock::now() < *wanted) {
    arm_timer();
    return;
  }
  wanted.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void HttpClientImpl::socket_action(curl_socket_t s, int flags) {
  int running = 0;
  curl_multi_socket_action(multi, s, flags, &running);
  check_done();
}

void HttpClientImpl::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    auto t = it->second;
    const CURLcode rc = msg->data.result;
    std::optional<HttpError> failure;
    if (rc != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
      std::string queued;
      if (rc == CURLE_OPERATION_TIMEDOUT && !t->connected && t->holds_handshake_place) {
        // Only once the upstream took the TCP connection: a connect that
        // never got that far is the upstream's (or the network's) failure.
        // (libcurl names the peer's port once TCP is connected; its connect
        // time stays 0 when the handshake then fails.)
        long peer_port = 0;
        curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_PORT, &peer_port);
        if (peer_port > 0 && tls_handshake_slots().contended_since(t->tls_upstream, t->connecting_since)) {
          queued = t->tls_upstream;
        }
      }
      failure = classify(rc, t->errbuf, os_errno, t->shortage_errno, queued);
      // Descriptors may come back from the give-back; handshake places not.
      if (failure->kind == HttpError::Kind::LocalShortage && queued.empty() && retry_after_shortage(t)) continue;
    } else if (!t->head_delivered) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = static_cast<uint16_t>(code);
      deliver_head(*t);
    }
    finish(t, std::move(failure));
  }
}

void HttpClientImpl::release_easy(HttpTransfer& t) {
  if (!t.easy) return;
  CURL* e = t.easy;
  t.easy = nullptr;
  curl_multi_remove_handle(multi, e);
  active.erase(e);
  apply_connection_cap();
  if (idle_easy.size() < kIdleEasyHandles) {
    // Forgets every option and pointer of the ended transfer.
    curl_easy_reset(e);
    idle_easy.push_back(e);
  } else {
    curl_easy_cleanup(e);
  }
  if (give_back_pending && active.empty()) {
    // Not here: the caller may be reading the multi's messages.
    std::weak_ptr<HttpClientImpl> weak = weak_from_this();
    asio::post(strand, [weak] {
      if (auto me = weak.lock()) me->give_back_idle();
    });
  }
}

bool HttpClientImpl::replace_multi() {
  if (multi == nullptr) return true;  // never opened: nothing cached
  CURLM* fresh = open_multi(this);
  if (fresh == nullptr) return false;
  CURLM* old = multi;
  multi = fresh;
  // Closes the cached connections, telling us through the socket and close
  // callbacks; a watch it leaves is of the old handle's, as is its timer.
  curl_multi_cleanup(old);
  for (auto& [fd, w] : sockets) w->close();
  sockets.clear();
  wanted.reset();
  if (timer_armed) {
    timer_armed = false;
    timer.cancel();
  }
  return true;
}

void HttpClientImpl::give_back_idle() {
  if (!active.empty()) {
    give_back_pending = true;
    return;
  }
  give_back_pending = false;
  replace_multi();
}

bool HttpClientImpl::retry_after_shortage(const std::shared_ptr<HttpTransfer>& t) {
  if (t->shortage_retried || t->head_delivered || !t->buffered.empty() || t->easy == nullptr) return false;
  t->shortage_retried = true;
  t->shortage_errno = 0;
  t->errbuf[0] = '\0';
  t->headers.clear();
  curl_multi_remove_handle(multi, t->easy);
  // The idle upstream connections of every lane go back; this lane's at once
  // when this transfer is its only one (it is out of the multi now).
  release_idle_upstream_connections();
  if (active.size() == 1) {
    give_back_pending = false;
    replace_multi();
  }
  std::weak_ptr<HttpTransfer> weak = t;
  asio::post(strand, [weak] {
    auto tt = weak.lock();
    if (!tt || tt->done || tt->easy == nullptr) return;
    const CURLMcode mc = curl_multi_add_handle(tt->client->multi, tt->easy);
    if (mc != CURLM_OK) tt->client->finish(tt, HttpError{HttpError::Kind::Other, curl_multi_strerror(mc)});
  });
  return true;
}

void HttpClientImpl::finish(const std::shared_ptr<HttpTransfer>& t, std::optional<HttpError> failure) {
  if (t->done) return;
  leave_handshake_places(*t);
  release_easy(*t);
  t->done = true;
  t->failure = std::move(failure);
  if (t->head_waiter) {
    // Failed before the head arrived: the send itself fails.
    auto w = std::move(*t->head_waiter);
    t->head_waiter.reset();
    HttpError err = t->failure.value_or(HttpError{HttpError::Kind::Other, "no response"});
    t->failure_delivered = true;
    fire<HeadResult>(std::move(w), HeadResult(std::move(err)));
  }
  if (t->chunk_waiter) {
    auto w = std::move(*t->chunk_waiter);
    t->chunk_waiter.reset();
    take_next(t, std::move(w));
  }
}

void HttpClientImpl::abort(const std::shared_ptr<HttpTransfer>& t, std::string reason) {
  if (t->done) return;
  finish(t, HttpError{HttpError::Kind::Other, std::move(reason)});
}

void HttpClientImpl::deliver_head(HttpTransfer& t) {
  if (t.head_delivered) return;
  t.head_delivered = true;
  if (!t.head_waiter) return;
  auto w = std::move(*t.head_waiter);
  t.head_waiter.reset();
  HttpClientResponse resp;
  resp.status = t.status;
  resp.headers = t.headers;
  resp.body = HttpBody(t.shared_from_this());
  fire<HeadResult>(std::move(w), HeadResult(std::move(resp)));
}

size_t HttpClientImpl::on_header(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<HttpTransfer*>(userp);
  const size_t len = size * n;
  if (t->head_delivered) return len;  // trailers
  std::string_view line(p, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) answer's headers are dropped.
    t->headers.clear();
    return len;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status = static_cast<uint16_t>(code);
      t->client->deliver_head(*t);
    }
    return len;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1))));
  return len;
}

size_t HttpClientImpl::on_write(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<HttpTransfer*>(userp);
  const size_t len = size * n;
  if (!t->head_delivered) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<uint16_t>(code);
    t->client->deliver_head(*t);
  }
  if (t->buffered.size() >= kHttpReadAhead) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffered.append(p, len);
  t->buffered_size.store(t->buffered.size(), std::memory_order_relaxed);
  if (t->chunk_waiter) {
    auto w = std::move(*t->chunk_waiter);
    t->chunk_waiter.reset();
    std::string chunk = std::move(t->buffered);
    t->buffered.clear();
    t->buffered_size.store(0, std::memory_order_relaxed);
    fire<ChunkResult>(std::move(w), ChunkResult(std::optional<std::string>(std::move(chunk))));
  }
  return len;
}

void HttpClientImpl::take_next(const std::shared_ptr<HttpTransfer>& t, Waiter<ChunkResult> w) {
  if (!t->buffered.empty()) {
    std::string chunk = std::move(t->buffered);
    t->buffered.clear();
    t->buffered_size.store(0, std::memory_order_relaxed);
    fire<ChunkResult>(std::move(w), ChunkResult(std::optional<std::string>(std::move(chunk))));
    if (t->paused && t->easy) {
      t->paused = false;
      // May deliver the held-back bytes right here, through on_write.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    return;
  }
  if (t->done) {
    if (t->failure && !t->failure_delivered) {
      t->failure_delivered = true;
      fire<ChunkResult>(std::move(w), ChunkResult(*t->failure));
    } else {
      fire<ChunkResult>(std::move(w), ChunkResult(std::optional<std::string>()));
    }
    return;
  }
  t->chunk_waiter = std::move(w);
}

int HttpClientImpl::on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<HttpTransfer*>(userp);
  t->connected = true;
  // Handshake done, or a kept connection taken: the place goes to the next.
  t->client->leave_handshake_places(*t);
  return CURL_PREREQFUNC_OK;
}

void HttpClientImpl::leave_handshake_places(HttpTransfer& t) {
  if (t.handshake_ticket != 0) {
    // False when a place was handed over meanwhile: place_granted gives it
    // back, seeing the transfer ended.
    tls_handshake_slots().withdraw(t.tls_upstream, t.handshake_ticket);
    t.handshake_ticket = 0;
    t.pending.reset();
    if (t.place_timer) t.place_timer->cancel();
    // The last hold of `t` may be this one: let it go after the caller is done.
    if (auto it = place_waiters.find(&t); it != place_waiters.end()) {
      asio::post(strand, [held = std::move(it->second)] {});
      place_waiters.erase(it);
    }
  }
  if (t.holds_handshake_place) {
    t.holds_handshake_place = false;
    tls_handshake_slots().release(t.tls_upstream);
  }
}

void HttpClientImpl::begin(const std::shared_ptr<HttpTransfer>& t, HttpClientRequest req) {
  if (t->done) return;  // cancelled before it started
  t->started = GatewayClock::now();
  auto upstream = tls_upstream_of(req.url);
  if (!upstream) {
    start(t, std::move(req));
    return;
  }
  t->tls_upstream = std::move(*upstream);
  // Handed over on the releasing thread; the transfer's lane takes it on.
  std::weak_ptr<HttpTransfer> weak = t;
  Strand ex = strand;
  const HandshakeSlots::Taken taken =
      tls_handshake_slots().take_or_queue(t->tls_upstream, [weak, ex, key = t->tls_upstream](MonoTime since) {
        asio::post(ex, [weak, key, since] {
          auto tt = weak.lock();
          if (!tt) {
            tls_handshake_slots().release(key);
            return;
          }
          tt->client->place_granted(tt, since);
        });
      });
  if (taken.ticket == 0) {
    t->holds_handshake_place = true;
    t->connecting_since = taken.since;
    start(t, std::move(req));
    return;
  }
  t->handshake_ticket = taken.ticket;
  t->pending = std::move(req);
  place_waiters.emplace(t.get(), t);
  // Every place turns over within one connect time-out, so a request that
  // got none within two met a queue the gateway cannot work off in time: it
  // is answered as the gateway's shortage then, well before the caller's own
  // time-out for the model would take the wait for the model's.
  const std::chrono::milliseconds whole = t->pending->time_limit ? *t->pending->time_limit : options.request_timeout;
  t->place_timer.emplace(strand);
  t->place_timer->expires_at(t->started + std::min(whole, 2 * options.connect_timeout));
  t->place_timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto tt = weak.lock()) tt->client->place_wait_ended(tt);
  });
}

void HttpClientImpl::place_granted(const std::shared_ptr<HttpTransfer>& t, MonoTime since) {
  auto held = t;  // place_waiters may hold the last reference
  t->handshake_ticket = 0;
  t->holds_handshake_place = true;
  t->connecting_since = since;
  if (t->place_timer) t->place_timer->cancel();
  place_waiters.erase(t.get());
  if (t->done || !t->pending) {
    leave_handshake_places(*t);
    return;
  }
  HttpClientRequest req = std::move(*t->pending);
  t->pending.reset();
  start(t, std::move(req));
}

void HttpClientImpl::place_wait_ended(const std::shared_ptr<HttpTransfer>& t) {
  if (t->done || t->handshake_ticket == 0) return;
  // A place handed over meanwhile is already on its way: the transfer goes
  // ahead with it.
  if (!tls_handshake_slots().withdraw(t->tls_upstream, t->handshake_ticket)) return;
  // finish() lets go of the hold in place_waiters.
  finish(t, HttpError{HttpError::Kind::LocalShortage,
                      fmt::format("no TLS handshake to {} could start in time: {} of this gateway's handshakes in "
                                  "progress there",
                                  t->tls_upstream, tls_handshake_slots().in_progress(t->tls_upstream))});
}

void HttpClientImpl::start(const std::shared_ptr<HttpTransfer>& t, HttpClientRequest req) {
  // The wait for a handshake place comes out of the request's time limit,
  // not out of its connect time-out.
  const std::chrono::milliseconds limit = req.time_limit ? *req.time_limit : options.request_timeout;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(GatewayClock::now() - t->started);
  const std::chrono::milliseconds whole = limit - std::max(waited, std::chrono::milliseconds::zero());
  if (whole.count() <= 0) {
    finish(t, HttpError{HttpError::Kind::LocalShortage,
                        fmt::format("no TLS handshake to {} could start in time", t->tls_upstream)});
    return;
  }
  CURL* e = nullptr;
  if (!idle_easy.empty()) {
    e = idle_easy.back();
    idle_easy.pop_back();
  } else {
    e = curl_easy_init();
  }
  if (!e) {
    finish(t, HttpError{HttpError::Kind::Other, "cannot create a transfer"});
    return;
  }
  t->easy = e;
  t->request_body = std::move(req.body);
  for (const auto& h : req.headers) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // Large bodies would otherwise wait for a 100-continue first.
  t->header_list = curl_slist_append(t->header_list, "Expect:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is answered as it is: following one would carry the request's
  // headers, a bearer key among them, to wherever the peer points.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its name is still resolving (time-out, cancel)
  // leaves the resolver thread to finish alone: without this libcurl joins
  // that thread inside curl_multi_* on the worker, for as long as the
  // system resolver takes.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClientImpl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClientImpl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpClientImpl::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpClientImpl::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpClientImpl::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  use_shared_ca_store(e);
  // Both are positive here (send refuses 0), so curl never reads "no limit".
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.pool_idle_timeout)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.pool_idle_timeout->count()));
  // libcurl sends a request again by itself when a reused connection dies
  // before answering; only a connection of its own rules that out.
  if (req.at_most_once) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

  if (req.method == "GET" && t->request_body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  active.emplace(e, t);
  if (multi == nullptr) multi = open_multi(this);
  apply_connection_cap();
  CURLMcode mc = multi != nullptr ? curl_multi_add_handle(multi, e) : CURLM_OUT_OF_MEMORY;
  if (mc != CURLM_OK) {
    finish(t, HttpError{HttpError::Kind::Other, curl_multi_strerror(mc)});
  }
}

}  // namespace detail

using detail::ChunkResult;
using detail::HeadResult;

HttpBody& HttpBody::operator=(HttpBody&& o) noexcept {
  if (this != &o) {
    drop();
    t_ = std::move(o.t_);
  }
  return *this;
}

HttpBody::~HttpBody() { drop(); }

void HttpBody::drop() {
  if (!t_) return;
  auto t = std::move(t_);
  t->drop();
}

size_t HttpBody::buffered_bytes() const { return t_ ? t_->buffered_bytes() : 0; }

void detail::HttpTransfer::drop() {
  auto strand = client->strand;
  asio::post(strand, [t = shared_from_this()] { t->client->abort(t, "response body dropped"); });
}

namespace detail {

// The initiating functions are plain functions, not coroutines: g++ 12
// destroys objects captured in a lambda inside a co_await expression twice.
asio::awaitable<ChunkResult> next_op(std::shared_ptr<HttpTransfer> t) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(ChunkResult)>(
      [t](auto handler) {
        const auto& strand = t->client->strand;
        auto w = make_waiter<ChunkResult>(std::move(handler), strand);
        auto slot = asio::get_associated_cancellation_slot(w.handler);
        if (slot.is_connected()) {
          std::weak_ptr<HttpTransfer> weak = t;
          slot.assign([weak, strand](asio::cancellation_type) {
            if (auto tt = weak.lock())
              asio::post(strand, [tt] { tt->client->abort(tt, "body read cancelled"); });
          });
        }
        asio::post(strand, [t, w = std::move(w)]() mutable { t->client->take_next(t, std::move(w)); });
      },
      asio::use_awaitable);
}

asio::awaitable<HeadResult> send_op(std::shared_ptr<HttpClientImpl> impl, HttpClientRequest request) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HeadResult)>(
      [impl](auto handler, HttpClientRequest req) {
        const auto& strand = impl->strand;
        auto w = make_waiter<HeadResult>(std::move(handler), strand);
        auto valid = validate_headers(req.headers);
        if (!valid.ok()) {
          fire<HeadResult>(std::move(w), HeadResult(valid.error()));
          return;
        }
        // curl would read 0 as "no limit"; here it means "no time at all".
        if (impl->options.request_timeout.count() <= 0 || impl->options.connect_timeout.count() <= 0 ||
            (req.time_limit && req.time_limit->count() <= 0)) {
          fire<HeadResult>(std::move(w),
                           HeadResult(HttpError{HttpError::Kind::Timeout, "time-out of 0 ms: request not sent"}));
          return;
        }
        auto t = std::make_shared<HttpTransfer>();
        t->client = impl;
        auto slot = asio::get_associated_cancellation_slot(w.handler);
        if (slot.is_connected()) {
          std::weak_ptr<HttpTransfer> weak = t;
          slot.assign([weak, strand](asio::cancellation_type) {
            if (auto tt = weak.lock())
              asio::post(strand, [tt] { tt->client->abort(tt, "request cancelled"); });
          });
        }
        t->head_waiter = std::move(w);
        asio::post(strand, [t, req = std::move(req)]() mutable { t->client->begin(t, std::move(req)); });
      },
      asio::use_awaitable, std::move(request));
}

asio::awaitable<ChunkResult> HttpTransfer::next() { return next_op(shared_from_this()); }

}  // namespace detail

asio::awaitable<HttpResult<std::optional<std::string>>> HttpBody::next() {
  if (!t_) co_return std::optional<std::string>();
  std::shared_ptr<detail::BodySource> source = t_;
  // Bytes that are already here are handed out without a trip through the
  // io_context.
  if (auto ready = source->take_ready()) co_return std::move(*ready);
  ChunkResult r = co_await source->next();
  co_return r;
}

asio::awaitable<HttpResult<std::vector<std::string>>> HttpBody::read_chunks(size_t max_bytes) {
  std::vector<std::string> chunks;
  size_t size = 0;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (!chunk->has_value()) co_return chunks;
    if ((*chunk)->size() > max_bytes - size) {
      drop();
      co_return HttpError{HttpError::Kind::TooLarge, fmt::format("response body larger than {} bytes", max_bytes)};
    }
    size += (*chunk)->size();
    // A body that trickles in a few bytes at a time is gathered into
    // chunks of up to the read-ahead, so that what each chunk costs beside
    // its bytes stays a small part of the body.
    if (!chunks.empty() && chunks.back().size() + (*chunk)->size() <= kHttpReadAhead) {
      chunks.back() += **chunk;
    } else {
      chunks.push_back(std::move(**chunk));
    }
  }
}

template <typename Text>
asio::awaitable<HttpResult<Text>> HttpBody::read_into(Text out, size_t max_bytes) {
  for (;;) {
    auto chunk = co_await next();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (!chunk->has_value()) co_return std::move(out);
    if ((*chunk)->size() > max_bytes - out.size()) {
      drop();
      co_return HttpError{HttpError::Kind::TooLarge, fmt::format("response body larger than {} bytes", max_bytes)};
    }
    out.append(**chunk);
  }
}

asio::awaitable<HttpResult<std::string>> HttpBody::read_all(size_t max_bytes, size_t expected) {
  if (expected == 0) {
    auto chunks = co_await read_chunks(max_bytes);
    if (!chunks.ok()) co_return std::move(chunks).error();
    co_return join_chunks(std::move(*chunks));
  }
  std::string out;
  out.reserve(std::min(expected, max_bytes));
  co_return co_await read_into(std::move(out), max_bytes);
}

asio::awaitable<HttpResult<MappedText>> HttpBody::read_all_mapped(size_t max_bytes, size_t expected) {
  MappedText out;
  if (expected > 0) out.reserve(std::min(expected, max_bytes));
  co_return co_await read_into(std::move(out), max_bytes);
}

std::string join_chunks(std::vector<std::string>&& chunks) {
  std::vector<std::string> parts = std::move(chunks);
  if (parts.size() == 1) return std::move(parts.front());
  size_t size = 0;
  for (const std::string& c : parts) size += c.size();
  std::string out;
  out.reserve(size);
  for (std::string& c : parts) {
    out += c;
    std::string().swap(c);
  }
  return out;
}

std::optional<std::string_view> HttpClientResponse::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == want) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {

HttpResult<std::shared_ptr<detail::HttpClientImpl>> make_lane(asio::any_io_executor executor,
                                                              const HttpClientOptions& options) {
  // The multi handle (and the descriptors it holds) comes with the lane's
  // first transfer: a lane whose client only reaches plain http:// upstreams
  // never opens one.
  auto impl = std::make_shared<detail::HttpClientImpl>(std::move(executor), options);
  detail::curl_lanes().add(impl);
  return impl;
}

}  // namespace

HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor,
                                                           HttpClientOptions options) {
  detail::global_init_once();
  // Read at start-up, not by the first transfer on a serving thread.
  load_shared_ca_store();
  std::shared_ptr<HttpClient> client(new HttpClient());
  asio::any_io_executor own_executor = asio::make_strand(std::move(executor));
  auto own = make_lane(own_executor, options);
  if (!own.ok()) return std::move(own).error();
  client->impl_ = std::move(own).value();
  // With a proxy configured, libcurl sends everything (it knows the proxy
  // rules); otherwise plain http:// goes through the HTTP/1.1 engine.
  const bool plain = !detail::proxy_configured();
  if (plain) client->plain_ = detail::make_http1_lane(own_executor, options);
  if (IoPool* pool = process_io_pool()) {
    client->pool_ = pool;
    client->lanes_.reserve(pool->size());
    for (auto& ex : pool->executors()) {
      auto lane = make_lane(ex, options);
      if (!lane.ok()) return std::move(lane).error();
      client->lanes_.push_back(std::move(lane).value());
      if (plain) client->plain_lanes_.push_back(detail::make_http1_lane(ex, options));
    }
  }
  return client;
}

const std::shared_ptr<detail::HttpClientImpl>& HttpClient::lane() const {
  if (pool_ != nullptr) {
    if (auto index = pool_->current_index(); index && *index < lanes_.size()) return lanes_[*index];
  }
  return impl_;
}

const std::shared_ptr<detail::Http1Lane>& HttpClient::plain_lane() const {
  if (pool_ != nullptr && !plain_lanes_.empty()) {
    if (auto index = pool_->current_index(); index && *index < plain_lanes_.size()) return plain_lanes_[*index];
  }
  return plain_;
}

HttpClient::~HttpClient() {
  // Idle connections close now; exchanges in flight keep their lane.
  if (plain_) detail::close_http1_lane(std::move(plain_));
  for (auto& lane : plain_lanes_) detail::close_http1_lane(std::move(lane));
}

std::chrono::milliseconds timeout_from_secs(uint64_t secs) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration_from_secs(std::min(secs, kMaxTimeoutSecs)));
}

HttpClientOptions http_client_options(uint64_t timeout_secs, uint64_t connect_timeout_secs) {
  HttpClientOptions o;
  o.request_timeout = timeout_from_secs(timeout_secs);
  o.connect_timeout = timeout_from_secs(connect_timeout_secs);
  return o;
}

std::optional<std::string> api_key_from_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string key(value);
  if (!is_valid_utf8(key)) return std::nullopt;
  return key;
}

size_t curl_lane_share(size_t lanes) { return std::max<size_t>(1, kIdleCurlBound / std::max<size_t>(lanes, 1)); }

size_t curl_lane_count() { return detail::curl_lanes().size(); }

bool sent_through_libcurl(std::string_view url) {
  return detail::proxy_configured() || !detail::is_plain_http_url(url);
}

size_t descriptors_per_upstream_socket(std::string_view url) { return sent_through_libcurl(url) ? 2 : 1; }

void release_idle_upstream_connections() {
  detail::release_idle_http1_connections();
  detail::release_idle_curl_connections();
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

asio::awaitable<HttpResult<HttpClientResponse>> HttpClient::send(HttpClientRequest request) {
  if (log::enabled(log::Level::Trace, kTargetHttp)) {
    log::trace(kTargetHttp, "upstream request", {{"request", request.describe()}});
  }
  if (plain_ && detail::is_plain_http_url(request.url)) {
    HeadResult r = co_await detail::http1_send(plain_lane(), std::move(request));
    co_return r;
  }
  HeadResult r = co_await detail::send_op(lane(), std::move(request));
  co_return r;
}

}  // namespace zelph
