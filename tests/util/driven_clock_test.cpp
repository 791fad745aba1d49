// The driven clock's look at the process's loopback connections: a segment
// counts as on its way until its peer has taken it in, whichever end holds
// a descriptor, and never for another process's traffic.
#include "support/driven_clock.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

namespace zelph {
namespace {

using test::detail::TcpEnd;

TcpEnd end_in(uint8_t state, uint32_t unacked, uint32_t segs_in, uint32_t segs_out) {
  TcpEnd e;
  e.found = true;
  e.has_counts = true;
  e.state = state;
  e.unacked = unacked;
  e.data_segs_in = segs_in;
  e.data_segs_out = segs_out;
  return e;
}

TEST(DrivenClockSegments, OnItsWayUntilThePeerTookItIn) {
  const TcpEnd gone{};
  struct Case {
    const char* name;
    TcpEnd from;
    TcpEnd to;
    bool on_its_way;
  } cases[] = {
      {"all acknowledged", end_in(TCP_ESTABLISHED, 0, 3, 5), end_in(TCP_ESTABLISHED, 0, 4, 3), false},
      {"data not yet taken", end_in(TCP_ESTABLISHED, 1, 3, 5), end_in(TCP_ESTABLISHED, 0, 4, 3), true},
      {"taken, its ack delayed", end_in(TCP_ESTABLISHED, 1, 3, 5), end_in(TCP_ESTABLISHED, 0, 5, 3), false},
      {"a SYN out", end_in(TCP_SYN_SENT, 1, 0, 0), gone, true},
      {"a FIN not yet taken", end_in(TCP_FIN_WAIT1, 1, 3, 5), end_in(TCP_ESTABLISHED, 0, 5, 3), true},
      {"a FIN taken", end_in(TCP_FIN_WAIT1, 1, 3, 5), end_in(TCP_CLOSE_WAIT, 0, 5, 3), false},
      {"the last FIN taken, the peer gone to TIME_WAIT", end_in(TCP_LAST_ACK, 1, 3, 5), gone, false},
      {"data to a peer the kernel no longer knows", end_in(TCP_ESTABLISHED, 1, 3, 5), gone, true},
      {"a peer in TIME_WAIT took all", end_in(TCP_FIN_WAIT1, 1, 3, 5),
       [] {
         TcpEnd tw;
         tw.found = true;
         tw.state = TCP_TIME_WAIT;
         return tw;
       }(),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(test::detail::segment_on_its_way(c.from, c.to), c.on_its_way) << c.name;
}

int listener(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connected(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Waits (bounded) until `fd` has `bytes` to read.
bool holds(int fd, int bytes) {
  for (int i = 0; i < 2000; ++i) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) == 0 && n >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Both ends of a connection are seen, the one not yet accepted through the
// kernel's table; what the peer took in is no longer on its way, whether
// or not it was acknowledged yet.
TEST(DrivenClockSegments, TheProcesssOwnConnectionsAreSeenFromEitherEnd) {
  uint16_t port = 0;
  const int lfd = listener(port);
  const int client = connected(port);
  // Not accepted yet: the far end is looked up by its address.
  ASSERT_EQ(::send(client, "hello", 5, 0), 5);
  bool seen = false;
  for (const TcpEnd& e : test::detail::own_loopback_ends()) {
    if (e.remote.ss_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(e.remote).sin_port) == port) {
      seen = true;
      const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      const TcpEnd far = test::detail::find_tcp_end(nl, e.remote, e.local);
      ::close(nl);
      EXPECT_TRUE(far.found);
      EXPECT_EQ(far.state, TCP_ESTABLISHED);
    }
  }
  EXPECT_TRUE(seen);
  const int server = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(holds(server, 5));
  EXPECT_FALSE(test::detail::loopback_segment_in_flight());
  // The client closes: its FIN, once taken, is no longer on its way.
  ::close(client);
  char buf[8];
  ASSERT_EQ(::recv(server, buf, sizeof buf, 0), 5);
  EXPECT_EQ(::recv(server, buf, sizeof buf, 0), 0);
  EXPECT_FALSE(test::detail::loopback_segment_in_flight());
  ::close(server);
  ::close(lfd);
}

}  // namespace
}  // namespace zelph
