#include "providers/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "providers/sse_decoder.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"
#include "support/driven_clock.hpp"
#include "support/refusing_port.hpp"
#include "support/run_awaitable.hpp"
#include "util/io_pool.hpp"
#include "util/log.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::CannedResponse;
using test::FakeUpstream;

using test::run;

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> make_client(HttpClientOptions opts = {}) {
    auto c = HttpClient::create(ioc.get_executor(), opts);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  HttpClientRequest post(std::string path, std::string body = "{}") {
    HttpClientRequest r;
    r.url = fake.base_url() + path;
    r.body = std::move(body);
    r.header("Content-Type", "application/json");
    return r;
  }

  // Set, the time passes whenever the client has nothing to do: the
  // upstream's delays and the client's time-outs pass in no real time.
  std::optional<test::DrivenClock> driven_;
  template <typename T>
  T run(asio::io_context& ctx, asio::awaitable<T> aw) {
    return driven_ ? driven_->run(ctx, std::move(aw)) : test::run(ctx, std::move(aw));
  }
  asio::io_context ioc;  // outlives the clients below
  FakeUpstream fake;
};

struct Exchange {
  uint16_t status = 0;
  std::string reason;
  std::string body;
  std::optional<HttpError> error;
};

asio::awaitable<Exchange> exchange(std::shared_ptr<HttpClient> client, HttpClientRequest req) {
  Exchange ex;
  auto resp = co_await client->send(std::move(req));
  if (!resp.ok()) {
    ex.error = resp.error();
    co_return ex;
  }
  ex.status = resp->status;
  ex.reason = std::string(resp->reason());
  auto body = co_await resp->body.read_all();
  if (body.ok()) {
    ex.body = *body;
  } else {
    ex.error = body.error();
  }
  co_return ex;
}

TEST_F(HttpClientTest, BodyAndHeadersArriveExactly) {
  auto client = make_client();
  const std::string body = "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"h\xC3\xA9\"}],\"stream\":false}";
  HttpClientRequest req = post("/v1/chat/completions", body);
  req.header("authorization", "Bearer sk-test", true).header("x-custom", "a b\tc").header("x-empty", "");
  Exchange ex = run(ioc, exchange(client, req));
  ASSERT_FALSE(ex.error) << ex.error->message;
  EXPECT_EQ(ex.status, 200);
  EXPECT_THAT(ex.body, ::testing::HasSubstr("Hello from the fake upstream."));

  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("x-custom"), "a b\tc");
  EXPECT_EQ(got[0].header("x-empty"), "");
  EXPECT_EQ(got[0].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, StatusAndReasonFromOwnTable) {
  auto client = make_client();
  struct Case {
    unsigned status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {200, "OK"}, {404, "Not Found"}, {429, "Too Many Requests"}, {503, "Service Unavailable"},
      {599, "<unknown status code>"}, {600, "<unknown status code>"},
  };
  for (const auto& c : cases) {
    fake.push(CannedResponse::json(c.status, "{\"status\":" + std::to_string(c.status) + "}"));
    Exchange ex = run(ioc, exchange(client, post("/x")));
    ASSERT_FALSE(ex.error) << ex.error->message;
    EXPECT_EQ(ex.status, c.status);
    EXPECT_EQ(ex.reason, c.reason) << c.status;  // the wire says "Fake Reason"
    EXPECT_EQ(ex.body, "{\"status\":" + std::to_string(c.status) + "}");
  }
}

TEST_F(HttpClientTest, SequentialCallsReuseOneConnection) {
  HttpClientOptions pooled;
  pooled.pool_idle_timeout = std::chrono::seconds(90);
  auto client = make_client(pooled);
  for (int i = 0; i < 10; ++i) {
    Exchange ex = run(ioc, exchange(client, post("/v1/embeddings")));
    ASSERT_FALSE(ex.error) << ex.error->message;
    EXPECT_EQ(ex.status, 200);
  }
  EXPECT_EQ(fake.request_count(), 10u);
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

// When descriptors run short, a libcurl lane gives its idle connections
// back: at once when no transfer is in flight, otherwise when its last one
// ends; the lane then connects afresh. (A URL with user info goes through
// libcurl, as https does.)
TEST_F(HttpClientTest, LibcurlLaneGivesIdleConnectionsBackWhenDescriptorsRunShort) {
  HttpClientOptions pooled;
  pooled.pool_idle_timeout = std::chrono::seconds(90);
  auto client = make_client(pooled);
  auto via_curl = [&](std::string path) {
    HttpClientRequest r = post(path);
    r.url = "http://user@127.0.0.1:" + std::to_string(fake.port()) + path;
    return r;
  };
  auto expect_ok = [](const Exchange& ex) {
    ASSERT_FALSE(ex.error) << ex.error->message;
    EXPECT_EQ(ex.status, 200);
  };
  // Runs what the give-back posted to the lane.
  auto settle = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) co_await asio::post(ioc, asio::use_awaitable);
  };

  expect_ok(run(ioc, exchange(client, via_curl("/v1/embeddings"))));
  expect_ok(run(ioc, exchange(client, via_curl("/v1/embeddings"))));
  ASSERT_EQ(fake.connections_accepted(), 1u);  // kept for reuse
  EXPECT_EQ(fake.connections_closed(), 0u);

  release_idle_upstream_connections();
  run(ioc, settle());
  EXPECT_TRUE(FakeUpstream::wait_until([&] { return fake.connections_closed() == 1; }));
  expect_ok(run(ioc, exchange(client, via_curl("/v1/embeddings"))));
  EXPECT_EQ(fake.connections_accepted(), 2u);

  // A slow answer in flight on the kept connection, a quick one on a second
  // connection that then waits idle: nothing closes until the slow one ends.
  CannedResponse slow = CannedResponse::json(200, "{}");
  slow.delay_before_headers = 500ms;
  fake.push(slow);
  auto in_flight = [&]() -> asio::awaitable<size_t> {
    auto pending = asio::co_spawn(ioc, exchange(client, via_curl("/v1/embeddings")), asio::use_future);
    Timer t(ioc);
    while (fake.request_count() < 4) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    Exchange quick = co_await exchange(client, via_curl("/v1/embeddings"));
    EXPECT_FALSE(quick.error);
    release_idle_upstream_connections();
    co_await settle();
    const size_t closed_while_in_flight = fake.connections_closed();
    while (pending.wait_for(0s) != std::future_status::ready) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(pending.get().error);
    co_await settle();
    co_return closed_while_in_flight;
  };
  EXPECT_EQ(run(ioc, in_flight()), 1u);
  EXPECT_EQ(fake.connections_accepted(), 3u);
  EXPECT_TRUE(FakeUpstream::wait_until([&] { return fake.connections_closed() == 3; }));
  expect_ok(run(ioc, exchange(client, via_curl("/v1/embeddings"))));
  EXPECT_EQ(fake.connections_accepted(), 4u);
}

// Out of descriptors, a libcurl connect fails as the process's own shortage,
// never as the peer's; when the process holds idle connections, they are
// given back and the connect is tried once more. In a child process
// (tests/support/curl_shortage_main.cpp) that takes all its descriptors.
TEST_F(HttpClientTest, LibcurlConnectOutOfDescriptorsIsALocalShortageRetriedAfterTheGiveBack) {
  // The warm-up's answer comes at once; the pair's overlap, so that two
  // connections are left cached.
  fake.push(CannedResponse::json(200, "{}"));
  CannedResponse slow = CannedResponse::json(200, "{}");
  slow.delay_before_headers = 100ms;
  fake.push(slow);
  fake.push(slow);
  const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "curl_shortage").string();
  const test::ProcessResult r = test::run_process(program, {std::to_string(fake.port())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("warm 200\nfull error local_shortage: [^\n]*Too many open files[^\n]*\n"
                                             "pair 200\npair 200\nfull-with-cached 200\n"));
  EXPECT_EQ(fake.connections_accepted(), 4u);
}

// The plain engine's idle places are the process's: when a client that no
// longer sends holds them all with connections past their idle time-out,
// another client that cannot keep its own asks every lane to give up its
// stale ones, and keeps its next connection.
TEST_F(HttpClientTest, StaleIdleConnectionsOfAQuietClientMakeRoomForAnother) {
  auto quiet = make_client({kDefaultRequestTimeout, kDefaultConnectTimeout, std::chrono::seconds(1)});
  CannedResponse slow = CannedResponse::json(200, "{}");
  slow.delay_before_headers = 200ms;
  const size_t bound = kIdleUpstreamBound;
  for (size_t i = 0; i < bound; ++i) fake.push(slow);
  std::vector<std::future<Exchange>> all;
  for (size_t i = 0; i < bound; ++i) {
    all.push_back(asio::co_spawn(ioc, exchange(quiet, post("/v1/messages")), asio::use_future));
  }
  ioc.restart();
  ioc.run();
  for (auto& f : all) EXPECT_EQ(f.get().status, 200);
  ASSERT_EQ(fake.connections_accepted(), bound);  // all kept idle, the bound held

  driven_.emplace();
  driven_->advance(1100ms);  // the quiet client's connections are stale now
  auto busy = make_client({kDefaultRequestTimeout, kDefaultConnectTimeout, std::chrono::seconds(90)});
  auto expect_ok = [](const Exchange& ex) {
    EXPECT_FALSE(ex.error);
    EXPECT_EQ(ex.status, 200);
  };
  expect_ok(run(ioc, exchange(busy, post("/v1/messages"))));  // not kept: it asks for the sweep
  expect_ok(run(ioc, exchange(busy, post("/v1/messages"))));  // kept
  expect_ok(run(ioc, exchange(busy, post("/v1/messages"))));  // reused
  EXPECT_EQ(fake.connections_accepted(), bound + 2);
}

TEST_F(HttpClientTest, ConcurrentCallsAllComplete) {
  auto client = make_client();
  auto many = [&]() -> asio::awaitable<int> {
    std::vector<std::future<Exchange>> futs;
    for (int i = 0; i < 16; ++i) {
      futs.push_back(asio::co_spawn(ioc, exchange(client, post("/v1/messages")), asio::use_future));
    }
    Timer t(ioc);
    int ok = 0;
    for (auto& f : futs) {
      while (f.wait_for(0s) != std::future_status::ready) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      Exchange ex = f.get();
      if (!ex.error && ex.status == 200 && ex.body.find("msg_fake") != std::string::npos) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(ioc, many()), 16);
}

TEST_F(HttpClientTest, HangingUpstreamTimesOut) {
  driven_.emplace();
  auto client = make_client({20000ms, kDefaultConnectTimeout, std::nullopt});
  // Before the head: the send itself fails.
  CannedResponse silent = CannedResponse::json(200, "{}");
  silent.delay_before_headers = 60s;
  fake.push(silent);
  Exchange ex = run(ioc, exchange(client, post("/v1/chat/completions")));
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error->kind, HttpError::Kind::Timeout) << ex.error->message;

  // Mid-body: the time-out covers the streamed body too.
  CannedResponse stalled = CannedResponse::sse({"{\"a\":1}"});
  stalled.end = CannedResponse::End::Hang;
  fake.push(stalled);
  ex = run(ioc, exchange(client, post("/v1/chat/completions")));
  EXPECT_EQ(ex.status, 200);
  ASSERT_TRUE(ex.error);
  EXPECT_TRUE(ex.error->is_timeout()) << ex.error->message;
}

TEST_F(HttpClientTest, RefusedPortIsAConnectError) {
  test::RefusingPort closed;
  auto client = make_client({5000ms, 2000ms, std::nullopt});
  HttpClientRequest req = post("/");
  req.url = closed.base_url() + "/v1/messages";
  Exchange ex = run(ioc, exchange(client, req));
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error->kind, HttpError::Kind::Connect) << ex.error->message;
}

// A time-out of 0 is no time at all (curl would read it as "no limit").
TEST_F(HttpClientTest, ZeroTimeOutFailsAtOnceWithoutSending) {
  const std::vector<HttpClientOptions> cases = {
      {0ms, 3000ms, std::nullopt}, {5000ms, 0ms, std::nullopt}, {-5ms, 3000ms, std::nullopt}};
  for (const auto& opts : cases) {
    auto client = make_client(opts);
    Exchange ex = run(ioc, exchange(client, post("/v1/chat/completions")));
    ASSERT_TRUE(ex.error);
    EXPECT_TRUE(ex.error->is_timeout()) << ex.error->message;
  }
  EXPECT_EQ(fake.connections_accepted(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

// A request's own time limit stands in for the client's time-out over the
// whole exchange: before the head and while the body is read, shorter or
// longer than the client's; 0 sends nothing.
TEST_F(HttpClientTest, RequestTimeLimitCoversTheWholeExchange) {
  driven_.emplace();
  auto client = make_client({60000ms, kDefaultConnectTimeout, std::nullopt});
  CannedResponse silent = CannedResponse::json(200, "{}");
  silent.delay_before_headers = 60s;
  fake.push(silent);
  HttpClientRequest req = post("/v1/chat/completions");
  req.time_limit = 20000ms;
  Exchange ex = run(ioc, exchange(client, req));
  ASSERT_TRUE(ex.error);
  EXPECT_TRUE(ex.error->is_timeout()) << ex.error->message;

  CannedResponse stalled = CannedResponse::sse({"{\"a\":1}"});
  stalled.end = CannedResponse::End::Hang;
  fake.push(stalled);
  ex = run(ioc, exchange(client, req));
  EXPECT_EQ(ex.status, 200);
  ASSERT_TRUE(ex.error);
  EXPECT_TRUE(ex.error->is_timeout()) << ex.error->message;

  auto quick = make_client({200ms, kDefaultConnectTimeout, std::nullopt});
  CannedResponse slow = CannedResponse::json(200, "{}");
  slow.delay_before_headers = 600ms;
  fake.push(slow);
  req.time_limit = 10000ms;
  ex = run(ioc, exchange(quick, req));
  EXPECT_FALSE(ex.error) << ex.error->message;
  EXPECT_EQ(ex.status, 200);

  const size_t before = fake.request_count();
  req.time_limit = 0ms;
  ex = run(ioc, exchange(client, req));
  ASSERT_TRUE(ex.error);
  EXPECT_TRUE(ex.error->is_timeout());
  EXPECT_EQ(fake.request_count(), before);
}

// A redirect comes back as the answer; its target never sees the request
// (nor the key it carries).
TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  FakeUpstream elsewhere;
  CannedResponse moved = CannedResponse::json(307, "{}");
  moved.headers.emplace_back("Location", elsewhere.base_url() + "/v1/chat/completions");
  fake.push(moved);
  auto client = make_client();
  HttpClientRequest req = post("/v1/chat/completions");
  req.header("authorization", "Bearer secret");
  Exchange ex = run(ioc, exchange(client, req));
  EXPECT_FALSE(ex.error);
  EXPECT_EQ(ex.status, 307);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpClientSettings, EveryClientHasBothTimeOuts) {
  asio::io_context ioc;
  auto bare = HttpClient::create(ioc.get_executor());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->options().request_timeout, kDefaultRequestTimeout);
  EXPECT_EQ((*bare)->options().connect_timeout, kDefaultConnectTimeout);

  struct Case {
    uint64_t secs;
    std::chrono::milliseconds want;
  };
  const std::vector<Case> cases = {
      {0, 0ms}, {3, 3000ms}, {120, 120'000ms},
      {kMaxTimeoutSecs + 1, std::chrono::milliseconds(kMaxTimeoutSecs * 1000)},
      {UINT64_MAX, std::chrono::milliseconds(kMaxTimeoutSecs * 1000)},
  };
  for (const auto& c : cases) {
    HttpClientOptions o = http_client_options(c.secs, c.secs);
    EXPECT_EQ(o.request_timeout, c.want) << c.secs;
    EXPECT_EQ(o.connect_timeout, c.want) << c.secs;
  }
}

TEST_F(HttpClientTest, UnusableUrlFailsOnSend) {
  auto client = make_client();
  for (const char* url : {"", "/v1/messages", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    HttpClientRequest req = post("/");
    req.url = url;
    Exchange ex = run(ioc, exchange(client, req));
    ASSERT_TRUE(ex.error) << url;
    EXPECT_EQ(ex.error->kind, HttpError::Kind::Other) << url << ": " << ex.error->message;
  }
}

TEST_F(HttpClientTest, TruncatedBodyIsATransportError) {
  auto client = make_client();
  CannedResponse cut = CannedResponse::json(200, "{\"partial\":");
  cut.content_length = 100;
  cut.end = CannedResponse::End::Cut;
  fake.push(cut);
  Exchange ex = run(ioc, exchange(client, post("/v1/chat/completions")));
  EXPECT_EQ(ex.status, 200);
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error->kind, HttpError::Kind::Other) << ex.error->message;
}

TEST_F(HttpClientTest, ControlCharacterInHeaderFailsBeforeSending) {
  auto client = make_client();
  const std::vector<std::string> values = {"Bearer a\r\nx-injected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"};
  for (const auto& value : values) {
    HttpClientRequest req = post("/v1/chat/completions");
    req.header("x-api-key", value);
    Exchange ex = run(ioc, exchange(client, req));
    ASSERT_TRUE(ex.error);
    EXPECT_EQ(ex.error->kind, HttpError::Kind::Other);
    EXPECT_THAT(ex.error->message, ::testing::HasSubstr("x-api-key"));
    EXPECT_THAT(ex.error->message, ::testing::Not(::testing::HasSubstr("Bearer")));
  }
  EXPECT_EQ(fake.connections_accepted(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpClientTest, DroppingTheBodyMidStreamClosesTheConnection) {
  auto client = make_client();
  CannedResponse first_then_hang = CannedResponse::sse({"{\"n\":1}"});
  first_then_hang.end = CannedResponse::End::Hang;
  fake.push(first_then_hang);
  auto scenario = [&]() -> asio::awaitable<std::string> {
    auto resp = co_await client->send(post("/v1/chat/completions", "{\"stream\":true}"));
    if (!resp.ok()) co_return "send failed: " + resp.error().message;
    auto chunk = co_await resp->body.next();  // arrives although the body never ends
    if (!chunk.ok() || !chunk->has_value()) co_return "no chunk";
    co_return **chunk;
  };  // the response, and with it the body, is dropped here
  EXPECT_EQ(run(ioc, scenario()), "data: {\"n\":1}\n\n");
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(FakeUpstream::wait_until([&] {
    ioc.poll();
    return fake.connections_closed() == 1;
  }));
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineRemovesTheTransfer) {
  auto client = make_client();
  // One waits for the head, one for the body; a timer wins both races.
  CannedResponse slow_head = CannedResponse::json(200, "{}");
  slow_head.delay_before_headers = 60s;
  fake.push(slow_head);
  // The rival of each race completes once the fake has the request, so a
  // slow machine cannot make it win before there is anything to cancel.
  auto fake_has_requests = [&](size_t n) -> asio::awaitable<void> {
    Timer t(ioc);
    while (fake.request_count() < n) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  auto race_head = [&]() -> asio::awaitable<size_t> {
    auto r = co_await (client->send(post("/a")) || fake_has_requests(1));
    co_return r.index();
  };
  EXPECT_EQ(run(ioc, race_head()), 1u);
  EXPECT_TRUE(FakeUpstream::wait_until([&] {
    ioc.poll();
    return fake.connections_closed() == 1;
  }));

  CannedResponse hang = CannedResponse::sse({});
  hang.end = CannedResponse::End::Hang;
  fake.push(hang);
  auto race_body = [&]() -> asio::awaitable<size_t> {
    auto resp = co_await client->send(post("/b"));
    if (!resp.ok()) co_return 99;
    Timer t(ioc, 50ms);
    auto r = co_await (resp->body.next() || t.async_wait(asio::use_awaitable));
    // (The head has arrived, so the body read is under way.) The cancelled read got the failure; the body is over after it.
    auto after = co_await resp->body.next();
    if (!after.ok() || after->has_value()) co_return 98;
    co_return r.index();
  };
  EXPECT_EQ(run(ioc, race_body()), 1u);
  EXPECT_TRUE(FakeUpstream::wait_until([&] {
    ioc.poll();
    return fake.connections_closed() == 2;
  }));
}

TEST_F(HttpClientTest, StreamsChunksWithBackPressure) {
  auto client = make_client();
  constexpr size_t kChunk = 128 * 1024;
  constexpr size_t kChunks = 256;  // 32 MiB in all
  CannedResponse big;
  big.headers = {{"Content-Type", "application/octet-stream"}};
  for (size_t i = 0; i < kChunks; ++i) big.chunks.push_back(std::string(kChunk, static_cast<char>('a' + i % 26)));
  big.delay_between_chunks = 1ms;
  fake.push(big);

  struct Seen {
    size_t buffered_while_idle = 0;
    uint64_t written_while_idle = 0;
    size_t total = 0;
    bool content_ok = true;
    std::string error;
  };
  auto scenario = [&]() -> asio::awaitable<Seen> {
    Seen s;
    auto resp = co_await client->send(post("/big"));
    if (!resp.ok()) {
      s.error = resp.error().message;
      co_return s;
    }
    // Read one chunk, then stop reading for a while.
    std::string all;
    auto first = co_await resp->body.next();
    if (first.ok() && first->has_value()) all += **first;
    Timer t(ioc, 500ms);
    co_await t.async_wait(asio::use_awaitable);
    s.buffered_while_idle = resp->body.buffered_bytes();
    s.written_while_idle = fake.body_bytes_written();
    for (;;) {
      auto c = co_await resp->body.next();
      if (!c.ok()) {
        s.error = c.error().message;
        break;
      }
      if (!c->has_value()) break;
      all += **c;
    }
    s.total = all.size();
    for (size_t i = 0; i < all.size() && s.content_ok; i += kChunk) {
      s.content_ok = all[i] == static_cast<char>('a' + (i / kChunk) % 26);
    }
    co_return s;
  };
  Seen s = run(ioc, scenario());
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.total, kChunk * kChunks);
  EXPECT_TRUE(s.content_ok);
  // One curl write may land on top of a full read-ahead buffer.
  EXPECT_LE(s.buffered_while_idle, kHttpReadAhead + 16 * 1024);
  // Socket buffers hold a few MiB at most; the rest waited for the reader.
  EXPECT_LT(s.written_while_idle, kChunk * kChunks / 2);
}

TEST_F(HttpClientTest, SseDecoderOverAStreamedBody) {
  auto client = make_client();
  CannedResponse sse = CannedResponse::sse({"{\"a\":1}", "{\"b\":2}"});
  sse.delay_between_chunks = 5ms;
  sse.chunks.push_back("data: unfinished");
  sse.end = CannedResponse::End::Cut;  // the chunked body never ends properly
  fake.push(sse);
  auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto resp = co_await client->send(post("/v1/chat/completions", "{\"stream\":true}"));
    if (!resp.ok()) co_return seen;
    SseDecoder dec(std::move(resp->body));
    for (int guard = 0; guard < 10; ++guard) {
      SseItem item = co_await dec.next();
      if (item.kind == SseItem::Kind::Payload) seen.push_back(item.payload);
      if (item.kind == SseItem::Kind::Error) seen.push_back("error");
      if (item.kind == SseItem::Kind::End) {
        seen.push_back("end");
        break;
      }
    }
    co_return seen;
  };
  EXPECT_EQ(run(ioc, scenario()), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "error", "end"}));
}

TEST_F(HttpClientTest, BodiesAndStreamsPastTheirLimitFailAsTooLarge) {
  auto client = make_client();
  const std::string body(5000, 'x');
  fake.push(CannedResponse::json(200, body));
  fake.push(CannedResponse::json(200, body));
  auto read = [&](size_t limit) -> asio::awaitable<Exchange> {
    Exchange ex;
    auto resp = co_await client->send(post("/v1/chat/completions"));
    if (!resp.ok()) {
      ex.error = resp.error();
      co_return ex;
    }
    auto text = co_await resp->body.read_all(limit);
    if (text.ok()) {
      ex.body = *text;
    } else {
      ex.error = text.error();
    }
    co_return ex;
  };
  Exchange exact = run(ioc, read(5000));
  ASSERT_FALSE(exact.error) << exact.error->message;
  EXPECT_EQ(exact.body, body);
  Exchange over = run(ioc, read(4999));
  EXPECT_EQ(over.error, (HttpError{HttpError::Kind::TooLarge, "response body larger than 4999 bytes"}));

  // A stream whose line never ends: one payload, then the failure, then the
  // end, without reading the rest of the body.
  CannedResponse sse = CannedResponse::sse({"{\"a\":1}"});
  for (int i = 0; i < 50; ++i) sse.chunks.push_back("data: " + std::string(1000, 'y'));
  fake.push(sse);
  auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto resp = co_await client->send(post("/v1/chat/completions", "{\"stream\":true}"));
    if (!resp.ok()) co_return seen;
    SseDecoder dec(std::move(resp->body), SseLimits{4096, 4096});
    for (int guard = 0; guard < 10; ++guard) {
      SseItem item = co_await dec.next();
      if (item.kind == SseItem::Kind::Payload) seen.push_back(item.payload);
      if (item.kind == SseItem::Kind::Error) {
        seen.push_back(std::string(http_error_kind_name(item.error.kind)) + ": " + item.error.message);
      }
      if (item.kind == SseItem::Kind::End) {
        seen.push_back("end");
        break;
      }
    }
    co_return seen;
  };
  EXPECT_EQ(run(ioc, scenario()),
            (std::vector<std::string>{"{\"a\":1}", "too_large: event stream line longer than 4096 bytes", "end"}));
}

TEST_F(HttpClientTest, KeysNeverReachTheLog) {
  log::ScopedCapture cap("trace");
  auto client = make_client();
  HttpClientRequest req = post("/v1/messages");
  req.header("x-api-key", "sk-ant-secret").header("authorization", "Bearer sk-secret");
  req.header("api-key", "azure-secret").header("x-other", "secret-but-marked", true);
  Exchange ex = run(ioc, exchange(client, req));
  ASSERT_FALSE(ex.error);
  const std::string described = req.describe();
  EXPECT_THAT(described, ::testing::HasSubstr("[x-api-key: [redacted]]"));
  for (const auto& rec : cap.sink().records()) {
    for (const auto& f : rec.fields) {
      EXPECT_THAT(f.value_text(), ::testing::Not(::testing::HasSubstr("secret")));
    }
  }
  EXPECT_THAT(described, ::testing::Not(::testing::HasSubstr("secret")));
}

// An io_context run by several threads, as the gateway runs it. Every
// coroutine goes onto a strand of its own (spawn): a cancellation is emitted
// on the cancelling thread, and only a strand keeps it from racing the
// operation's own completion.
class ThreadedIo {
 public:
  explicit ThreadedIo(unsigned threads) : work_(asio::make_work_guard(ioc)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~ThreadedIo() { stop(); }
  // Lets the threads finish once no work is left, and joins them.
  void stop() {
    work_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(asio::make_strand(ioc), std::move(aw), asio::use_future);
  }

  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

HttpClientRequest post_to(const FakeUpstream& fake, std::string path, std::string body = "{}") {
  HttpClientRequest r;
  r.url = fake.base_url() + path;
  r.body = std::move(body);
  r.header("Content-Type", "application/json");
  return r;
}

enum Outcome { Whole, Cancelled, Broken };

// One streamed call whose body must equal `whole`; every third stream (by
// `i`) races a timer that fires before its body can end.
asio::awaitable<Outcome> racing_stream(std::shared_ptr<HttpClient> c, const FakeUpstream& fake, int i,
                                       std::string whole) {
  auto resp = co_await c->send(post_to(fake, "/v1/chat/completions", "{\"stream\":true}"));
  if (!resp.ok() || resp->status != 200) co_return Broken;
  Timer t(co_await asio::this_coro::executor);
  t.expires_after(i % 3 == 0 ? std::chrono::microseconds(i % 7 * 300) : std::chrono::microseconds(60s));
  std::string got;
  for (;;) {
    auto r = co_await (resp->body.next() || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return Cancelled;
    auto& chunk = std::get<0>(r);
    if (!chunk.ok()) co_return Broken;
    if (!chunk->has_value()) break;
    got += **chunk;
  }
  co_return got == whole ? Whole : Broken;
}

// Regression: a transfer abandoned while connecting had its descriptor
// number taken out of the shared epoll set after libcurl had closed it; when
// another socket of the same io_context got that number in the meantime, its
// registration went instead, and its request waited for the whole time-out.
TEST(HttpClientThreaded, AbandonedConnectsLeaveOtherSocketsWatched) {
  FakeUpstream fake(2);
  // A fresh connection for every request keeps descriptor numbers changing
  // hands all the time.
  CannedResponse closing = CannedResponse::json(200, "{}");
  closing.close = true;
  fake.set_default(closing);
  ThreadedIo io(4);
  constexpr auto kTimeout = 1500ms;
  auto cancelling = HttpClient::create(io.ioc.get_executor(), {kTimeout, kTimeout, std::nullopt});
  auto ordinary = HttpClient::create(io.ioc.get_executor(), {kTimeout, kTimeout, std::nullopt});
  ASSERT_TRUE(cancelling.ok() && ordinary.ok());
  const auto until = std::chrono::steady_clock::now() + 3s;

  auto canceller = [&](std::shared_ptr<HttpClient> client, unsigned seed) -> asio::awaitable<int> {
    std::minstd_rand rng(seed);
    std::uniform_int_distribution<int> delay_us(0, 600);
    Timer t(co_await asio::this_coro::executor);
    int sends = 0;
    while (std::chrono::steady_clock::now() < until) {
      t.expires_after(std::chrono::microseconds(delay_us(rng)));
      co_await (client->send(post_to(fake, "/v1/embeddings")) || t.async_wait(asio::use_awaitable));
      ++sends;
    }
    co_return sends;
  };
  // Counts the requests that did not come back whole.
  auto regular = [&](std::shared_ptr<HttpClient> client) -> asio::awaitable<int> {
    int failed = 0;
    while (std::chrono::steady_clock::now() < until) {
      Exchange ex = co_await exchange(client, post_to(fake, "/v1/embeddings"));
      if (ex.error || ex.status != 200) ++failed;
    }
    co_return failed;
  };
  std::vector<std::future<int>> cancellers, regulars;
  for (unsigned i = 0; i < 4; ++i) cancellers.push_back(io.spawn(canceller(*cancelling, i + 1)));
  for (int i = 0; i < 4; ++i) regulars.push_back(io.spawn(regular(*ordinary)));
  int sends = 0, failed = 0;
  for (auto& f : cancellers) sends += f.get();
  for (auto& f : regulars) failed += f.get();
  EXPECT_GT(sends, 0);
  EXPECT_EQ(failed, 0);
}

// Many streams at once on four threads, each request on its own strand; a
// racing timer abandons some mid-body. None hangs or breaks, and the streams
// no timer races arrive whole.
TEST(HttpClientThreaded, ConcurrentStreamsWithRacingCancellation) {
  FakeUpstream fake(4);
  CannedResponse slow = CannedResponse::sse({"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}"});
  slow.delay_between_chunks = 2ms;
  fake.set_default(slow);
  ThreadedIo io(4);
  auto client = HttpClient::create(io.ioc.get_executor(), {20s, 5s, std::nullopt});
  ASSERT_TRUE(client.ok());
  const std::string whole = "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\ndata: {\"n\":4}\n\n";

  auto stream = [&](std::shared_ptr<HttpClient> c, int i) { return racing_stream(c, fake, i, whole); };
  constexpr int kStreams = 300;
  std::vector<std::future<Outcome>> futs;
  for (int i = 0; i < kStreams; ++i) futs.push_back(io.spawn(stream(*client, i)));
  int whole_count = 0, broken = 0;
  for (int i = 0; i < kStreams; ++i) {
    const Outcome o = futs[i].get();
    if (o == Whole) ++whole_count;
    if (o == Broken) ++broken;
    if (i % 3 != 0) {
      EXPECT_EQ(o, Whole) << "stream " << i;
    }
  }
  EXPECT_EQ(broken, 0);
  EXPECT_GE(whole_count, kStreams * 2 / 3);
  EXPECT_TRUE(FakeUpstream::wait_until([&] { return fake.request_count() == kStreams; }));
}

// With a connection pool, each pool thread sends on a lane of its own (its
// own multi handle and connection pool), and other threads on the client's
// own lane; streams spread over all of them, some abandoned mid-body, all
// end whole or cancelled.
TEST(HttpClientThreaded, PoolThreadsSendOnLanesOfTheirOwn) {
  FakeUpstream fake(4);
  ThreadedIo io(1);
  IoPool pool(3);
  pool.start();
  set_process_io_pool(&pool);
  auto created = HttpClient::create(io.ioc.get_executor(), {20s, 5s, std::chrono::seconds(90)});
  set_process_io_pool(nullptr);
  ASSERT_TRUE(created.ok());
  std::shared_ptr<HttpClient> client = std::move(*created);
  EXPECT_EQ(client->lane_count(), 3u);
  std::vector<asio::any_io_executor> executors = pool.executors();
  executors.push_back(io.ioc.get_executor());

  // Two calls in a row from each thread: one connection per lane, reused.
  for (const auto& ex : executors) {
    for (int i = 0; i < 2; ++i) {
      Exchange got = asio::co_spawn(ex, exchange(client, post_to(fake, "/v1/embeddings")), asio::use_future).get();
      ASSERT_FALSE(got.error) << got.error->message;
      EXPECT_EQ(got.status, 200);
    }
  }
  EXPECT_EQ(fake.request_count(), 8u);
  EXPECT_EQ(fake.connections_accepted(), 4u);

  // Bodies past the read-ahead, in pieces, read on each lane's own thread:
  // what has arrived is taken at once and reading goes on to the end.
  std::string big_body;
  for (int i = 0; big_body.size() < 300 * 1024; ++i) big_body += std::to_string(i) + ",";
  CannedResponse big = CannedResponse::json(200, big_body);
  big.chunks = {big_body.substr(0, 100 * 1024), big_body.substr(100 * 1024, 100 * 1024), big_body.substr(200 * 1024)};
  big.chunked = true;
  big.delay_between_chunks = 1ms;
  fake.set_default(big);
  for (const auto& ex : executors) {
    Exchange got = asio::co_spawn(ex, exchange(client, post_to(fake, "/v1/embeddings")), asio::use_future).get();
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, big_body);
  }

  CannedResponse slow = CannedResponse::sse({"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"});
  slow.delay_between_chunks = 2ms;
  fake.set_default(slow);
  const std::string whole = "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\n";
  auto stream = [&](int i) { return racing_stream(client, fake, i, whole); };
  constexpr int kStreams = 200;
  std::vector<std::future<Outcome>> futs;
  for (int i = 0; i < kStreams; ++i) {
    futs.push_back(asio::co_spawn(asio::make_strand(executors[i % executors.size()]), stream(i), asio::use_future));
  }
  for (int i = 0; i < kStreams; ++i) {
    const Outcome o = futs[i].get();
    EXPECT_NE(o, Broken) << "stream " << i;
    if (i % 3 != 0) {
      EXPECT_EQ(o, Whole) << "stream " << i;
    }
  }
  client.reset();
}

// Give-backs from another thread while libcurl lanes on pool threads carry
// streams, and clients made and dropped meanwhile (each changes every lane's
// share): no exchange breaks, and every stream arrives whole.
TEST(HttpClientThreaded, GiveBacksAndShareChangesRacingLibcurlTransfers) {
  FakeUpstream fake(4);
  CannedResponse slow = CannedResponse::sse({"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"});
  slow.delay_between_chunks = 1ms;
  fake.set_default(slow);
  ThreadedIo io(1);
  IoPool pool(3);
  pool.start();
  set_process_io_pool(&pool);
  auto created = HttpClient::create(io.ioc.get_executor(), {20s, 5s, std::chrono::seconds(90)});
  ASSERT_TRUE(created.ok());
  std::shared_ptr<HttpClient> client = std::move(*created);
  std::vector<asio::any_io_executor> executors = pool.executors();
  executors.push_back(io.ioc.get_executor());
  const std::string url = "http://user@127.0.0.1:" + std::to_string(fake.port()) + "/v1/chat/completions";
  const std::string whole = "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\n";

  std::atomic<bool> done{false};
  std::thread releaser([&] {
    while (!done) {
      release_idle_upstream_connections();
      auto other = HttpClient::create(io.ioc.get_executor());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto stream = [&]() -> asio::awaitable<bool> {
    HttpClientRequest r;
    r.url = url;
    r.body = "{\"stream\":true}";
    Exchange ex = co_await exchange(client, std::move(r));
    co_return !ex.error && ex.status == 200 && ex.body == whole;
  };
  // In waves: between them the lanes run dry and give back what they held.
  constexpr int kStreams = 900;
  int whole_count = 0;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::future<bool>> futs;
    for (int i = 0; i < kStreams / 3; ++i) {
      futs.push_back(asio::co_spawn(asio::make_strand(executors[i % executors.size()]), stream(), asio::use_future));
    }
    for (auto& f : futs) whole_count += f.get() ? 1 : 0;
  }
  done = true;
  releaser.join();
  set_process_io_pool(nullptr);
  EXPECT_EQ(whole_count, kStreams);
  client.reset();
}

TEST(HttpTypes, HeaderValidation) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"x-api-key", "sk-1", true},     {"X-Tab", "a\tb", true},       {"x", "", true},
      {"x", "caf\xC3\xA9", true},      {"x", "a\r\nb: c", false},      {"x", "a\x01", false},
      {"bad name", "v", false},        {"bad:name", "v", false},      {"", "v", false},
      {"bad\nname", "v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_headers({{c.name, c.value, false}}).ok(), c.ok) << c.name << " / " << c.value;
  }
}

TEST(HttpTypes, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(408), "Request Timeout");
  EXPECT_EQ(reason_phrase(418), "<unknown status code>");
  EXPECT_EQ(reason_phrase(600), "<unknown status code>");
  EXPECT_EQ(reason_phrase(0), "<unknown status code>");
}

}  // namespace
}  // namespace zelph
