#include "providers/tls_connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "providers/http_client.hpp"
#include "support/driven_clock.hpp"
#include "support/fake_upstream.hpp"
#include "util/clock.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TlsUpstream, KeyOfAnHttpsUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/chat/completions", "api.example.com:443"},
      {"HTTPS://Api.Example.COM:8443?x=1", "api.example.com:8443"},
      {"https://user:p%40ss@host.example:9443/v1", "host.example:9443"},
      {"https://[::1]/v1", "[::1]:443"},
      {"https://[::1]:8443/v1", "[::1]:8443"},
      {"http://api.example.com/v1", std::nullopt},
      {"https:///v1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tls_upstream_of(c.url), c.key) << c.url;
}

TEST(HandshakeSlots, PlacesPassInOrderAndContentionIsRemembered) {
  HandshakeSlots slots(2);
  const std::string a = "a:443", b = "b:443";
  std::vector<int> granted;
  const auto none = [](MonoTime) {};
  const MonoTime before = GatewayClock::now();
  EXPECT_EQ(slots.take_or_queue(a, none).ticket, 0u);
  EXPECT_FALSE(slots.contended_since(a, before));
  EXPECT_EQ(slots.take_or_queue(a, none).ticket, 0u);
  EXPECT_TRUE(slots.contended_since(a, before));  // every place taken
  const uint64_t first = slots.take_or_queue(a, [&](MonoTime) { granted.push_back(1); }).ticket;
  const uint64_t second = slots.take_or_queue(a, [&](MonoTime) { granted.push_back(2); }).ticket;
  const uint64_t third = slots.take_or_queue(a, [&](MonoTime) { granted.push_back(3); }).ticket;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(slots.waiting(a), 3u);
  // Another upstream has places of its own.
  EXPECT_EQ(slots.take_or_queue(b, none).ticket, 0u);
  EXPECT_FALSE(slots.contended_since(b, before));

  EXPECT_TRUE(slots.withdraw(a, second));
  EXPECT_FALSE(slots.withdraw(a, second));
  slots.release(a);  // handed over, not freed
  EXPECT_EQ(granted, std::vector<int>{1});
  EXPECT_FALSE(slots.withdraw(a, first));  // its place is on its way
  EXPECT_EQ(slots.in_progress(a), 2u);
  slots.release(a);
  EXPECT_EQ(granted, (std::vector<int>{1, 3}));
  EXPECT_FALSE(slots.withdraw(a, third));
  EXPECT_EQ(slots.waiting(a), 0u);

  // Contention that ended after a handshake began still counts for it; a
  // handshake begun later met none.
  const MonoTime during = GatewayClock::now();
  slots.release(a);
  EXPECT_TRUE(slots.contended_since(a, during));
  const MonoTime after = GatewayClock::now() + 1ns;
  EXPECT_FALSE(slots.contended_since(a, after));
  slots.release(a);
  slots.release(a);  // nothing held: no effect
  EXPECT_EQ(slots.in_progress(a), 0u);
  const HandshakeSlots::Taken free = slots.take_or_queue(a, none);
  EXPECT_EQ(free.ticket, 0u);
  EXPECT_FALSE(slots.contended_since(a, free.since));
}

// The last waiter of a burst gets its place while every place is still
// taken, and its lane starts the transfer later, when the other handshakes
// may have ended the contention already. Its handshake starts at the
// handover, so a time-out of it is judged as the burst's: the gateway's own
// shortage, not the upstream's.
TEST(HandshakeSlots, TheLastWaiterOfABurstIsJudgedContended) {
  test::DrivenClock clock;
  HandshakeSlots slots(2);
  const std::string a = "a:443";
  const auto none = [](MonoTime) {};
  ASSERT_EQ(slots.take_or_queue(a, none).ticket, 0u);
  ASSERT_EQ(slots.take_or_queue(a, none).ticket, 0u);
  std::vector<MonoTime> granted;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(slots.take_or_queue(a, [&](MonoTime since) { granted.push_back(since); }).ticket, 0u);
  }
  for (int i = 0; i < 3; ++i) {
    clock.advance(100ms);
    slots.release(a);  // a handshake ends; its place passes on
  }
  ASSERT_EQ(granted.size(), 3u);
  EXPECT_EQ(slots.waiting(a), 0u);
  EXPECT_EQ(slots.in_progress(a), 2u);

  // Before the last waiter's lane gets to start, another handshake ends:
  // the contention is over.
  clock.advance(100ms);
  slots.release(a);
  clock.advance(100ms);
  const MonoTime lane_started = GatewayClock::now();
  EXPECT_FALSE(slots.contended_since(a, lane_started));
  // Its handshake times out a connect time-out after the handover.
  clock.advance(3s);
  for (const MonoTime since : granted) EXPECT_TRUE(slots.contended_since(a, since));

  // A handshake that takes a free place after the burst met none.
  slots.release(a);
  const HandshakeSlots::Taken lone = slots.take_or_queue(a, none);
  ASSERT_EQ(lone.ticket, 0u);
  clock.advance(3s);
  EXPECT_FALSE(slots.contended_since(a, lone.since));
}

struct Outcome {
  std::optional<HttpError> error;
  std::chrono::milliseconds took{};
  std::chrono::steady_clock::time_point ended{};
};

asio::awaitable<Outcome> timed_send(std::shared_ptr<HttpClient> client, HttpClientRequest req) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = co_await client->send(std::move(req));
  Outcome o;
  if (!r.ok()) o.error = r.error();
  o.ended = std::chrono::steady_clock::now();
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(o.ended - t0);
  co_return o;
}

// An upstream that takes the TCP connection (the kernel's backlog does) and
// never answers the TLS handshake: every connect ends at its time-out. With
// more new connections than the gateway lets handshake at once, the ones
// that time out while others queue are the gateway's shortage; a lone one
// afterwards is the upstream's own time-out. A queued request's connect
// time-out starts once it has its place, and its wait ends at its own time
// limit (or at two connect time-outs, when that comes first).
TEST(TlsHandshakeQueue, ConnectTimeOutsUnderTheGatewaysOwnQueueAreItsShortage) {
  const size_t lanes_before = curl_lane_count();
  {
  asio::io_context ioc;
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string upstream = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto made = HttpClient::create(ioc.get_executor(), {5000ms, 1000ms, std::nullopt});
  ASSERT_TRUE(made.ok());
  auto client = *made;
  auto request = [&](std::optional<std::chrono::milliseconds> limit) {
    HttpClientRequest r;
    r.url = "https://" + upstream + "/v1/chat/completions";
    r.body = "{}";
    r.time_limit = limit;
    return r;
  };

  // The gateway's other handshakes to this upstream hold every place but
  // one, however slowly this machine starts transfers; the first request
  // takes the last place before the others come.
  HandshakeSlots& slots = tls_handshake_slots();
  for (size_t i = 0; i + 1 < kTlsHandshakesPerUpstream; ++i) {
    ASSERT_EQ(slots.take_or_queue(upstream, [](MonoTime) {}).ticket, 0u);
  }
  std::vector<std::future<Outcome>> placed;
  placed.push_back(asio::co_spawn(ioc, timed_send(client, request(std::nullopt)), asio::use_future));
  const auto placing_ends = std::chrono::steady_clock::now() + 30s;
  while (slots.in_progress(upstream) < kTlsHandshakesPerUpstream && std::chrono::steady_clock::now() < placing_ends) {
    ioc.run_for(1ms);
  }
  ASSERT_EQ(slots.in_progress(upstream), kTlsHandshakesPerUpstream);
  auto gives_up = asio::co_spawn(ioc, timed_send(client, request(100ms)), asio::use_future);
  // A client of its own whose connect time-out is shorter than the places'
  // turn-over waits for two of its connect time-outs.
  auto impatient_client = HttpClient::create(ioc.get_executor(), {5000ms, 50ms, std::nullopt});
  ASSERT_TRUE(impatient_client.ok());
  auto impatient = asio::co_spawn(ioc, timed_send(*impatient_client, request(std::nullopt)), asio::use_future);
  auto queued = asio::co_spawn(ioc, timed_send(client, request(std::nullopt)), asio::use_future);
  // The client's lanes may keep work of their own: run until these are done.
  auto drive = [&](std::future<Outcome>& f) {
    while (f.wait_for(0s) != std::future_status::ready) ioc.run_one();
  };
  for (auto& f : placed) drive(f);
  drive(gives_up);
  drive(impatient);
  drive(queued);

  std::chrono::steady_clock::time_point place_freed{};
  for (auto& f : placed) {
    Outcome o = f.get();
    place_freed = std::max(place_freed, o.ended);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, HttpError::Kind::LocalShortage) << o.error->message;
    EXPECT_NE(o.error->message.find("TLS handshakes to " + upstream + " queued"), std::string::npos)
        << o.error->message;
  }
  for (auto* f : {&gives_up, &impatient}) {
    Outcome o = f->get();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, HttpError::Kind::LocalShortage) << o.error->message;
    EXPECT_NE(o.error->message.find("could start in time"), std::string::npos) << o.error->message;
  }
  // Its place came when the first handshake gave up, and its own 1000 ms ran from there (the places are held long
  // enough that the waiters that give up do so while every place is still taken, on a loaded machine too). Counted
  // from the moment that place was freed: the first handshake may have started well before this one was sent.
  Outcome q = queued.get();
  ASSERT_TRUE(q.error);
  EXPECT_GE(q.ended - place_freed, 900ms) << q.error->message;
  EXPECT_GE(q.took, 1000ms) << q.error->message;
  for (size_t i = 0; i + 1 < kTlsHandshakesPerUpstream; ++i) slots.release(upstream);
  EXPECT_EQ(tls_handshake_slots().in_progress(upstream), 0u);
  EXPECT_EQ(tls_handshake_slots().waiting(upstream), 0u);

  // Alone, the same time-out is the upstream's.
  ioc.restart();
  auto lone = asio::co_spawn(ioc, timed_send(client, request(std::nullopt)), asio::use_future);
  drive(lone);
  Outcome l = lone.get();
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->kind, HttpError::Kind::Timeout) << l.error->message;
  }
  // Nothing that waited for a place keeps its client's lanes alive.
  EXPECT_EQ(curl_lane_count(), lanes_before);
}

// More requests in flight on a libcurl lane than it keeps idle connections:
// a connection handed back stays for the next request instead of closing,
// so steady traffic opens no new connections (over https, no new
// handshakes). A URL with user info goes through libcurl, as https does.
TEST(LibcurlLane, ConnectionsHandedBackUnderLoadCarryTheNextRequests) {
  test::FakeUpstream fake;
  test::CannedResponse slow = test::CannedResponse::json(200, "{}");
  slow.delay_before_headers = 30ms;
  fake.set_default(slow);
  asio::io_context ioc;
  HttpClientOptions pooled;
  pooled.pool_idle_timeout = std::chrono::seconds(90);
  auto made = HttpClient::create(ioc.get_executor(), pooled);
  ASSERT_TRUE(made.ok());
  auto client = *made;
  const size_t callers = kIdleCurlBound + 16;
  constexpr int kRounds = 6;
  auto caller = [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kRounds; ++i) {
      HttpClientRequest r;
      r.url = url;
      r.body = "{}";
      auto resp = co_await c->send(std::move(r));
      if (!resp.ok()) continue;
      auto body = co_await resp->body.read_all();
      ok += body.ok() && resp->status == 200 ? 1 : 0;
    }
    co_return ok;
  };
  const std::string url = "http://user@127.0.0.1:" + std::to_string(fake.port()) + "/v1/embeddings";
  std::vector<std::future<int>> all;
  for (size_t i = 0; i < callers; ++i) all.push_back(asio::co_spawn(ioc, caller(client, url), asio::use_future));
  int answered = 0;
  for (auto& f : all) {
    while (f.wait_for(0s) != std::future_status::ready) ioc.run_one();
    answered += f.get();
  }
  EXPECT_EQ(answered, static_cast<int>(callers) * kRounds);
  // One connection per caller, and a few more where a request went out
  // before an answer handed its connection back; not one per request.
  EXPECT_LT(fake.connections_accepted(), 2 * callers);
}

}  // namespace
}  // namespace zelph
