// HTTP/2 with prior knowledge on the server's one listener, through real
// sockets: the same application as HTTP/1.1, concurrent streams, event
// streams, stream resets, graceful stop, and the whole gateway behind it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/json_body.hpp"
#include "config/config.hpp"
#include "providers/clients.hpp"
#include "router/router.hpp"
#include "server/app.hpp"
#include "server/errors.hpp"
#include "server/h2_session.hpp"
#include "server/listener.hpp"
#include "server/routes.hpp"
#include "support/driven_clock.hpp"
#include "support/fake_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/h2_test_client.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "util/free_memory.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::H2Reply;
using test::H2TestClient;
using test::Headers;

constexpr char kH2KeysVar[] = "ZELPHGW_H2_TEST_KEYS";

asio::awaitable<void> h2_nap(std::chrono::milliseconds d) {
  Timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Handlers that wait until the test opens the gate; counts those that
// entered and those cancelled before it opened.
struct H2Gate {
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
  std::atomic<int> cancelled{0};
};

asio::awaitable<HttpResponse> h2_gated(std::shared_ptr<H2Gate> gate) {
  ++gate->entered;
  struct Watch {
    H2Gate& g;
    bool done = false;
    ~Watch() {
      if (!done) ++g.cancelled;
    }
  } watch{*gate};
  while (!gate->open) co_await h2_nap(5ms);
  watch.done = true;
  co_return json_text_response(R"({"slow":true})");
}

asio::awaitable<HttpResponse> h2_ok_json(std::string body) { co_return json_text_response(std::move(body)); }

asio::awaitable<HttpResponse> h2_body_size(HttpRequest& request) {
  CollectedBody body = co_await request.body();
  auto content_type = request.header("content-type");
  auto checked =
      check_json_body(content_type ? std::optional<std::string>(*content_type) : std::nullopt, body);
  if (auto* rejection = std::get_if<BodyRejection>(&checked)) {
    co_return body_rejection_response(std::move(*rejection));
  }
  co_return json_text_response(R"({"bytes":)" + std::to_string(std::get<std::string_view>(checked).size()) + "}");
}

// Reads the body, then waits for the gate while holding it.
asio::awaitable<HttpResponse> body_then_gate(std::shared_ptr<H2Gate> gate, HttpRequest& request) {
  CollectedBody body = co_await request.body();
  if (!std::holds_alternative<std::string>(body)) co_return text_response(400, "text/plain; charset=utf-8", "no body");
  co_return co_await h2_gated(gate);
}

// An event stream that writes `pieces`, then waits for `go` (or hangs), then
// writes `after`.
struct H2Script {
  std::vector<std::string> pieces;
  bool hang = false;
  std::vector<std::string> after;
  std::atomic<bool> go{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
};

asio::awaitable<void> h2_produce(std::shared_ptr<H2Script> s, EventSink& sink) {
  struct Watch {
    H2Script& s;
    bool done = false;
    ~Watch() {
      if (!done) s.cancelled = true;
      s.ended = true;
    }
  } watch{*s};
  for (const auto& p : s->pieces) co_await sink.write(p);
  if (s->hang) co_await h2_nap(60s);
  while (!s->go) co_await h2_nap(5ms);
  for (const auto& p : s->after) co_await sink.write(p);
  watch.done = true;
}

asio::awaitable<HttpResponse> event_stream(std::shared_ptr<H2Script> script) {
  HttpResponse r;
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  r.events = [script](EventSink& sink) { return h2_produce(script, sink); };
  co_return r;
}

bool has_connection_headers(const H2Reply& r) {
  for (const char* name : {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}) {
    if (r.header(name)) return true;
  }
  return false;
}

class H2ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ && !stopped_) {
      auto f = stop_async();
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    }
    server_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    unsetenv(kH2KeysVar);
  }

  static constexpr size_t kLargeBody = 3 << 20;

  // /health and /v1/models answer at once, /v1/stats with a body far larger
  // than a client's first flow-control window, GET /v1/traces waits for `gate_`,
  // POST /v1/routes/import reads its body, POST /v1/learn reads its body and
  // then waits for `gate_`, GET /v1/routes streams `script_`.
  void start(const std::string& yaml, HttpServerOptions options = {}) {
    auto config = parse_config(
        "providers:\n  p: {kind: openai}\n"
        "models:\n  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n" +
        yaml);
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    auto router = Router::offline(std::move(config).value(), ioc_.get_executor());
    ASSERT_TRUE(router.ok());
    HttpRoutes routes;
    routes.health = [](HttpRequest&) { return h2_ok_json(R"({"status":"ok"})"); };
    routes.list_models = [](HttpRequest&) { return h2_ok_json(R"({"object":"list","data":[]})"); };
    routes.get_stats = [](HttpRequest&) { return h2_ok_json("\"" + std::string(kLargeBody, 'x') + "\""); };
    routes.list_traces = [gate = gate_](HttpRequest&) { return h2_gated(gate); };
    routes.import_routes = [](HttpRequest& r) { return h2_body_size(r); };
    routes.learn_turns = [gate = gate_](HttpRequest& r) { return body_then_gate(gate, r); };
    routes.list_routes = [script = script_](HttpRequest&) { return event_stream(script); };
    auto server = HttpServer::start(ioc_.get_executor(), "127.0.0.1", 0,
                                    build_http_app(std::move(router).value(), std::move(routes)), options);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    server_ = std::move(server).value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  std::future<void> stop_async() {
    stopped_ = true;
    return asio::co_spawn(ioc_, server_->stop(), asio::use_future);
  }

  uint16_t port() const { return server_->port(); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  bool stopped_ = false;
  std::shared_ptr<H2Gate> gate_ = std::make_shared<H2Gate>();
  std::shared_ptr<H2Script> script_ = std::make_shared<H2Script>();
};

TEST_F(H2ServerTest, TheRouteTableAnswersAsOverHttp1WithoutConnectionHeaders) {
  start("");
  H2TestClient c(port());
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
    std::optional<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", 200, R"({"status":"ok"})", std::nullopt},
      {"GET", "/health?probe=1", 200, R"({"status":"ok"})", std::nullopt},
      {"HEAD", "/health", 200, "", std::nullopt},
      {"GET", "/nowhere", 404, R"({"error":{"message":"no endpoint at /nowhere","type":"not_found_error","param":null,"code":404}})", std::nullopt},
      {"GET", "/V1/models", 404, R"({"error":{"message":"no endpoint at /V1/models","type":"not_found_error","param":null,"code":404}})", std::nullopt},
      {"POST", "/health", 405, R"({"error":{"message":"POST is not allowed on /health; use GET","type":"invalid_request_error","param":null,"code":405}})", "GET,HEAD"},
      {"GET", "/v1/chat/completions", 405,
       R"({"error":{"message":"GET is not allowed on /v1/chat/completions; use POST","type":"invalid_request_error","param":null,"code":405}})", "POST"},
      {"POST", "/v1/route", 501, R"({"error":{"message":"/v1/route: not available in this build","type":"not_implemented","param":null,"code":501}})", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    H2Reply r = c.request(k.method, k.path);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.header("allow"), k.allow);
    EXPECT_EQ(r.error_code, 0u);
    EXPECT_FALSE(has_connection_headers(r)) << ::testing::PrintToString(r.header_names());
  }
  // Sent as the client's window opens.
  H2Reply large = c.request("GET", "/v1/stats");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), kLargeBody + 2);
  EXPECT_EQ(large.header("content-length"), std::to_string(kLargeBody + 2));
  H2Reply head = c.request("HEAD", "/health");
  EXPECT_EQ(head.header("content-length"), "15");
  EXPECT_EQ(head.header("content-type"), "application/json");
}

TEST_F(H2ServerTest, TheKeyCheckAppliesToEveryStream) {
  setenv(kH2KeysVar, "key-one", 1);
  start(std::string("server: {api_keys_env: ") + kH2KeysVar + "}\n");
  H2TestClient c(port());
  EXPECT_EQ(c.request("GET", "/v1/models").status, 401);
  EXPECT_EQ(c.request("GET", "/nowhere").status, 401);
  EXPECT_EQ(c.request("GET", "/health").status, 200);
  EXPECT_EQ(c.request("GET", "/v1/models", {{"authorization", "Bearer key-one"}}).status, 200);
  EXPECT_EQ(c.request("GET", "/nowhere", {{"x-api-key", "key-one"}}).status, 404);
}

// A large answer leaves a give-back behind once its exchange is over; one
// the client never takes waits in its stream until the connection goes, and
// leaves another then.
TEST_F(H2ServerTest, LargeAnswersGiveTheirMemoryBackAlsoWhenNeverTaken) {
  start("");
  const uint64_t before = memory_give_backs();
  {
    H2TestClient c(port());
    EXPECT_EQ(c.request("GET", "/v1/stats").body.size(), kLargeBody + 2);
    EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return memory_give_backs() == before + 1; }));
  }
  H2TestClient c(port());
  const int32_t id = c.submit("GET", "/v1/stats");
  // Read no further than the head: the rest waits in the stream.
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).status != 0; }));
  EXPECT_LT(c.stream(id).body.size(), kLargeBody);
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return memory_give_backs() == before + 2; }));
  c.close();
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return memory_give_backs() == before + 3; }));
}

TEST_F(H2ServerTest, BodyOfExactlyTheLimitIsReadAndOneByteMoreIs413) {
  // One route at most: the import's own bound (what such a memory writes)
  // stays below the body cap, which is then the import's bound too.
  start("server: {max_body_mb: 3}\nrouting: {learned_routes: {max_routes: 1}}\n");
  H2TestClient c(port());
  const Headers json = {{"content-type", "application/json"}};
  // Far past the first flow-control window: the body arrives only as it is read.
  std::string exact = "\"" + std::string((3 << 20) - 2, 'a') + "\"";
  const uint64_t before = memory_give_backs();
  H2Reply r = c.request("POST", "/v1/routes/import", json, exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"bytes":3145728})");
  // A body this large has its memory given back once its stream is over.
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return memory_give_backs() == before + 1; }));
  H2Reply over = c.request("POST", "/v1/routes/import", json, exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body,
            R"x({"error":{"message":"Failed to buffer the request body: length limit exceeded (server.max_body_mb: 3 MiB)","type":"invalid_request_error","param":null,"code":413}})x");
  // The refused body's credit came back: the connection still carries bodies.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request("POST", "/v1/routes/import", json, exact).status, 200);
}

TEST_F(H2ServerTest, ConnectionBodyBudgetHoldsALaterBodyBackUntilAnEarlierOneIsDone) {
  HttpServerOptions options;
  options.limits.http2_body_budget = 100 * 1024;
  start("", options);
  H2TestClient c(port());
  const Headers json = {{"content-type", "application/json"}};
  const std::string body = "\"" + std::string(60 * 1024, 'a') + "\"";
  const std::string large = "\"" + std::string(200 * 1024, 'a') + "\"";
  // Alone, a stream may always use its own limit, budget or not.
  EXPECT_EQ(c.request("POST", "/v1/routes/import", json, large).status, 200);
  // The learn handler holds its body until the gate opens.
  int32_t holder = c.submit("POST", "/v1/learn", json, body);
  ASSERT_TRUE(c.pump_until([&] { return gate_->entered == 1; }));
  // Past the budget the later body waits (its window stays closed), which is
  // no fault of the client's; the connection goes on serving other streams.
  int32_t held = c.submit("POST", "/v1/routes/import", json, large);
  int32_t other = c.submit("POST", "/v1/routes/import", json, body);
  int32_t health = c.submit("GET", "/health");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(health).closed; }));
  EXPECT_EQ(c.stream(health).status, 200);
  EXPECT_EQ(c.stream(held).status, 0u);
  EXPECT_EQ(c.stream(other).status, 0u);
  gate_->open = true;
  EXPECT_EQ(c.reply(holder).status, 200);
  const H2Reply& first = c.reply(held);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"bytes":204802})");
  EXPECT_EQ(c.reply(other).status, 200);
  EXPECT_EQ(c.request("POST", "/v1/routes/import", json, body).status, 200);
}

TEST_F(H2ServerTest, TenConcurrentStreamsOnOneConnectionEachWithItsOwnPermit) {
  start("server: {max_in_flight: 10}\n");
  H2TestClient c(port());
  std::vector<int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(c.submit("GET", "/v1/traces"));
  // All ten handlers run at once on the one connection.
  ASSERT_TRUE(c.pump_until([&] { return gate_->entered == 10; }));
  // Every permit is taken: an eleventh stream is shed.
  EXPECT_EQ(c.request("GET", "/health").status, 503);
  gate_->open = true;
  for (int32_t id : ids) {
    const H2Reply& r = c.reply(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"slow":true})");
  }
  EXPECT_EQ(gate_->cancelled, 0);
  EXPECT_EQ(c.request("GET", "/health").status, 200);
}

TEST_F(H2ServerTest, EventStreamArrivesInOrderWithKeepAliveCommentsAndNoFraming) {
  script_->pieces = {"data: 1\n\n", "", "data: 2\n\n"};
  script_->after = {"data: [DONE]\n\n"};
  HttpServerOptions options;
  options.limits.event_keepalive = 20ms;
  start("server: {request_timeout_ms: 30}\n", options);
  H2TestClient c(port());
  int32_t id = c.submit("GET", "/v1/routes");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).body.find(":\n\n:\n\n") != std::string::npos; }));
  const H2Reply& head = c.stream(id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_FALSE(head.header("content-length"));
  EXPECT_FALSE(has_connection_headers(head));
  EXPECT_FALSE(head.ended);
  script_->go = true;
  const H2Reply& r = c.reply(id);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.error_code, 0u);
  // Comments may fall between any two pieces on a slow machine.
  std::string events = r.body;
  for (size_t at; (at = events.find(":\n\n")) != std::string::npos;) events.erase(at, 3);
  EXPECT_EQ(events, "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n") << r.body;
  EXPECT_FALSE(script_->cancelled);
}

TEST_F(H2ServerTest, ResetWhileTheHandlerRunsCancelsItAndFreesThePermitAtOnce) {
  start("server: {max_in_flight: 0}\n");
  H2TestClient c(port());
  int32_t slow = c.submit("GET", "/v1/traces");
  ASSERT_TRUE(c.pump_until([&] { return gate_->entered == 1; }));
  EXPECT_EQ(c.request("GET", "/health").status, 503);
  c.reset(slow);
  ASSERT_TRUE(c.pump_until([&] { return gate_->cancelled == 1; }));
  // The gate never opened: only the reset freed the one permit.
  EXPECT_EQ(c.request("GET", "/health").status, 200);
  EXPECT_EQ(c.stream(slow).status, 0u);
}

TEST_F(H2ServerTest, ResetMidEventStreamCancelsTheProducerAndKeepsTheConnection) {
  script_->pieces = {"data: 1\n\n"};
  script_->hang = true;
  start("");
  H2TestClient c(port());
  int32_t id = c.submit("GET", "/v1/routes");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).body == "data: 1\n\n"; }));
  c.reset(id);
  ASSERT_TRUE(c.pump_until([&] { return script_->ended.load(); }));
  EXPECT_TRUE(script_->cancelled);
  EXPECT_EQ(c.request("GET", "/health").status, 200);
}

TEST_F(H2ServerTest, ClientLeavingCancelsEveryOpenStream) {
  start("");
  {
    H2TestClient c(port());
    c.submit("GET", "/v1/traces");
    c.submit("GET", "/v1/traces");
    ASSERT_TRUE(c.pump_until([&] { return gate_->entered == 2; }));
  }
  for (int i = 0; i < 2000 && gate_->cancelled < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gate_->cancelled, 2);
}

// The time-out cancels the stream's own handler and nothing else: the
// connection and its other streams serve on.
TEST_F(H2ServerTest, TimeOutAnswers504OnItsStreamAndTheConnectionServesOn) {
  start("server: {max_in_flight: 1, request_timeout_ms: 50}\n");
  H2TestClient c(port());
  H2Reply r = c.request("GET", "/v1/traces");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body,
            R"J({"error":{"message":"request exceeded server.request_timeout_ms (50 ms)","type":"timeout","param":null,"code":504}})J");
  EXPECT_EQ(gate_->cancelled, 1);
  EXPECT_EQ(c.request("GET", "/health").status, 200);
  EXPECT_EQ(c.request("GET", "/v1/traces").status, 504);
  EXPECT_EQ(gate_->cancelled, 2);
}

TEST_F(H2ServerTest, BodyThatStopsComingIsAnswered408OnItsStreamOnly) {
  HttpServerOptions options;
  options.limits.body_timeout = 200ms;
  start("server: {max_in_flight: 1}\n", options);
  H2TestClient c(port());
  int32_t id = c.submit_unfinished("POST", "/v1/routes/import",
                                   {{"content-type", "application/json"}, {"content-length", "100"}}, "{");
  const H2Reply& r = c.reply(id);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body,
            R"({"error":{"message":"Failed to buffer the request body: no body data received for 200 ms","type":"invalid_request_error","param":null,"code":408}})");
  // The permit is free again and the connection serves on.
  EXPECT_EQ(c.request("GET", "/health").status, 200);
}

TEST_F(H2ServerTest, IdleConnectionIsClosedAfterTheIdleTimeOut) {
  test::DrivenClock clock;
  HttpServerOptions options;
  options.limits.http2_idle_timeout = 200ms;
  start("", options);
  H2TestClient c(port());
  EXPECT_EQ(c.request("GET", "/health").status, 200);
  auto ticks = clock.ticking(50ms);
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(c.goaway_received());
}

TEST_F(H2ServerTest, StreamWhoseWindowNeverOpensIsResetAfterTheSendTimeOut) {
  script_->pieces.assign(8, "data: " + std::string(1 << 20, 'x') + "\n\n");
  script_->hang = true;
  HttpServerOptions options;
  options.limits.send_timeout = 300ms;
  start("", options);
  H2TestClient c(port());
  int32_t id = c.submit("GET", "/v1/routes");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).status == 200; }));
  // The client reads nothing more, so it opens no window: the stream stalls.
  for (int i = 0; i < 2000 && !script_->ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(script_->ended);
  EXPECT_TRUE(script_->cancelled);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).closed; }));
  EXPECT_NE(c.stream(id).error_code, 0u);
  // Only the stream was cut.
  EXPECT_EQ(c.request("GET", "/health").status, 200);
}

TEST_F(H2ServerTest, StopSendsGoawayAndLetsOpenStreamsFinish) {
  test::DrivenClock clock;
  script_->pieces = {"data: 1\n\n"};
  script_->after = {"data: 2\n\n"};
  start("");
  H2TestClient idle(port());
  EXPECT_EQ(idle.request("GET", "/health").status, 200);
  H2TestClient c(port());
  int32_t id = c.submit("GET", "/v1/routes");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).body == "data: 1\n\n"; }));

  auto stopped = stop_async();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(idle.goaway_received());
  ASSERT_TRUE(c.pump_until([&] { return c.goaway_received(); }));
  EXPECT_EQ(c.goaway_last_stream_id(), id);
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);

  script_->go = true;
  // The stopping session looks at its streams once a watchdog tick.
  auto ticks = clock.ticking(50ms);
  const H2Reply& r = c.reply(id);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(script_->cancelled);
}

TEST_F(H2ServerTest, BytesThatOnlyStartLikeThePrefaceAreServedAsHttp1) {
  start("");
  test::HttpTestClient c(port());
  c.send("PRI /health HTTP/1.1\r\nhost: x\r\n\r\n");
  test::HttpReply r = c.read_reply();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
  EXPECT_EQ(c.request("GET", "/health").status, 200);
}

// ---- raw frames ----

// One frame as it crossed the wire.
struct H2WireFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream = 0;
  std::string payload;
};

constexpr uint8_t kH2Data = 0, kH2Headers = 1, kH2RstStream = 3, kH2Settings = 4, kH2Goaway = 7,
                  kH2Continuation = 9;
constexpr uint8_t kH2EndStream = 0x1, kH2EndHeaders = 0x4;
constexpr uint32_t kH2ProtocolError = 1, kH2InternalError = 2, kH2RefusedStream = 7, kH2Cancel = 8;

uint32_t h2_wire_u32(std::string_view p) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string h2_wire_u32_text(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An HPACK integer with an `prefix`-bit prefix, its first byte or-ed with `first`.
void h2_wire_hpack_int(std::string& out, uint8_t first, int prefix, size_t v) {
  const size_t max = (size_t{1} << prefix) - 1;
  if (v < max) {
    out += static_cast<char>(first | v);
    return;
  }
  out += static_cast<char>(first | max);
  for (v -= max; v >= 128; v /= 128) out += static_cast<char>(0x80 | (v % 128));
  out += static_cast<char>(v);
}

// A field as a literal never added to the table, so the server's decoder
// keeps no state between blocks.
std::string h2_wire_field(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  h2_wire_hpack_int(out, 0, 7, name.size());
  out += name;
  h2_wire_hpack_int(out, 0, 7, value.size());
  out += value;
  return out;
}

std::string h2_wire_request(std::string_view method, std::string_view path) {
  return h2_wire_field(":method", method) + h2_wire_field(":scheme", "http") + h2_wire_field(":path", path) +
         h2_wire_field(":authority", "127.0.0.1");
}

// A client written frame by frame over a plain socket, for what a
// well-behaved client library never sends. It never acknowledges the
// server's SETTINGS, so the server's stream limit stays the one it has
// announced and not yet seen applied: streams past it are refused one by one
// rather than failing the connection. Every wait gives up after ten seconds.
class H2Wire {
 public:
  explicit H2Wire(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect");
    }
    send_bytes(std::string(kHttp2Preface));
    frame(kH2Settings, 0, 0, "");
  }
  ~H2Wire() { ::close(fd_); }
  H2Wire(const H2Wire&) = delete;
  H2Wire& operator=(const H2Wire&) = delete;

  void frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
    std::string f = h2_wire_u32_text(static_cast<uint32_t>(payload.size())).substr(1);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += h2_wire_u32_text(static_cast<uint32_t>(stream));
    f += payload;
    send_bytes(f);
  }
  // A header block in a HEADERS frame and as many CONTINUATION frames as
  // the default frame size needs.
  void headers(int32_t stream, std::string_view block, bool end_stream) {
    constexpr size_t kFrameMax = 16384;
    const uint8_t end = end_stream ? kH2EndStream : 0;
    if (block.size() <= kFrameMax) return frame(kH2Headers, end | kH2EndHeaders, stream, block);
    frame(kH2Headers, end, stream, block.substr(0, kFrameMax));
    for (block.remove_prefix(kFrameMax); !block.empty();) {
      const size_t n = std::min(block.size(), kFrameMax);
      frame(kH2Continuation, n == block.size() ? kH2EndHeaders : 0, stream, block.substr(0, n));
      block.remove_prefix(n);
    }
  }
  void reset(int32_t stream, uint32_t code) { frame(kH2RstStream, 0, stream, h2_wire_u32_text(code)); }

  // Reads frames into `seen` until `done` holds; false when the server
  // closes the connection first or ten seconds pass.
  bool read_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (eof_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      in_.append(buf, static_cast<size_t>(n));
      while (in_.size() >= 9) {
        const size_t len = h2_wire_u32(in_) >> 8;
        if (in_.size() < 9 + len) break;
        H2WireFrame f;
        f.type = static_cast<uint8_t>(in_[3]);
        f.flags = static_cast<uint8_t>(in_[4]);
        f.stream = static_cast<int32_t>(h2_wire_u32(std::string_view(in_).substr(5)) & 0x7fffffffu);
        f.payload = in_.substr(9, len);
        in_.erase(0, 9 + len);
        seen.push_back(std::move(f));
      }
    }
    return true;
  }
  // The error code of the server's RST_STREAM for `stream`, if it sent one.
  std::optional<uint32_t> reset_code(int32_t stream) const {
    for (const H2WireFrame& f : seen) {
      if (f.type == kH2RstStream && f.stream == stream) return h2_wire_u32(f.payload);
    }
    return std::nullopt;
  }
  bool ended(int32_t stream) const {
    return std::any_of(seen.begin(), seen.end(), [&](const H2WireFrame& f) {
      return (f.type == kH2Headers || f.type == kH2Data) && f.stream == stream && (f.flags & kH2EndStream);
    });
  }
  const H2WireFrame* goaway() const {
    for (const H2WireFrame& f : seen) {
      if (f.type == kH2Goaway) return &f;
    }
    return nullptr;
  }
  bool closed() const { return eof_; }

  std::vector<H2WireFrame> seen;

 private:
  void send_bytes(std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      b.remove_prefix(static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// Streams that nghttp2 refuses, or that end before their request does, after
// the session has taken note of them: each must leave the session's table of
// streams, else the connection never counts as idle. So after many of each,
// the idle time-out still closes it (with GOAWAY; a stream left behind would
// keep it open until the header time-out cut it without one).
TEST_F(H2ServerTest, RefusedAndResetStreamsLeaveNothingBehindAndTheIdleTimeOutStillCloses) {
  test::DrivenClock clock;
  HttpServerOptions options;
  options.limits.http2_idle_timeout = 200ms;
  start("", options);
  H2Wire w(port());
  constexpr int kRounds = 20;
  int32_t next = 1;
  // A stream kept open by its handler while the rounds run, so that the
  // connection does not go idle halfway on a slow machine.
  const int32_t holder = next;
  next += 2;
  w.headers(holder, h2_wire_request("GET", "/v1/traces"), true);

  std::string over_limit = h2_wire_request("GET", "/health");
  for (int i = 0; i < 66; ++i) over_limit += h2_wire_field("x-pad-" + std::to_string(i), std::string(1000, 'p'));
  const std::vector<std::string> malformed = {
      h2_wire_request("GET", "/health") + h2_wire_field(":bogus", "x"),
      h2_wire_field(":method", "GET") + h2_wire_field(":scheme", "http") + h2_wire_field(":authority", "a"),
      h2_wire_request("GET", "/health") + h2_wire_field("X-Upper", "x"),
  };
  for (int round = 0; round < kRounds; ++round) {
    // A header list over the limit: the header callback refuses it.
    const int32_t big = next;
    next += 2;
    w.headers(big, over_limit, true);
    // Pseudo-headers nghttp2 rejects after the stream has begun.
    std::vector<int32_t> bad;
    for (const std::string& block : malformed) {
      bad.push_back(next);
      w.headers(next, block, true);
      next += 2;
    }
    // A request reset by the client before its body ends, its handler
    // waiting for the body.
    const int32_t dropped = next;
    next += 2;
    w.headers(dropped, h2_wire_request("POST", "/v1/routes/import"), false);
    w.frame(kH2Data, 0, dropped, "{\"a\":");
    w.reset(dropped, kH2Cancel);
    // A request whose body ends with trailers.
    const int32_t trailed = next;
    next += 2;
    w.headers(trailed, h2_wire_request("POST", "/v1/routes/import") + h2_wire_field("content-type", "application/json"),
              false);
    w.frame(kH2Data, 0, trailed, "{}");
    w.headers(trailed, h2_wire_field("x-trailer", "1"), true);

    ASSERT_TRUE(w.read_until([&] {
      return w.reset_code(big) && std::all_of(bad.begin(), bad.end(), [&](int32_t id) { return w.reset_code(id); }) &&
             w.ended(trailed);
    })) << "round " << round;
    EXPECT_EQ(w.reset_code(big), kH2InternalError);
    for (int32_t id : bad) EXPECT_EQ(w.reset_code(id), kH2ProtocolError) << id;
    EXPECT_FALSE(w.reset_code(trailed)) << round;
  }

  // Streams past the limit of 100 open ones are refused; then the open ones
  // are reset, their handlers waiting for their bodies.
  std::vector<int32_t> open;
  for (int i = 0; i < 99; ++i) {
    open.push_back(next);
    w.headers(next, h2_wire_request("POST", "/v1/routes/import"), false);
    next += 2;
  }
  std::vector<int32_t> refused;
  for (int i = 0; i < kRounds; ++i) {
    refused.push_back(next);
    w.headers(next, h2_wire_request("GET", "/health"), true);
    next += 2;
  }
  ASSERT_TRUE(w.read_until([&] {
    return std::all_of(refused.begin(), refused.end(), [&](int32_t id) { return w.reset_code(id); });
  }));
  for (int32_t id : refused) EXPECT_EQ(w.reset_code(id), kH2RefusedStream) << id;
  for (int32_t id : open) w.reset(id, kH2Cancel);

  // The connection still serves, and once the holder is answered nothing is
  // open: the idle time-out closes it.
  const int32_t last = next;
  w.headers(last, h2_wire_request("GET", "/health"), true);
  ASSERT_TRUE(w.read_until([&] { return w.ended(last); }));
  EXPECT_FALSE(w.goaway());
  gate_->open = true;
  ASSERT_TRUE(w.read_until([&] { return w.ended(holder); }));
  auto ticks = clock.ticking(50ms);
  EXPECT_FALSE(w.read_until([] { return false; }));
  EXPECT_TRUE(w.closed());
  const H2WireFrame* goaway = w.goaway();
  ASSERT_NE(goaway, nullptr);
  ASSERT_EQ(goaway->payload.size(), 8u);
  EXPECT_EQ(h2_wire_u32(std::string_view(goaway->payload).substr(4)), 0u);  // NO_ERROR
  EXPECT_EQ(h2_wire_u32(goaway->payload), static_cast<uint32_t>(last));
}

// ---- the whole gateway ----

std::string h2_chunk(std::string_view delta_json, std::string_view finish = "null") {
  return std::string(R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)") +
         std::string(delta_json) + R"(,"finish_reason":)" + std::string(finish) + "}]}";
}

class H2GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = test::router_over_fake(
        fake_,
        "providers:\n  p: {kind: openai}\n"
        "models:\n  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
        "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n"
        "server: {max_in_flight: 1}\n",
        ioc_.get_executor());
    ASSERT_TRUE(router.ok()) << router.error().chain_text();
    router_ = std::move(router).value();
    auto server =
        HttpServer::start(ioc_.get_executor(), "127.0.0.1", 0, build_http_app(router_, gateway_routes(router_)));
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (server_) {
      auto f = asio::co_spawn(ioc_, server_->stop(), asio::use_future);
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    }
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  static std::string body(bool stream) {
    return std::string(R"({"messages":[{"role":"user","content":"Which river flows through Paris in 2024?"}])") +
           (stream ? R"(,"stream":true})" : "}");
  }

  test::FakeUpstream fake_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(H2GatewayTest, ChatPlainAndStreamedOnOneConnection) {
  H2TestClient c(server_->port());
  const Headers json = {{"content-type", "application/json"}};
  H2Reply plain = c.request("POST", "/v1/chat/completions", json, body(false));
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_NE(plain.body.find(R"("content":"Hello from the fake upstream.")"), std::string::npos) << plain.body;
  EXPECT_EQ(plain.header("content-length"), std::to_string(plain.body.size()));

  fake_.push(test::CannedResponse::sse({h2_chunk(R"({"content":"The Seine"})"), h2_chunk(R"({"content":" flows."})"),
                                        h2_chunk("{}", R"("stop")"), "[DONE]"}));
  H2Reply streamed = c.request("POST", "/v1/chat/completions", json, body(true));
  ASSERT_EQ(streamed.status, 200u);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_LT(streamed.body.find("The Seine"), streamed.body.find(" flows.")) << streamed.body;
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;
  EXPECT_FALSE(has_connection_headers(streamed));
}

TEST_F(H2GatewayTest, ResetMidStreamClosesTheUpstreamAndFreesThePermit) {
  test::CannedResponse hanging = test::CannedResponse::sse({h2_chunk(R"({"content":"The"})")});
  hanging.end = test::CannedResponse::End::Hang;
  fake_.push(hanging);
  H2TestClient c(server_->port());
  int32_t id = c.submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body(true));
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).body.find("The") != std::string::npos; }));
  c.reset(id);
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return fake_.connections_closed() >= 1; }, 5s));
  // The only permit is free again.
  EXPECT_EQ(c.request("GET", "/health").status, 200u);
}

// The command-line client, when the machine has one.
TEST_F(H2GatewayTest, CurlWithPriorKnowledge) {
  std::string curl;
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (curl.empty() && access((std::string(dir) + "curl").c_str(), X_OK) == 0) curl = std::string(dir) + "curl";
  }
  if (curl.empty()) GTEST_SKIP() << "curl is not installed (Debian package curl); skipping the curl client check";
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  auto health = test::run_process(
      curl, {"-sS", "--http2-prior-knowledge", "-o", "-", "-w", "\\n%{http_version} %{http_code}", base + "/health"});
  ASSERT_EQ(health.status, 0) << health.err;
  EXPECT_TRUE(health.out.ends_with("\n2 200")) << health.out;
  auto chat = test::run_process(curl, {"-sS", "--http2-prior-knowledge", "-H", "content-type: application/json",
                                         "--data-binary", body(false), "-w", "\\n%{http_version} %{http_code}",
                                         base + "/v1/chat/completions"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  EXPECT_NE(chat.out.find("Hello from the fake upstream."), std::string::npos) << chat.out;
  EXPECT_TRUE(chat.out.ends_with("\n2 200")) << chat.out;
  auto missing = test::run_process(
      curl, {"-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", base + "/v1/nowhere"});
  EXPECT_EQ(missing.out, "404");
}

}  // namespace
}  // namespace zelph
