// Driving the process's time from a test: time-outs, TTLs and delays that
// read GatewayClock (every Timer does) pass when the test says, not after
// real seconds. Time that moves on by itself (run, ticking) moves only while
// every other thread of the process sleeps and no segment between the
// process's loopback sockets is on its way in the kernel, so that work on
// the test's own threads (a fake upstream, a server, a pool) is done first
// however slowly a loaded machine runs it. Only the process's own threads
// and loopback sockets are read (no other process's, no kernel thread's), so
// this holds alike in a container's PID namespace and beside other jobs'
// traffic; what cannot be read fails the test loudly. A connect whose SYN
// is never answered (a loopback listener with a full backlog) holds the
// time for up to the busy bound (QuietGate) a step.
// Driven time runs on from real time, never slower: a time-out that the
// test's work must beat is set long (seconds, not milliseconds), which
// costs nothing where the test means it to pass. One DrivenClock at a time,
// made before the io_contexts it drives start waiting.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/run_awaitable.hpp"
#include "util/clock.hpp"
#include "util/timer.hpp"

namespace zelph::test {

namespace detail {

// Whether the task whose stat file is at `path` is runnable or in an
// uninterruptible wait (false when it is gone or cannot be read).
inline bool task_busy(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "tid (name) state ...": the name may hold spaces and parentheses.
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) return false;
  const char state = stat[close_paren + 2];
  return state == 'R' || state == 'D';
}

[[noreturn]] inline void clock_cannot_see(const std::string& what) {
  throw std::runtime_error("driven clock: " + what + " (" + std::strerror(errno) +
                           "); it cannot tell whether the test's work is done, so time would move on blindly");
}

inline bool loopback_address(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// One end of a loopback TCP connection as loopback_segment_in_flight weighs
// it: its addresses, its state and the counters of the kernel's tcp_info.
struct TcpEnd {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  uint8_t state = 0;
  bool found = false;       // the kernel knows the socket
  bool has_counts = false;  // the counters below were given
  uint32_t unacked = 0;     // segments sent and not acknowledged
  uint32_t data_segs_in = 0;
  uint32_t data_segs_out = 0;
};

// The kernel's struct tcp_info, read by offset: its layout only ever grows,
// and the C library's copy of it is older and shorter.
inline void read_tcp_info(const char* info, size_t len, TcpEnd& end) {
  auto u32_at = [&](size_t offset, uint32_t& out) {
    if (len < offset + sizeof out) return false;
    std::memcpy(&out, info + offset, sizeof out);
    return true;
  };
  if (len > 0) end.state = static_cast<uint8_t>(info[0]);
  // tcpi_unacked, tcpi_data_segs_in, tcpi_data_segs_out
  u32_at(24, end.unacked);
  end.has_counts = u32_at(152, end.data_segs_in) && u32_at(156, end.data_segs_out);
}

inline bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// Looks at descriptors other threads open and close at any moment: through
// the system calls themselves, not the C library's wrappers, which a race
// detector watches as uses of the descriptor. A descriptor closed (or its
// number taken again) meanwhile only gives this look a wrong or no answer,
// which its caller takes again on its next turn.
inline int peek_fstat(int fd, struct stat& st) { return static_cast<int>(::syscall(SYS_fstat, fd, &st)); }
inline int peek_sockopt(int fd, int level, int name, void* value, socklen_t* len) {
  return static_cast<int>(::syscall(SYS_getsockopt, fd, level, name, value, len));
}
inline int peek_sockname(int fd, sockaddr_storage& address, socklen_t* len) {
  return static_cast<int>(::syscall(SYS_getsockname, fd, &address, len));
}
inline int peek_peername(int fd, sockaddr_storage& address, socklen_t* len) {
  return static_cast<int>(::syscall(SYS_getpeername, fd, &address, len));
}

// The process's own loopback TCP sockets that are connected or connecting
// (not listeners), read from its descriptors.
inline std::vector<TcpEnd> own_loopback_ends() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) clock_cannot_see("cannot list the process's own descriptors in /proc/self/fd");
  std::vector<TcpEnd> ends;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(fds)) continue;
    struct stat st {};
    if (peek_fstat(fd, st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int protocol = 0;
    socklen_t len = sizeof protocol;
    if (peek_sockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) continue;
    TcpEnd end;
    len = sizeof end.local;
    if (peek_sockname(fd, end.local, &len) != 0 || !loopback_address(end.local)) continue;
    char info[256] = {};
    len = sizeof info;
    if (peek_sockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0) continue;
    read_tcp_info(info, len, end);
    end.found = true;
    if (end.state == TCP_LISTEN || end.state == TCP_CLOSE) continue;
    len = sizeof end.remote;
    // A socket still connecting has no peer to name yet.
    if (peek_peername(fd, end.remote, &len) != 0) end.remote.ss_family = AF_UNSPEC;
    ends.push_back(end);
  }
  ::closedir(fds);
  return ends;
}

// The socket at `local` connected to `remote`, looked up in the kernel's
// table over netlink (sock_diag): the far end of a connection of the
// process that no descriptor of it holds (closed meanwhile, not yet
// accepted, or another process's). Not found when the kernel holds none.
inline TcpEnd find_tcp_end(int nl, const sockaddr_storage& local, const sockaddr_storage& remote) {
  TcpEnd end;
  end.local = local;
  end.remote = remote;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.request.sdiag_family = static_cast<uint8_t>(local.ss_family);
  req.request.sdiag_protocol = IPPROTO_TCP;
  req.request.idiag_states = ~0u;
  req.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  inet_diag_sockid& id = req.request.id;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    id.idiag_sport = l.sin_port;
    id.idiag_dport = r.sin_port;
    std::memcpy(id.idiag_src, &l.sin_addr, sizeof l.sin_addr);
    std::memcpy(id.idiag_dst, &r.sin_addr, sizeof r.sin_addr);
  } else {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    id.idiag_sport = l.sin6_port;
    id.idiag_dport = r.sin6_port;
    std::memcpy(id.idiag_src, &l.sin6_addr, sizeof l.sin6_addr);
    std::memcpy(id.idiag_dst, &r.sin6_addr, sizeof r.sin6_addr);
  }
  if (::send(nl, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
    clock_cannot_see("cannot ask the kernel for a TCP socket over sock_diag");
  }
  alignas(nlmsghdr) char buf[4096];
  ssize_t n;
  do {
    n = ::recv(nl, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) clock_cannot_see("cannot read the kernel's answer over sock_diag");
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (error == 0 || error == ENOENT) return end;
      errno = error;
      clock_cannot_see("the kernel refused to look up a TCP socket over sock_diag");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    end.found = true;
    end.state = m->idiag_state;
    size_t attr_left = h->nlmsg_len - NLMSG_LENGTH(sizeof *m);
    for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, attr_left);
         a = RTA_NEXT(a, attr_left)) {
      if (a->rta_type == INET_DIAG_INFO) read_tcp_info(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a), end);
    }
    end.state = m->idiag_state;
  }
  return end;
}

// Whether `from` has a segment out that `to`, its peer, has not received:
// more data segments sent than the peer took in, or a FIN the peer has not
// taken. A segment the peer has received may wait tens of milliseconds for
// the peer's delayed acknowledgement; that is not work on its way.
inline bool segment_on_its_way(const TcpEnd& from, const TcpEnd& to) {
  if (!from.found || from.unacked == 0 || from.state == TCP_TIME_WAIT) return false;
  if (from.state == TCP_SYN_SENT || !from.has_counts) return true;
  if (!to.found) return from.state != TCP_LAST_ACK;  // a LAST_ACK waits only for the ack of a peer now gone
  if (to.state == TCP_TIME_WAIT) return false;        // it took all, the FIN too
  if (!to.has_counts || from.data_segs_out > to.data_segs_in) return true;
  const bool fin_sent = from.state == TCP_FIN_WAIT1 || from.state == TCP_CLOSING || from.state == TCP_LAST_ACK;
  const bool fin_taken = to.state != TCP_ESTABLISHED && to.state != TCP_FIN_WAIT1 && to.state != TCP_FIN_WAIT2 &&
                         to.state != TCP_SYN_RECV;
  return fin_sent && !fin_taken;
}

// Whether a TCP segment of a loopback connection of the process is on its
// way: sent by one end (a socket of the process, or the far end of one of
// its connections, a socket closed meanwhile included) and not yet received
// by the other. On a loaded machine the kernel hands loopback packets to a
// softirq thread that runs later, while every thread of the process may
// sleep. Reads the process's own descriptors and looks up the far ends it
// does not hold by their addresses (sock_diag), so no other process's
// traffic counts.
inline bool loopback_segment_in_flight() {
  const std::vector<TcpEnd> ends = own_loopback_ends();
  if (ends.empty()) return false;
  int nl = -1;
  bool in_flight = false;
  for (const TcpEnd& end : ends) {
    if (end.state == TCP_SYN_SENT || end.remote.ss_family == AF_UNSPEC) {
      if (end.unacked > 0) in_flight = true;
      if (in_flight) break;
      continue;
    }
    const TcpEnd* held = nullptr;
    for (const TcpEnd& other : ends) {
      if (same_address(other.local, end.remote) && same_address(other.remote, end.local)) held = &other;
    }
    TcpEnd looked_up;
    if (held == nullptr) {
      if (nl < 0) nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (nl < 0) clock_cannot_see("cannot open a sock_diag netlink socket");
      // The kernel answers before send returns; a bound all the same.
      const timeval answer_within{5, 0};
      ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &answer_within, sizeof answer_within);
      looked_up = find_tcp_end(nl, end.remote, end.local);
    }
    const TcpEnd& peer = held != nullptr ? *held : looked_up;
    // Each pair held whole is weighed from both of its ends, each way once.
    if (segment_on_its_way(end, peer) || (held == nullptr && segment_on_its_way(peer, end))) {
      in_flight = true;
      break;
    }
  }
  if (nl >= 0) ::close(nl);
  return in_flight;
}

}  // namespace detail

// True when every thread of the process but the caller sleeps (waits on a
// socket, a timer slice, a lock or a condition) and no segment between the
// process's loopback sockets is on its way: no thread is runnable, or in an
// uninterruptible wait, with work still to do. Data written to a loopback
// socket or a condition notified makes its waiter runnable at once, or
// leaves the segment unacknowledged until it is delivered. Reads only what
// belongs to the process (its own tasks and sockets), so it holds alike
// in a PID namespace (a container) and beside other jobs' traffic; fails
// loudly (std::runtime_error) when it cannot read them.
inline bool other_threads_asleep() {
  const pid_t self = ::gettid();
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) detail::clock_cannot_see("cannot list the process's own threads in /proc/self/task");
  bool asleep = true;
  while (asleep) {
    const dirent* e = ::readdir(tasks);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::atoi(e->d_name) == self) continue;
    asleep = !detail::task_busy("/proc/self/task/" + std::string(e->d_name) + "/stat");
  }
  ::closedir(tasks);
  return asleep && !detail::loopback_segment_in_flight();
}

// Whether time may move on now: once every other thread sleeps, or when
// one has stayed busy past a bound far beyond any scheduling delay (a test
// thread that never sleeps must not stop the time for good).
class QuietGate {
 public:
  bool open() {
    if (other_threads_asleep()) {
      busy_ = false;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!busy_) {
      busy_ = true;
      busy_since_ = now;
    }
    if (now - busy_since_ < kBusyBound) return false;
    busy_ = false;
    return true;
  }

 private:
  static constexpr std::chrono::seconds kBusyBound{10};
  bool busy_ = false;
  std::chrono::steady_clock::time_point busy_since_{};
};

class DrivenClock {
 public:
  DrivenClock() { set_process_clock_driven(true); }
  ~DrivenClock() { set_process_clock_driven(false); }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;

  // Moves the process's time on by `d`; io_contexts on other threads see
  // the timers now due within a driven wait slice.
  void advance(std::chrono::nanoseconds d) { advance_process_clock(d); }

  // The process's time, as every timer reads it.
  static MonoTime now() { return GatewayClock::now(); }

  // While the returned thread runs, the time moves on by `step` every real
  // millisecond in which the process's other threads sleep: for a test
  // blocked on a socket while a server's time-out falls due on the server's
  // own threads.
  [[nodiscard]] std::jthread ticking(std::chrono::nanoseconds step) {
    return std::jthread([step](std::stop_token stop) {
      QuietGate quiet;
      while (!stop.stop_requested()) {
        if (quiet.open()) advance_process_clock(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Runs `aw` on `ioc` to its end (as test::run does), moving the time on by
  // `step` whenever the io_context has had nothing to do for a short real
  // while and every other thread of the process sleeps: a coroutine that
  // waits only on timers finishes in no real time, its timers firing in the
  // order of their instants (to within a step). Work the io_context waits
  // for from the process's other threads (a thread pool, a fake upstream)
  // is done before time moves on; work in another process is not waited
  // for, so keep such work far from any time-out the test looks at.
  template <typename T>
  T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw,
        std::chrono::nanoseconds step = std::chrono::milliseconds(50)) {
    using namespace std::chrono_literals;
    if constexpr (std::is_void_v<T>) {
      auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
      drive(ioc, fut, step);
      fut.get();
    } else {
      auto fut = boost::asio::co_spawn(ioc, wrapped(std::move(aw)), boost::asio::use_future);
      drive(ioc, fut, step);
      return std::move(*fut.get());
    }
  }

 private:
  template <typename F>
  void drive(boost::asio::io_context& ioc, F& fut, std::chrono::nanoseconds step) {
    using namespace std::chrono_literals;
    ioc.restart();
    size_t steps = 0;
    QuietGate quiet;
    while (fut.wait_for(0s) != std::future_status::ready) {
      if (ioc.poll() > 0) continue;
      if (fut.wait_for(0s) == std::future_status::ready) break;
      if (ioc.run_one_for(1ms) > 0) continue;
      if (ioc.stopped()) ioc.restart();
      if (!quiet.open()) continue;
      // A coroutine that never ends fails its test rather than hanging it.
      if (++steps > 100'000) throw std::runtime_error("still running after 100000 steps of driven time");
      advance(step);
      // A timer due at once makes the io_context look at all its timers on
      // its next turn, rather than when its current wait slice ends.
      Timer poke(ioc, GatewayClock::now());
      poke.async_wait([](boost::system::error_code) {});
      ioc.poll();
    }
  }
};

}  // namespace zelph::test
