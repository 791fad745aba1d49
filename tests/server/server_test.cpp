// The server through real HTTP on loopback: the route table, the key check,
// shedding and time-out, CORS, keep-alive, event streams and graceful stop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <random>
#include <functional>
#include <future>
#include <thread>

#include "api/json_body.hpp"
#include "config/config.hpp"
#include "router/router.hpp"
#include "server/app.hpp"
#include "server/front_layer.hpp"
#include "server/errors.hpp"
#include "server/listener.hpp"
#include "providers/http_client.hpp"
#include "support/driven_clock.hpp"
#include "support/fake_upstream.hpp"
#include "support/h2_test_client.hpp"
#include "support/http_test_client.hpp"
#include "util/free_memory.hpp"
#include "util/log.hpp"
#include "support/process.hpp"
#include "util/async.hpp"
#include "util/io_pool.hpp"
#include "util/race.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Headers;
using test::HttpReply;
using test::HttpTestClient;

constexpr char kKeysVar[] = "ZELPHGW_SERVER_TEST_KEYS";
constexpr char kAdminVar[] = "ZELPHGW_SERVER_TEST_ADMIN_KEYS";

// Polls `cond` until it holds; false after ten seconds.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  Timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A handler that runs until the test opens its gate.
struct Gate {
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};  // blocking steps that ran to their end
};

asio::awaitable<HttpResponse> gated(std::shared_ptr<Gate> gate) {
  ++gate->entered;
  struct Watch {
    Gate& g;
    bool done = false;
    ~Watch() {
      if (!done) ++g.cancelled;
    }
  } watch{*gate};
  while (!gate->open) co_await nap(5ms);
  watch.done = true;
  co_return json_text_response(R"({"slow":true})");
}

asio::awaitable<HttpResponse> ok_json(std::string body) { co_return json_text_response(std::move(body)); }

// A handler whose step on the blocking pool runs until the test opens the
// gate, as a flush or a persist may.
asio::awaitable<HttpResponse> blocking_step(std::shared_ptr<Gate> gate) {
  auto step = [gate] {
    ++gate->entered;
    while (!gate->open) std::this_thread::sleep_for(1ms);
    ++gate->finished;
  };
  co_await run_blocking_detachable(step);
  co_return json_text_response(R"({"done":true})");
}

// Reads the JSON body under the request's limit and answers its size, as the
// model endpoints read theirs.
asio::awaitable<HttpResponse> body_size(HttpRequest& request) {
  CollectedBody body = co_await request.body();
  auto content_type = request.header("content-type");
  auto checked =
      check_json_body(content_type ? std::optional<std::string>(*content_type) : std::nullopt, body);
  if (auto* rejection = std::get_if<BodyRejection>(&checked)) {
    co_return body_rejection_response(std::move(*rejection));
  }
  co_return json_text_response(R"({"bytes":)" + std::to_string(std::get<std::string_view>(checked).size()) + "}");
}

// What an event-stream handler does after writing its first pieces.
struct Script {
  enum class Then { End, AwaitGo, Hang };
  std::vector<std::string> pieces;
  Then then = Then::End;
  std::vector<std::string> after;  // written once `go` is set (AwaitGo)
  std::atomic<bool> go{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
};

asio::awaitable<void> produce(std::shared_ptr<Script> s, EventSink& sink) {
  struct Watch {
    Script& s;
    bool done = false;
    ~Watch() {
      if (!done) s.cancelled = true;
      s.ended = true;
    }
  } watch{*s};
  for (const auto& p : s->pieces) co_await sink.write(p);
  switch (s->then) {
    case Script::Then::End:
      break;
    case Script::Then::AwaitGo:
      while (!s->go) co_await nap(5ms);
      break;
    case Script::Then::Hang:
      co_await nap(60s);
      break;
  }
  for (const auto& p : s->after) co_await sink.write(p);
  watch.done = true;
}

HttpResponse event_stream(std::shared_ptr<Script> script) {
  HttpResponse r;
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  r.events = [script](EventSink& sink) { return produce(script, sink); };
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ && !stopped_) {
      auto f = stop_async();
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    }
    server_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    unsetenv(kKeysVar);
    unsetenv(kAdminVar);
  }

  // The application over `yaml` with the test's handlers: /health and
  // /v1/models answer at once, GET /v1/traces waits for `gate`, POST
  // /v1/routes/import reads its body, GET /v1/routes streams `script`; the
  // other routes are left to the 501 default.
  void start(const std::string& yaml, HttpServerOptions options = {}) {
    auto config = parse_config(
        "providers:\n  p: {kind: openai}\n"
        "models:\n  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n" +
        yaml);
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    auto router = Router::offline(std::move(config).value(), ioc_.get_executor());
    ASSERT_TRUE(router.ok());
    HttpRoutes routes;
    routes.health = [](HttpRequest&) { return ok_json(R"({"status":"ok"})"); };
    routes.list_models = [models = models_](HttpRequest&) { return ok_json(*models); };
    routes.list_traces = [gate = gate_](HttpRequest&) { return gated(gate); };
    routes.import_routes = [](HttpRequest& r) { return body_size(r); };
    routes.reload_decisions = [gate = step_gate_](HttpRequest&) { return blocking_step(gate); };
    routes.list_routes = [script = script_](HttpRequest&) { return ok_response(event_stream(script)); };
    auto server = HttpServer::start(ioc_.get_executor(), host_, 0,
                                    build_http_app(std::move(router).value(), std::move(routes)), options);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    server_ = std::move(server).value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  static asio::awaitable<HttpResponse> ok_response(HttpResponse r) { co_return r; }

  std::future<void> stop_async() {
    stopped_ = true;
    return asio::co_spawn(ioc_, server_->stop(), asio::use_future);
  }

  uint16_t port() const { return server_->port(); }

  HttpReply get(std::string_view target, const Headers& headers = {}) {
    HttpTestClient c(port());
    return c.request("GET", target, headers);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::string host_ = "127.0.0.1";  // where start() listens
  bool stopped_ = false;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> step_gate_ = std::make_shared<Gate>();  // POST /v1/decisions/reload
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // GET /v1/models answers this; set it before the request.
  std::shared_ptr<std::string> models_ = std::make_shared<std::string>(R"({"object":"list","data":[]})");
  // Last: destroyed first, while ioc_ still exists.
  std::unique_ptr<IoPool> pool_;
};

// ---- route table ----

TEST_F(ServerTest, RouteTableAnswersByExactPathAndMethod) {
  start("");
  struct Case {
    std::string method, target;
    unsigned status;
    std::optional<std::string> allow;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/health", 200, {}, R"({"status":"ok"})"},
      {"GET", "/health?verbose=1", 200, {}, R"({"status":"ok"})"},
      {"GET", "/nope", 404, {}, R"({"error":{"message":"no endpoint at /nope","type":"not_found_error","param":null,"code":404}})"},
      {"GET", "/v1/models/", 404, {}, R"({"error":{"message":"no endpoint at /v1/models/","type":"not_found_error","param":null,"code":404}})"},
      {"GET", "/V1/models", 404, {}, R"({"error":{"message":"no endpoint at /V1/models","type":"not_found_error","param":null,"code":404}})"},
      {"GET", "/v1/chat/completions", 405, "POST",
       R"({"error":{"message":"GET is not allowed on /v1/chat/completions; use POST","type":"invalid_request_error","param":null,"code":405}})"},
      {"POST", "/health", 405, "GET,HEAD", R"({"error":{"message":"POST is not allowed on /health; use GET","type":"invalid_request_error","param":null,"code":405}})"},
      {"OPTIONS", "/v1/models", 405, "GET,HEAD",
       R"({"error":{"message":"OPTIONS is not allowed on /v1/models; use GET","type":"invalid_request_error","param":null,"code":405}})"},
      {"POST", "/v1/routes", 405, "GET,HEAD", R"({"error":{"message":"POST is not allowed on /v1/routes; use GET","type":"invalid_request_error","param":null,"code":405}})"},
      {"GET", "/v1/route", 405, "POST", R"({"error":{"message":"GET is not allowed on /v1/route; use POST","type":"invalid_request_error","param":null,"code":405}})"},
      {"GET", "/v1/stats", 501, {},
       R"({"error":{"message":"/v1/stats: not available in this build","type":"not_implemented","param":null,"code":501}})"},
      {"POST", "/v1/chat/completions", 501, {},
       R"({"error":{"message":"/v1/chat/completions: not available in this build","type":"not_implemented","param":null,"code":501}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpTestClient client(port());
    HttpReply r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("allow"), c.allow);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST_F(ServerTest, HeadOnAGetPathSendsTheGetHeadWithoutBody) {
  start("");
  HttpTestClient c(port());
  HttpReply head = c.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(R"({"status":"ok"})").size()));
  EXPECT_EQ(head.body, "");
  // Nothing followed the head: the next answer on the connection is whole.
  HttpReply next = c.request("GET", "/health");
  EXPECT_EQ(next.body, R"({"status":"ok"})");

  // An event-stream route: its head, and no producer runs.
  script_->pieces = {"data: 1\n\n"};
  HttpReply stream_head = c.request("HEAD", "/v1/routes");
  EXPECT_EQ(stream_head.status, 200);
  EXPECT_EQ(stream_head.header("content-type"), "text/event-stream");
  EXPECT_EQ(stream_head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(c.request("GET", "/health").status, 200);
  EXPECT_FALSE(script_->ended);
}

TEST_F(ServerTest, KeepAliveServesSeveralAndPipelinedRequestsOnOneConnection) {
  start("");
  HttpTestClient c(port());
  EXPECT_EQ(c.request("GET", "/health").status, 200);
  EXPECT_EQ(c.request("GET", "/v1/models").status, 200);
  c.send(test::request_text("GET", "/nope") + test::request_text("GET", "/health") +
         test::request_text("POST", "/v1/routes/import", {{"content-type", "application/json"}}, "[1,2]"));
  EXPECT_EQ(c.read_reply().status, 404);
  EXPECT_EQ(c.read_reply().body, R"({"status":"ok"})");
  EXPECT_EQ(c.read_reply().body, R"({"bytes":5})");
}

TEST_F(ServerTest, ConnectionsRunOnThePoolAndStopWaitsForThem) {
  script_->pieces = {"data: 1\n\n"};
  script_->then = Script::Then::AwaitGo;
  script_->after = {"data: 2\n\n"};
  pool_ = std::make_unique<IoPool>(2);
  pool_->start();
  HttpServerOptions options;
  options.connection_executors = pool_->executors();
  start("", options);
  // Bodies larger than one read, twice on each of three keep-alive
  // connections spread over both pool threads.
  const std::string big(150 * 1024, 'x');
  std::vector<std::unique_ptr<HttpTestClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<HttpTestClient>(port()));
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string body = big.substr(0, big.size() - 1000 * (i + round));
      HttpReply r = clients[i]->request("POST", "/v1/routes/import", {{"content-type", "application/json"}}, body);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"bytes\":" + std::to_string(body.size()) + "}");
    }
  }
  // A stream in flight on a pool thread still runs to its end across stop.
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/routes"));
  EXPECT_EQ(c.read_head().status, 200);
  EXPECT_EQ(c.read_chunk(), "data: 1\n\n");
  auto stopped = stop_async();
  script_->go = true;
  EXPECT_EQ(c.read_chunk(), "data: 2\n\n");
  EXPECT_EQ(c.read_chunk(), std::nullopt);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(script_->cancelled);
}

TEST_F(ServerTest, UnreadableRequestsAreRefusedAndTheConnectionClosed) {
  start("");
  struct Case {
    std::string name, raw;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"no request line", "nonsense\r\n\r\n", 400, "the request could not be read as HTTP/1.1"},
      {"header past 64 KiB", "GET /health HTTP/1.1\r\nx-big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431,
       "request header fields are larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(port());
    client.send(c.raw);
    HttpReply r = client.read_reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":{"message":")" + c.message + R"(","type":"invalid_request_error","param":null,"code":)" +
                          std::to_string(c.status) + "}}");
    EXPECT_TRUE(client.closed_by_server());
  }
}

// Large work leaves one give-back behind once its exchange is over, however
// its answer went: a large answer, a large event stream; a small answer none.
TEST_F(ServerTest, LargeAnswersGiveTheirMemoryBack) {
  start("");
  const std::string piece = "data: " + std::string(kLargeWorkBytes / 2, 'x') + "\n\n";
  struct Case {
    const char* what;
    std::string models;
    std::vector<std::string> pieces;
    const char* path;
    uint64_t give_backs;
  };
  const std::vector<Case> cases = {
      {"small answer", R"({"object":"list","data":[]})", {}, "/v1/models", 0},
      {"large answer", "\"" + std::string(kLargeWorkBytes, 'x') + "\"", {}, "/v1/models", 1},
      {"large event stream", "", {piece, piece}, "/v1/routes", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *models_ = c.models;
    script_->pieces = c.pieces;
    const uint64_t before = memory_give_backs();
    HttpTestClient client(port());
    EXPECT_EQ(client.request("GET", c.path).status, 200);
    if (c.give_backs == 0) std::this_thread::sleep_for(3 * kQuietPeriod);
    EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return memory_give_backs() == before + c.give_backs; }));
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(memory_give_backs(), before + c.give_backs);
  }
}

// ---- body-size limit ----

TEST_F(ServerTest, BodyOfExactlyTheLimitIsReadAndOneByteMoreIs413) {
  // One route at most: the import's own bound (what such a memory writes)
  // stays below the body cap, which is then the import's bound too.
  start("server: {max_body_mb: 3}\nrouting: {learned_routes: {max_routes: 1}}\n");
  const size_t limit = 3 * 1024 * 1024;
  auto json_of_size = [](size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  {
    // A body this large has its memory given back once its exchange is over;
    // a small one has not.
    const uint64_t before = memory_give_backs();
    HttpTestClient c(port());
    HttpReply r = c.request("POST", "/v1/routes/import", {{"content-type", "application/json"}}, json_of_size(limit));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"bytes":3145728})");
    EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return memory_give_backs() == before + 1; }));
    EXPECT_EQ(c.request("POST", "/v1/routes/import", {{"content-type", "application/json"}}, json_of_size(100)).status,
              200);
    EXPECT_EQ(memory_give_backs(), before + 1);
  }
  {
    HttpTestClient c(port());
    HttpReply r =
        c.request("POST", "/v1/routes/import", {{"content-type", "application/json"}}, json_of_size(limit + 1));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
            R"x({"error":{"message":"Failed to buffer the request body: length limit exceeded (server.max_body_mb: 3 MiB)","type":"invalid_request_error","param":null,"code":413}})x");
  }
}

TEST_F(ServerTest, AnAnswerThatLeftTheBodyUnreadClosesTheConnection) {
  start("");
  HttpTestClient c(port());
  HttpReply r = c.request("POST", "/v1/route", {{"content-type", "application/json"}}, "{\"messages\":[]}");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start("");
  HttpTestClient c(port());
  c.send(
      "POST /v1/routes/import HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "content-length: 3\r\nexpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("[1]");
  EXPECT_EQ(c.read_reply().body, R"({"bytes":3})");
}

// ---- keys ----

TEST(ApiKeys, ParsedFromTheVariableValue) {
  struct Case {
    std::string value;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {" key-one , ,key-two ,,", {"key-one", "key-two"}},
      {"a,a", {"a", "a"}},
      {" , ,,", {}},
      {"", {}},
      {"\u00a0k\u3000", {"k"}},      // Unicode white space is trimmed
      {"k;l", {"k;l"}},              // only commas split
      {"good,\xff\xfe", {}},         // not UTF-8: no keys at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_api_keys(c.value), c.keys);
  }
}

TEST(ApiKeys, EqualityIsExactBytes) {
  EXPECT_TRUE(keys_equal("secret", "secret"));
  EXPECT_TRUE(keys_equal("", ""));
  EXPECT_FALSE(keys_equal("secret", "Secret"));
  EXPECT_FALSE(keys_equal("secret", "secret1"));
  EXPECT_FALSE(keys_equal("secret", ""));
  EXPECT_FALSE(keys_equal(std::string_view("a\0", 2), "a"));
}

TEST_F(ServerTest, KeyHeadersDecideAsDocumented) {
  setenv(kKeysVar, " key-one , ,key-two ,,", 1);
  start(std::string("server: {api_keys_env: ") + kKeysVar + "}\n");
  struct Case {
    std::string name;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"bearer second", {{"authorization", "Bearer key-two"}}, 200},
      {"lower-case bearer first", {{"authorization", "bearer key-one"}}, 200},
      {"capital scheme", {{"authorization", "BEARER key-one"}}, 401},
      {"basic then api-key", {{"authorization", "Basic a2V5"}, {"api-key", "key-one"}}, 200},
      {"wrong bearer wins over x-api-key", {{"authorization", "Bearer nope"}, {"x-api-key", "key-one"}}, 401},
      {"non-ASCII api-key passed over", {{"api-key", "k\xc3\xa9y"}, {"x-api-key", "key-one"}}, 200},
      {"empty api-key is the key", {{"api-key", ""}, {"x-api-key", "key-one"}}, 401},
      {"blanks around x-api-key", {{"x-api-key", "  key-one  "}}, 200},
      {"case of one letter", {{"x-api-key", "Key-one"}}, 401},
      {"one extra character", {{"x-api-key", "key-one1"}}, 401},
      {"short authorization", {{"authorization", "Bearer"}, {"x-api-key", "key-two"}}, 200},
      {"no key", {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = get("/v1/models", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body,
                R"({"error":{"message":"missing or invalid API key","type":"authentication_error","param":null,"code":401}})");
      EXPECT_FALSE(r.header("www-authenticate"));
    }
  }
}

TEST_F(ServerTest, KeyCheckComesBefore404And405AndSparesHealth) {
  setenv(kKeysVar, "key-one", 1);
  start(std::string("server: {api_keys_env: ") + kKeysVar + "}\n");
  const Headers key = {{"x-api-key", "key-one"}};
  struct Case {
    std::string method, target;
    bool with_key;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/nope", false, 401},
      {"GET", "/nope", true, 404},
      {"GET", "/v1/chat/completions", false, 401},
      {"GET", "/v1/chat/completions", true, 405},
      {"GET", "/health", false, 200},
      {"GET", "/health?x=1", false, 200},
      {"HEAD", "/health", false, 200},
      {"GET", "/health/", false, 401},
      {"GET", "/health/", true, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.with_key ? " with key" : ""));
    HttpTestClient client(port());
    EXPECT_EQ(client.request(c.method, c.target, c.with_key ? key : Headers{}).status, c.status);
  }
}

TEST_F(ServerTest, KeysVariableUnsetRefusesEveryKey) {
  unsetenv(kKeysVar);
  start(std::string("server: {api_keys_env: ") + kKeysVar + "}\n");
  EXPECT_EQ(get("/v1/models", {{"x-api-key", ""}}).status, 401);
  EXPECT_EQ(get("/v1/models", {{"authorization", "Bearer anything"}}).status, 401);
  EXPECT_EQ(get("/health").status, 200);
}

// ---- admin endpoints ----

// An IPv4 address of this machine that is not a loopback one, if it has one
// that is up: a client connecting to it is a peer from outside loopback.
std::optional<std::string> outside_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::string_view(text).starts_with("127.")) continue;
    found = text;
  }
  freeifaddrs(list);
  return found;
}

struct AccessCase {
  std::string method, target;
  Headers headers;
  unsigned status;  // 0: let through (whatever the handler answers)
};

class AdminAccessTest : public ServerTest {
 protected:
  // Every case on a fresh connection of each framing, from `host_`.
  void expect_access(const std::vector<AccessCase>& cases) {
    for (AccessCase c : cases) {
      std::string label = c.method + " " + c.target;
      for (const auto& [name, value] : c.headers) label += " " + name + "=" + value;
      if (c.method == "POST") c.headers.emplace_back("content-type", "application/json");
      unsigned h1 = 0;
      std::string h1_body;
      {
        HttpTestClient client(port(), host_);
        HttpReply r = client.request(c.method, c.target, c.headers, c.method == "POST" ? "{}" : "");
        h1 = r.status;
        h1_body = r.body;
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << label;
      }
      test::H2Reply r2;
      {
        test::H2TestClient client(port(), host_);
        r2 = client.request(c.method, c.target, c.headers,
                            c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
      }
      EXPECT_EQ(r2.header("x-content-type-options"), "nosniff") << label;
      if (c.status == 0) {
        EXPECT_NE(h1, 401u) << label << " " << h1_body;
        EXPECT_NE(h1, 403u) << label << " " << h1_body;
        EXPECT_EQ(r2.status, h1) << label << " over h2c";
        continue;
      }
      EXPECT_EQ(h1, c.status) << label << " " << h1_body;
      EXPECT_EQ(r2.status, c.status) << label << " over h2c " << r2.body;
      EXPECT_EQ(r2.body, h1_body) << label;
      if (c.status == 403) {
        EXPECT_NE(h1_body.find("server.admin_keys_env"), std::string::npos) << label << " " << h1_body;
      }
    }
  }
  const Headers client_key = {{"x-api-key", "client-1"}};
  const Headers admin_key = {{"authorization", "Bearer admin-1"}};
  const Headers wrong_key = {{"x-api-key", "nobody"}};
};

TEST_F(AdminAccessTest, ClientAndAdminKeysBothSet) {
  setenv(kKeysVar, "client-1,client-2", 1);
  setenv(kAdminVar, "admin-1", 1);
  start(std::string("server: {api_keys_env: ") + kKeysVar + ", admin_keys_env: " + kAdminVar + "}\n");
  std::vector<AccessCase> cases = {
      {"GET", "/v1/routes/export", {}, 401},
      {"GET", "/v1/routes/export", client_key, 403},
      {"GET", "/v1/routes/export", wrong_key, 401},
      {"GET", "/v1/routes/export", admin_key, 0},
      {"POST", "/v1/routes/import", admin_key, 200},
      // The admin check goes by path, before the method.
      {"POST", "/v1/traces", client_key, 403},
      {"GET", "/v1/models", {}, 401},
      {"GET", "/v1/models", client_key, 200},
      // An admin key is a client key too.
      {"GET", "/v1/models", admin_key, 200},
      {"GET", "/v1/models", wrong_key, 401},
      {"GET", "/health", {}, 200},
  };
  // Every admin endpoint refuses a client key, whatever it would answer.
  for (const char* path : {"/v1/learn", "/v1/routes", "/v1/routes/export", "/v1/routes/import", "/v1/traces",
                           "/v1/decisions/reload"}) {
    const bool post = std::string_view(path) == "/v1/learn" || std::string_view(path) == "/v1/routes/import" ||
                      std::string_view(path) == "/v1/decisions/reload";
    cases.push_back({post ? "POST" : "GET", path, {{"authorization", "Bearer client-2"}}, 403});
  }
  expect_access(cases);
  EXPECT_EQ(get("/v1/routes/export").body,
            R"J({"error":{"message":"missing or invalid admin key (server.admin_keys_env)",)J"
            R"J("type":"authentication_error","param":null,"code":401}})J");
  HttpReply r = get("/v1/routes/export", client_key);
  EXPECT_EQ(r.body,
            R"({"error":{"message":"this endpoint needs an admin key (server.admin_keys_env); a client key may not )"
            R"(call it","type":"permission_error","param":null,"code":403}})");
}

TEST_F(AdminAccessTest, AdminKeysOnAnOpenGateway) {
  setenv(kAdminVar, " admin-1 ", 1);
  start(std::string("server: {admin_keys_env: ") + kAdminVar + "}\n");
  expect_access({
      {"GET", "/v1/routes/export", {}, 401},
      {"GET", "/v1/routes/export", client_key, 401},
      {"GET", "/v1/routes/export", admin_key, 0},
      {"GET", "/v1/models", {}, 200},
      {"GET", "/v1/models", admin_key, 200},
  });
}

TEST_F(AdminAccessTest, AnAdminVariableWithoutKeysOpensNoAdminEndpoint) {
  unsetenv(kAdminVar);
  start(std::string("server: {admin_keys_env: ") + kAdminVar + "}\n");
  expect_access({
      {"GET", "/v1/routes/export", {}, 401},
      {"GET", "/v1/routes/export", {{"x-api-key", ""}}, 401},
      {"GET", "/v1/models", {}, 200},
  });
}

TEST_F(AdminAccessTest, WithoutAdminKeysLoopbackClientsMayAdminister) {
  setenv(kKeysVar, "client-1", 1);
  start(std::string("server: {api_keys_env: ") + kKeysVar + "}\n");
  expect_access({
      {"GET", "/v1/routes/export", {}, 401},
      {"GET", "/v1/routes/export", wrong_key, 401},
      {"GET", "/v1/routes/export", client_key, 0},
      {"POST", "/v1/routes/import", client_key, 200},
      {"GET", "/v1/models", client_key, 200},
  });
}

TEST_F(AdminAccessTest, WithoutAnyKeysLoopbackClientsMayAdminister) {
  start("");
  expect_access({
      {"GET", "/v1/routes/export", {}, 0},
      {"POST", "/v1/routes/import", {}, 200},
      {"GET", "/v1/models", {}, 200},
  });
}

TEST_F(AdminAccessTest, WithoutAdminKeysOtherPeersMayNotAdminister) {
  std::optional<std::string> outside = outside_loopback_ipv4();
  if (!outside) GTEST_SKIP() << "this machine has no address outside loopback";
  host_ = *outside;
  setenv(kKeysVar, "client-1", 1);
  start(std::string("server: {api_keys_env: ") + kKeysVar + "}\n");
  try {
    HttpTestClient probe(port(), host_);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot connect to " << host_ << ": " << e.what();
  }
  expect_access({
      {"GET", "/v1/routes/export", {}, 401},
      {"GET", "/v1/routes/export", client_key, 403},
      {"POST", "/v1/learn", client_key, 403},
      {"GET", "/v1/models", client_key, 200},
      {"GET", "/health", {}, 200},
  });
  HttpTestClient c(port(), host_);
  EXPECT_EQ(c.request("GET", "/v1/traces", client_key).body,
            R"({"error":{"message":"this endpoint answers loopback clients only while server.admin_keys_env is )"
            R"(not set","type":"permission_error","param":null,"code":403}})");
}

TEST_F(AdminAccessTest, AdminKeysWorkFromOtherPeers) {
  std::optional<std::string> outside = outside_loopback_ipv4();
  if (!outside) GTEST_SKIP() << "this machine has no address outside loopback";
  host_ = *outside;
  setenv(kAdminVar, "admin-1", 1);
  start(std::string("server: {admin_keys_env: ") + kAdminVar + "}\n");
  try {
    HttpTestClient probe(port(), host_);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot connect to " << host_ << ": " << e.what();
  }
  expect_access({
      {"GET", "/v1/routes/export", {}, 401},
      {"GET", "/v1/routes/export", admin_key, 0},
      {"POST", "/v1/routes/import", admin_key, 200},
  });
}

// A page in a local browser reaches loopback too: by a name rebound to
// 127.0.0.1 (its own name as the Host), or by a fetch that carries its
// Origin. Without admin keys neither may touch an admin endpoint; the client
// endpoints answer them as before.
TEST_F(AdminAccessTest, WithoutAdminKeysPagesMayNotAdminister) {
  start("server: {cors_origins: ['*']}\n");
  const std::string rebound = "rebind.attacker.example";
  std::vector<AccessCase> cases = {
      {"GET", "/v1/routes/export", {{"host", rebound}}, 403},
      {"POST", "/v1/routes/import", {{"host", rebound + ":8080"}}, 403},
      {"POST", "/v1/learn", {{"host", "127.0.0.1.rebind.attacker.example"}}, 403},
      {"GET", "/v1/routes/export", {{"host", "localhost.attacker.example"}}, 403},
      {"GET", "/v1/routes/export", {{"origin", "http://evil.example"}}, 403},
      {"GET", "/v1/routes/export", {{"origin", "null"}}, 403},
      {"OPTIONS", "/v1/learn", {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}}, 403},
      {"GET", "/v1/routes/export", {{"sec-fetch-site", "cross-site"}}, 403},
      {"GET", "/v1/routes/export", {{"sec-fetch-site", "same-site"}}, 403},
      // What a tool on the machine sends, or a browser's own address bar.
      {"GET", "/v1/routes/export", {{"sec-fetch-site", "none"}}, 0},
      {"GET", "/v1/routes/export", {{"sec-fetch-site", "same-origin"}}, 0},
      {"GET", "/v1/models", {{"host", rebound}, {"origin", "http://evil.example"}}, 200},
  };
  for (const char* host : {"localhost", "LocalHost:8080", "127.0.0.1", "127.8.9.10:1", "[::1]", "[::1]:9000",
                           "[::ffff:127.0.0.1]:80"}) {
    cases.push_back({"POST", "/v1/routes/import", {{"host", host}}, 200});
  }
  expect_access(cases);

  const std::pair<Headers, std::string> messages[] = {
      {{{"host", rebound}},
       "this endpoint answers only requests addressed to localhost or a loopback address (Host) while "
       "server.admin_keys_env is not set"},
      {{{"origin", "http://evil.example"}},
       "this endpoint answers no request that carries an Origin (a web page's) while server.admin_keys_env is not set"},
      {{{"sec-fetch-site", "cross-site"}},
       "this endpoint answers no cross-site browser request (Sec-Fetch-Site) while server.admin_keys_env is not set"},
  };
  for (const auto& [headers, message] : messages) {
    HttpReply r = get("/v1/traces", headers);
    EXPECT_EQ(r.body,
              R"({"error":{"message":")" + message + R"(","type":"permission_error","param":null,"code":403}})");
    EXPECT_FALSE(r.header("access-control-allow-origin")) << message;
  }
  HttpTestClient c(port());
  HttpReply head = c.request("HEAD", "/v1/routes/export", {{"origin", "http://evil.example"}});
  EXPECT_EQ(head.status, 403);
  EXPECT_FALSE(head.header("access-control-allow-origin"));
}

// The host a request names may stand in the request line or in the HTTP/2
// authority as well as in the Host field: every one of them must be loopback,
// and a request that names none is refused.
TEST_F(AdminAccessTest, WithoutAdminKeysEveryNameOfTheHostCounts) {
  start("");
  const std::string port_text = std::to_string(port());
  struct Raw {
    std::string request;
    unsigned status;
  };
  const Raw raws[] = {
      {"GET http://rebind.attacker.example/v1/routes/export HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 403},
      {"GET http://127.0.0.1:" + port_text + "/v1/routes/export HTTP/1.1\r\nhost: evil.example\r\n\r\n", 403},
      {"GET http://localhost:" + port_text + "/v1/routes/export HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 501},
      {"GET http://user@127.0.0.1/v1/routes/export HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 403},
      {"GET /v1/routes/export HTTP/1.1\r\nhost: 127.0.0.1\r\nhost: evil.example\r\n\r\n", 403},
      {"GET /v1/routes/export HTTP/1.0\r\n\r\n", 403},
      {"GET /v1/models HTTP/1.0\r\n\r\n", 200},
  };
  for (const Raw& raw : raws) {
    HttpTestClient c(port());
    c.send(raw.request);
    EXPECT_EQ(c.read_reply().status, raw.status) << raw.request;
  }

  test::H2TestClient h2(port());
  EXPECT_EQ(h2.request("GET", "/v1/routes/export", {{":authority", "rebind.attacker.example"}}).status, 403u);
  EXPECT_EQ(h2.request("GET", "/v1/routes/export", {{":authority", "localhost:" + port_text}}).status, 501u);
  // A Host field beside the authority is held to the same rule.
  EXPECT_EQ(h2.request("GET", "/v1/routes/export", {{"host", "evil.example"}}).status, 403u);
}

// Without admin keys no origin, however it is allowed, may read or drive an
// admin endpoint from a page: neither its preflight nor its answers grant
// it. With admin keys a page needs one of them, which no browser sends by
// itself: an allowed origin is granted there as on every other path, and
// the key check still refuses a page without one. The client endpoints keep
// their grants in both modes.
class AdminCorsTest : public AdminAccessTest {
 protected:
  void expect_admin_grants(bool with_admin_keys) {
    const Headers preflight = {{"origin", "http://app.example"}, {"access-control-request-method", "POST"},
                               {"access-control-request-headers", "authorization, content-type"}};
    HttpTestClient c(port());
    HttpReply client_path = c.request("OPTIONS", "/v1/chat/completions", preflight);
    EXPECT_EQ(client_path.status, 204);
    EXPECT_EQ(client_path.header("access-control-allow-origin"), "http://app.example");

    for (const char* target : {"/v1/learn", "/v1/learn?x=1", "http://127.0.0.1/v1/learn", "/v1/traces",
                               "/v1/decisions/reload", "/v1/routes/import"}) {
      HttpTestClient one(port());
      HttpReply r = one.request("OPTIONS", target, preflight);
      if (with_admin_keys) {
        EXPECT_EQ(r.status, 204) << target;
        EXPECT_EQ(r.header("access-control-allow-origin"), "http://app.example") << target;
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS") << target;
        EXPECT_EQ(r.header("access-control-allow-headers"), "authorization, content-type") << target;
      } else {
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_FALSE(r.header("access-control-allow-origin")) << target;
        EXPECT_FALSE(r.header("access-control-allow-methods")) << target;
      }
    }
    test::H2TestClient h2(port());
    test::H2Reply r2 = h2.request("OPTIONS", "/v1/learn", preflight);
    EXPECT_EQ(r2.status, with_admin_keys ? 204u : 403u);
    EXPECT_EQ(r2.header("access-control-allow-origin").has_value(), with_admin_keys);

    // The answers of an admin endpoint: readable by the page with admin keys
    // (its refusal without a key too), never without.
    Headers read = {{"origin", "http://app.example"}};
    HttpReply refused = get("/v1/routes/export", read);
    EXPECT_EQ(refused.status, with_admin_keys ? 401 : 403);
    if (with_admin_keys) read.emplace_back("authorization", "Bearer admin-1");
    HttpReply answered = get("/v1/routes/export", read);
    EXPECT_EQ(answered.status, with_admin_keys ? 501 : 403);
    for (const HttpReply* r : {&refused, &answered}) {
      if (with_admin_keys) {
        EXPECT_EQ(r->header("access-control-allow-origin"), "http://app.example");
        EXPECT_EQ(r->header("vary"), "Origin");
      } else {
        EXPECT_FALSE(r->header("access-control-allow-origin"));
      }
    }
    EXPECT_EQ(get("/v1/models", read).header("access-control-allow-origin"), "http://app.example");
  }
};

TEST_F(AdminCorsTest, LoopbackOnlyGrantsNoOrigin) {
  start("server: {cors_origins: ['*']}\n");
  expect_admin_grants(false);
}

TEST_F(AdminCorsTest, WithAdminKeysGrantsAllowedOrigins) {
  setenv(kAdminVar, "admin-1", 1);
  start(std::string("server: {cors_origins: ['http://app.example'], admin_keys_env: ") + kAdminVar + "}\n");
  expect_admin_grants(true);
  // An origin the list does not hold is granted nowhere.
  HttpReply other = get("/v1/routes/export", {{"origin", "http://evil.example"}, {"authorization", "Bearer admin-1"}});
  EXPECT_EQ(other.status, 501);
  EXPECT_FALSE(other.header("access-control-allow-origin"));
  HttpTestClient c(port());
  EXPECT_FALSE(c.request("OPTIONS", "/v1/learn", {{"origin", "http://evil.example"}})
                   .header("access-control-allow-origin"));
}

TEST(AdminAccess, LoopbackPeers) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.8.9.10", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"192.0.2.2", false},     {"10.0.0.1", false},
      {"0.0.0.0", false},        {"::", false},            {"::ffff:192.0.2.2", false},
      {"fe80::1", false},        {"::127.0.0.1", false},
  };
  for (const auto& [text, loopback] : cases) {
    EXPECT_EQ(is_loopback_peer(asio::ip::make_address(text)), loopback) << text;
  }
  EXPECT_FALSE(is_loopback_peer(std::nullopt));
}

TEST(AdminAccess, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},         {"LOCALHOST:8080", true},     {"127.0.0.1", true},
      {"127.255.0.9:65535", true}, {"[::1]", true},              {"[::1]:80", true},
      {"::1", true},               {"[::ffff:127.0.0.1]", true}, {" localhost ", true},
      {"localhost:", true},        {"", false},                  {"localhost.", false},
      {"localhost.evil.example", false}, {"evil.localhost", false}, {"127.0.0.1.nip.io", false},
      {"127.1", false},            {"2130706433", false},        {"0x7f.0.0.1", false},
      {"0.0.0.0", false},          {"[::]", false},              {"192.0.2.1:80", false},
      {"localhost:80:80", false},  {"localhost:123456", false},  {"localhost:8o", false},
      {"[::1]x", false},           {"[::1", false},              {"user@localhost", false},
      {"::1:80", false},
  };
  for (const auto& [text, loopback] : cases) {
    EXPECT_EQ(is_loopback_host(text), loopback) << '"' << text << '"';
  }
}

TEST(AdminAccess, AdminPathsAreExact) {
  for (const char* p : {"/v1/learn", "/v1/routes", "/v1/routes/export", "/v1/routes/import", "/v1/traces",
                        "/v1/decisions/reload"}) {
    EXPECT_TRUE(is_admin_path(p)) << p;
  }
  for (const char* p : {"/v1/route", "/v1/models", "/v1/stats", "/v1/chat/completions", "/v1/responses", "/health",
                        "/v1/traces/", "/v1/Routes", "/v1/learn/x", ""}) {
    EXPECT_FALSE(is_admin_path(p)) << p;
  }
}

// ---- shedding and time-out ----

TEST_F(ServerTest, SecondRequestIsShedWhileTheOnlyPermitIsHeld) {
  setenv(kKeysVar, "key-one", 1);
  start(std::string("server: {max_in_flight: 0, api_keys_env: ") + kKeysVar + "}\n");
  const Headers key = {{"x-api-key", "key-one"}};
  HttpTestClient slow(port());
  slow.send(test::request_text("GET", "/v1/traces", key));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));

  HttpReply shed = get("/health");
  EXPECT_EQ(shed.status, 503);
  EXPECT_EQ(shed.body,
            R"({"error":{"message":"server at max_in_flight; retry shortly","type":"overloaded","param":null,"code":503}})");
  EXPECT_FALSE(shed.header("retry-after"));
  // The key check comes first.
  EXPECT_EQ(get("/v1/models").status, 401);

  gate_->open = true;
  EXPECT_EQ(slow.read_reply().status, 200);
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerTest, TimeOutAnswers504CancelsTheHandlerAndFreesThePermit) {
  start("server: {max_in_flight: 1, request_timeout_ms: 50}\n");
  HttpReply r = get("/v1/traces");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body,
            R"J({"error":{"message":"request exceeded server.request_timeout_ms (50 ms)","type":"timeout","param":null,"code":504}})J");
  EXPECT_EQ(gate_->cancelled, 1);
  EXPECT_EQ(get("/health").status, 200);
}

// A blocking step cannot be cancelled, but the answer does not wait for it:
// the 504 arrives while the step is still blocked, and the step still ends.
TEST_F(ServerTest, TimeOutAnswersWhileABlockingStepRunsOnAndTheStepStillEnds) {
  start("server: {max_in_flight: 1, request_timeout_ms: 30}\n");
  HttpTestClient c(port());
  HttpReply r = c.request("POST", "/v1/decisions/reload");
  EXPECT_EQ(r.status, 504);
  // The step was handed to the pool before the time-out; on a busy machine
  // it may start only after the answer.
  EXPECT_TRUE(eventually([&] { return step_gate_->entered == 1; }));
  EXPECT_EQ(step_gate_->finished, 0);
  // The permit went with the answer.
  EXPECT_EQ(get("/health").status, 200);
  step_gate_->open = true;
  EXPECT_TRUE(eventually([&] { return step_gate_->finished == 1; }));
}

TEST_F(ServerTest, TimeOutDefaultsToTheLatencyBudgetAndNeverToZero) {
  Config defaults;
  EXPECT_EQ(make_front_layer_state(defaults).request_timeout_ms, 95000u);
  defaults.server.request_timeout_ms = 0;
  EXPECT_EQ(make_front_layer_state(defaults).request_timeout_ms, 1u);
  defaults.server.max_in_flight = 0;
  EXPECT_EQ(make_front_layer_state(defaults).in_flight->total(), 1u);
  EXPECT_FALSE(make_front_layer_state(defaults).api_keys);
}

// A keys variable that is unset or holds no key refuses what it would open:
// that is said at start, naming the variable, in words that hold for what
// the other variable still opens; a variable with a key is not mentioned.
TEST_F(ServerTest, KeysVariableWithoutAKeyIsAWarningAtStart) {
  constexpr const char* kUnset = "\x01";  // marks a variable left unset
  const std::string refused = "every request but /health is refused";
  const std::string client_unset = "server.api_keys_env names an unset variable: ";
  const std::string client_empty = "server.api_keys_env names a variable that holds no key: ";
  const std::string admin_locked = "every admin endpoint is refused, loopback clients included";
  struct Case {
    std::optional<std::string> client, admin;  // none: not named in the configuration
    std::vector<std::pair<std::string, std::string>> warns;  // message, variable
  };
  const std::string admin_unset = "server.admin_keys_env names an unset variable: ";
  const std::string admin_empty = "server.admin_keys_env names a variable that holds no key: ";
  const Case cases[] = {
      {kUnset, std::nullopt, {{client_unset + refused, kKeysVar}}},
      {" , ", std::nullopt, {{client_empty + refused, kKeysVar}}},
      {"key-one", std::nullopt, {}},
      // Admin keys still open the admin endpoints, and everything else with them.
      {kUnset,
       "admin-1",
       {{client_unset + refused + " unless it brings an admin key (server.admin_keys_env)", kKeysVar}}},
      {kUnset, kUnset, {{client_unset + refused, kKeysVar}, {admin_unset + admin_locked, kAdminVar}}},
      {std::nullopt, kUnset, {{admin_unset + admin_locked, kAdminVar}}},
      {std::nullopt, "", {{admin_empty + admin_locked, kAdminVar}}},
      {"key-one", " ,", {{admin_empty + admin_locked, kAdminVar}}},
      {"key-one", "admin-1", {}},
  };
  for (const Case& c : cases) {
    Config config;
    std::string label;
    for (auto [field, variable, value] : {std::tuple{&config.server.api_keys_env, kKeysVar, &c.client},
                                          std::tuple{&config.server.admin_keys_env, kAdminVar, &c.admin}}) {
      unsetenv(variable);
      if (!*value) continue;
      *field = variable;
      if (**value != kUnset) setenv(variable, (*value)->c_str(), 1);
      label += std::string(variable) + "=" + (**value == kUnset ? "(unset)" : "'" + **value + "'") + " ";
    }
    SCOPED_TRACE(label);
    log::ScopedCapture cap("warn");
    (void)make_front_layer_state(config);
    std::vector<std::pair<std::string, std::string>> got;
    for (const log::Record& r : cap.sink().records()) {
      ASSERT_EQ(r.fields.size(), 1u) << r.message;
      EXPECT_EQ(r.fields[0].name, "variable");
      got.emplace_back(r.message, r.fields[0].value_text());
    }
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [message, variable] : c.warns) want.emplace_back(message, "\"" + variable + "\"");
    EXPECT_EQ(got, want);
  }
}

// A provider whose key variable holds no key fails every call ("missing API
// key") or sends it without a key: said at start like the server's key
// variables. A provider that no model uses, or that names no variable, is
// not mentioned.
TEST_F(ServerTest, ProviderKeyVariableWithoutAKeyIsAWarningAtStart) {
  constexpr const char* kUnset = "\x01";  // marks a variable left unset
  constexpr char kProviderVar[] = "ZELPHGW_SERVER_TEST_PROVIDER_KEY";
  const std::string fails = "every call to its models fails (missing API key)";
  const std::string keyless = "calls to its models go out without a key";
  struct Case {
    std::string providers;  // YAML of the providers section
    std::string value;      // of kProviderVar and of ANTHROPIC_API_KEY
    std::vector<std::pair<std::string, std::string>> warns;  // message, variable
  };
  const std::string openai = std::string("{up: {kind: openai, api_key_env: ") + kProviderVar + "}}";
  const Case cases[] = {
      {openai, kUnset, {{"providers.up.api_key_env names an unset variable: " + keyless, kProviderVar}}},
      {openai, "", {{"providers.up.api_key_env names a variable that holds no key: " + keyless, kProviderVar}}},
      {openai, "sk-one", {}},
      {"{up: {kind: anthropic}}",
       kUnset,
       {{"providers.up reads its key from ANTHROPIC_API_KEY, an unset variable: " + fails, "ANTHROPIC_API_KEY"}}},
      {"{up: {kind: anthropic}}", "sk-one", {}},
      {std::string("{up: {kind: anthropic, api_key_env: ") + kProviderVar + "}}",
       "",
       {{"providers.up.api_key_env names a variable that holds no key: " + fails, kProviderVar}}},
      {"{up: {kind: openai}}", kUnset, {}},
      // Only `spare` lacks its key, and no model uses it.
      {std::string("{up: {kind: openai}, spare: {kind: openai, api_key_env: ") + kProviderVar + "}}", kUnset, {}},
  };
  const char* anthropic_before = std::getenv("ANTHROPIC_API_KEY");
  const std::optional<std::string> anthropic_saved =
      anthropic_before ? std::optional<std::string>(anthropic_before) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.providers + " / " + (c.value == kUnset ? "(unset)" : "'" + c.value + "'"));
    for (const char* variable : {kProviderVar, "ANTHROPIC_API_KEY"}) {
      if (c.value == kUnset) {
        unsetenv(variable);
      } else {
        setenv(variable, c.value.c_str(), 1);
      }
    }
    auto config = parse_config("providers: " + c.providers +
                               "\nmodels: [{name: m, provider: up, model: x, tier: fast, context_window: 1}]\n");
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    log::ScopedCapture cap("warn");
    (void)make_front_layer_state(*config);
    std::vector<std::pair<std::string, std::string>> got;
    for (const log::Record& r : cap.sink().records()) {
      ASSERT_EQ(r.fields.size(), 1u) << r.message;
      got.emplace_back(r.message, r.fields[0].value_text());
    }
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [message, variable] : c.warns) want.emplace_back(message, "\"" + variable + "\"");
    EXPECT_EQ(got, want);
  }
  unsetenv(kProviderVar);
  if (anthropic_saved) {
    setenv("ANTHROPIC_API_KEY", anthropic_saved->c_str(), 1);
  } else {
    unsetenv("ANTHROPIC_API_KEY");
  }
}

// ---- CORS ----

TEST_F(ServerTest, PreflightFromAnAllowedOriginIsAnsweredBeforeTheKeyCheck) {
  setenv(kKeysVar, "key-one", 1);
  start(std::string("server: {api_keys_env: ") + kKeysVar + ", cors_origins: ['https://app.example']}\n");
  HttpTestClient c(port());
  HttpReply r = c.request("OPTIONS", "/nowhere", {{"origin", "https://app.example"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // A 204 has no body and so no length.
  std::vector<std::string> names = r.header_names();
  EXPECT_EQ(names, (std::vector<std::string>{"access-control-allow-origin", "access-control-allow-methods",
                                             "access-control-allow-headers", "access-control-max-age", "vary",
                                             "x-content-type-options"}));
  EXPECT_EQ(r.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(r.header("access-control-max-age"), "600");
  EXPECT_EQ(r.header("vary"), "Origin");

  HttpReply asked = c.request("OPTIONS", "/v1/chat/completions",
                              {{"origin", "https://app.example"}, {"access-control-request-headers", "x-anything"}});
  EXPECT_EQ(asked.header("access-control-allow-headers"), "x-anything");
}

TEST_F(ServerTest, CorsHeadersGoOnAnswersToAllowedOriginsOnly) {
  setenv(kKeysVar, "key-one", 1);
  start(std::string("server: {api_keys_env: ") + kKeysVar + ", cors_origins: ['https://app.example']}\n");
  HttpReply refused = get("/v1/models", {{"origin", "https://app.example"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(refused.header("vary"), "Origin");
  EXPECT_FALSE(refused.header("access-control-allow-methods"));

  for (std::string other : {"https://App.example", "https://app.example/"}) {
    SCOPED_TRACE(other);
    HttpReply r = get("/health", {{"origin", other}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("access-control-allow-origin"));
    EXPECT_FALSE(r.header("vary"));
  }
  // Without an allowed origin an OPTIONS request reaches the route table.
  HttpTestClient c(port());
  EXPECT_EQ(c.request("OPTIONS", "/health", {{"origin", "https://evil.example"}}).status, 405);
}

TEST_F(ServerTest, WildcardEntryEchoesTheOrigin) {
  start("server: {cors_origins: ['*']}\n");
  HttpReply r = get("/health", {{"origin", "http://localhost:3000"}});
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(r.header("vary"), "Origin");
  // A byte outside visible ASCII makes it no origin at all.
  HttpReply odd = get("/health", {{"origin", "http://caf\xc3\xa9.example"}});
  EXPECT_EQ(odd.status, 200);
  EXPECT_FALSE(odd.header("access-control-allow-origin"));
}

// ---- event streams ----

TEST_F(ServerTest, EventStreamPiecesArriveInOrderAndTheConnectionStaysUsable) {
  script_->pieces = {"data: 1\n\n", "", "data: 2\n\n", "data: [DONE]\n\n"};
  start("");
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/routes"));
  HttpReply head = c.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  std::vector<std::string> got;
  while (auto chunk = c.read_chunk()) got.push_back(*chunk);
  EXPECT_EQ(got, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}));
  EXPECT_EQ(c.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, SilentStreamSendsKeepAliveCommentsAndOutlivesTheTimeOut) {
  script_->pieces = {"data: 1\n\n"};
  script_->then = Script::Then::AwaitGo;
  script_->after = {"data: 2\n\n"};
  HttpServerOptions options;
  options.limits.event_keepalive = 20ms;
  start("server: {request_timeout_ms: 30}\n", options);
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/routes"));
  EXPECT_EQ(c.read_head().status, 200);
  EXPECT_EQ(c.read_chunk(), "data: 1\n\n");
  EXPECT_EQ(c.read_chunk(), ":\n\n");
  EXPECT_EQ(c.read_chunk(), ":\n\n");
  script_->go = true;
  std::optional<std::string> chunk;
  while ((chunk = c.read_chunk()) == ":\n\n") {
  }
  EXPECT_EQ(chunk, "data: 2\n\n");
  EXPECT_EQ(c.read_chunk(), std::nullopt);
  EXPECT_FALSE(script_->cancelled);
}

TEST_F(ServerTest, ClientLeavingMidStreamCancelsTheProducer) {
  script_->pieces = {"data: 1\n\n"};
  script_->then = Script::Then::Hang;
  start("");
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/routes"));
  EXPECT_EQ(c.read_head().status, 200);
  EXPECT_EQ(c.read_chunk(), "data: 1\n\n");
  c.close();
  ASSERT_TRUE(eventually([&] { return script_->ended.load(); }));
  EXPECT_TRUE(script_->cancelled);
}

// ---- graceful stop ----

TEST_F(ServerTest, StopClosesIdleConnectionsAndWaitsForRequestsInFlight) {
  start("");
  HttpTestClient idle(port());
  EXPECT_EQ(idle.request("GET", "/health").status, 200);
  HttpTestClient busy(port());
  busy.send(test::request_text("GET", "/v1/traces"));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));

  auto stopped = stop_async();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_THROW(HttpTestClient late(port()), std::exception);
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);

  gate_->open = true;
  HttpReply r = busy.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_EQ(gate_->cancelled, 0);
}

TEST_F(ServerTest, CancelledStopClosesEveryConnectionAtOnce) {
  start("");
  HttpTestClient busy(port());
  busy.send(test::request_text("GET", "/v1/traces"));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));

  stopped_ = true;
  auto deadline = [](HttpServer& server) -> asio::awaitable<bool> {
    auto outcome = co_await race(server.stop(), nap(20ms));
    co_return outcome.index() == 0;
  };
  auto stopped_in_time = asio::co_spawn(ioc_, deadline(*server_), asio::use_future);
  ASSERT_EQ(stopped_in_time.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped_in_time.get());
  EXPECT_TRUE(busy.closed_by_server());
  gate_->open = true;
}

TEST_F(ServerTest, StopLetsEventStreamsRunToTheirEnd) {
  script_->pieces = {"data: 1\n\n"};
  script_->then = Script::Then::AwaitGo;
  script_->after = {"data: 2\n\n"};
  start("");
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/routes"));
  EXPECT_EQ(c.read_head().status, 200);
  EXPECT_EQ(c.read_chunk(), "data: 1\n\n");

  auto stopped = stop_async();
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  script_->go = true;
  EXPECT_EQ(c.read_chunk(), "data: 2\n\n");
  EXPECT_EQ(c.read_chunk(), std::nullopt);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(script_->cancelled);
}

// ---- clients that misbehave ----

// Connection time-outs for tests on driven time: long enough in real time
// for a client on a loaded machine to say what it says, and passed in a
// moment once the test moves the time on.
HttpServerOptions short_limits() {
  HttpServerOptions options;
  options.limits.header_timeout = 20s;
  options.limits.keepalive_timeout = 20s;
  options.limits.body_timeout = 20s;
  options.limits.send_timeout = 30s;
  return options;
}

TEST_F(ServerTest, SilentHalfSentAndIdleConnectionsAreClosedByTheirTimeOuts) {
  test::DrivenClock clock;
  start("", short_limits());
  HttpTestClient silent(port());
  HttpTestClient half(port());
  half.send("GET /health HTTP/1.1\r\nHo");
  HttpTestClient idle(port());
  EXPECT_EQ(idle.request("GET", "/health").status, 200);
  auto ticks = clock.ticking(1s);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(ServerTest, BodyThatStopsComingIsAnswered408AndFreesThePermit) {
  test::DrivenClock clock;
  start("server: {max_in_flight: 1}\n", short_limits());
  HttpTestClient c(port());
  c.send(
      "POST /v1/routes/import HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "content-length: 100\r\n\r\n{");
  auto ticks = clock.ticking(1s);
  HttpReply r = c.read_reply();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body,
            R"({"error":{"message":"Failed to buffer the request body: no body data received for 20000 ms","type":"invalid_request_error","param":null,"code":408}})");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerTest, DeclaredLengthOverTheLimitIsAnswered413WithoutWaitingForTheBody) {
  start("server: {max_body_mb: 1, request_timeout_ms: 60000}\nrouting: {learned_routes: {max_routes: 1}}\n");
  HttpTestClient c(port());
  c.send(
      "POST /v1/routes/import HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "content-length: 10485760\r\n\r\n{");
  EXPECT_EQ(c.read_reply().status, 413);
}

TEST_F(ServerTest, ClientLeavingBeforeTheAnswerCancelsTheHandlerAndFreesThePermit) {
  start("server: {max_in_flight: 1}\n");
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/traces"));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));
  c.close();
  ASSERT_TRUE(eventually([&] { return gate_->cancelled == 1; }));
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerTest, RequestTargetInAbsoluteFormIsRoutedOnItsPath) {
  start("");
  HttpTestClient c(port());
  const std::string authority = "127.0.0.1:" + std::to_string(port());
  c.send("GET http://" + authority + "/health HTTP/1.1\r\nhost: " + authority + "\r\n\r\n");
  HttpReply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  c.send("GET HTTP://" + authority + "/v1/models?x=1 HTTP/1.1\r\nhost: " + authority + "\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(ServerTest, PipelinedRequestArrivingWhileTheHandlerRunsIsServedNext) {
  start("");
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/traces"));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));
  c.send(test::request_text("GET", "/health"));
  std::this_thread::sleep_for(50ms);
  gate_->open = true;
  EXPECT_EQ(c.read_reply().status, 200);
  HttpReply second = c.read_reply();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"status":"ok"})");
  EXPECT_EQ(gate_->cancelled, 0);
}

// The watch of the client during the handler hands over to the watch during
// the event stream; a request pipelined behind the stream, sent with it or
// while it runs, is kept through both and served after the stream.
TEST_F(ServerTest, PipelinedRequestBehindAnEventStreamIsServedAfterIt) {
  script_->pieces = {"data: 1\n\n"};
  script_->then = Script::Then::AwaitGo;
  script_->after = {"data: 2\n\n"};
  start("");
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "sent with the stream's request" : "sent while the stream runs");
    script_->go = false;
    HttpTestClient c(port());
    if (together) {
      c.send(test::request_text("GET", "/v1/routes") + test::request_text("GET", "/health"));
    } else {
      c.send(test::request_text("GET", "/v1/routes"));
    }
    EXPECT_EQ(c.read_head().status, 200);
    EXPECT_EQ(c.read_chunk(), "data: 1\n\n");
    if (!together) c.send(test::request_text("GET", "/health"));
    std::this_thread::sleep_for(30ms);
    script_->go = true;
    EXPECT_EQ(c.read_chunk(), "data: 2\n\n");
    EXPECT_EQ(c.read_chunk(), std::nullopt);
    HttpReply next = c.read_reply();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"({"status":"ok"})");
    EXPECT_FALSE(script_->cancelled);
  }
}

// A pipelined request that the server's watch of the client reads while the
// first answer is still being made is served next, however close behind the
// first it comes (the watch's read may still be on its way to the buffer
// when the first answer has gone out).
TEST_F(ServerTest, PipelinedRequestsMomentsApartAreBothServed) {
  start("");
  std::minstd_rand random(7);
  for (int trial = 0; trial < 400; ++trial) {
    HttpTestClient c(port());
    c.send(test::request_text("GET", "/health"));
    const auto gap = std::chrono::nanoseconds(random() % 40000);
    for (const auto until = std::chrono::steady_clock::now() + gap; std::chrono::steady_clock::now() < until;) {
    }
    c.send(test::request_text("GET", "/health"));
    ASSERT_EQ(c.read_reply().status, 200) << "trial " << trial;
    ASSERT_EQ(c.read_reply().status, 200) << "trial " << trial << ", gap " << gap.count() << " ns";
  }
}

TEST_F(ServerTest, StreamToAClientThatStopsReadingIsResetAfterTheSendTimeOut) {
  // Far more than the socket buffers hold.
  script_->pieces.assign(64, "data: " + std::string(1 << 20, 'x') + "\n\n");
  script_->then = Script::Then::Hang;
  test::DrivenClock clock;
  start("", short_limits());
  HttpTestClient c(port());
  c.send(test::request_text("GET", "/v1/routes"));
  EXPECT_EQ(c.read_head().status, 200);
  auto ticks = clock.ticking(1s);
  ASSERT_TRUE(eventually([&] { return script_->ended.load(); }));
  EXPECT_TRUE(script_->cancelled);
}

TEST_F(ServerTest, AtTheConnectionCapTheOldestIdleConnectionMakesRoom) {
  HttpServerOptions options;
  options.limits.max_connections = 2;
  start("", options);
  // Silent since it connected: the oldest connection without a request.
  HttpTestClient silent(port());
  std::this_thread::sleep_for(20ms);
  // Idle between requests, and newer.
  HttpTestClient kept(port());
  EXPECT_EQ(kept.request("GET", "/health").status, 200);
  HttpTestClient third(port());
  third.send(test::request_text("GET", "/v1/traces"));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));
  EXPECT_TRUE(silent.closed_by_server());
  gate_->open = true;
  EXPECT_EQ(third.read_reply().status, 200);
  EXPECT_EQ(kept.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, AtTheConnectionCapWithEveryConnectionInARequestTheNextClientWaits) {
  HttpServerOptions options;
  options.limits.max_connections = 2;
  start("", options);
  // Half a header counts as a request on its way, as does one being served.
  auto partial = std::make_unique<HttpTestClient>(port());
  partial->send("GET /health HTTP/1.1\r\n");
  HttpTestClient busy(port());
  busy.send(test::request_text("GET", "/v1/traces"));
  ASSERT_TRUE(eventually([&] { return gate_->entered == 1; }));
  HttpTestClient third(port());
  third.send(test::request_text("GET", "/v1/traces"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate_->entered, 1);
  partial.reset();
  ASSERT_TRUE(eventually([&] { return gate_->entered == 2; }));
  gate_->open = true;
  EXPECT_EQ(busy.read_reply().status, 200);
  EXPECT_EQ(third.read_reply().status, 200);
}

// Every connection is in a request when a new client comes, so the listener
// waits at the cap with nothing to reclaim. Once the answers are out the
// connections are idle, with a keep-alive time-out far beyond the client's
// wait: the newcomer is served (one of them having made room) only if a
// connection turning idle wakes the listener, whichever framing the busy
// connections and the newcomer speak.
TEST_F(ServerTest, AtTheConnectionCapAConnectionTurningIdleLetsTheWaitingClientIn) {
  for (const bool busy_over_h2 : {false, true}) {
    SCOPED_TRACE(busy_over_h2 ? "busy connections over HTTP/2, newcomer over HTTP/1.1"
                              : "busy connections over HTTP/1.1, newcomer over HTTP/2");
    gate_ = std::make_shared<Gate>();
    HttpServerOptions options;
    options.limits.max_connections = 2;
    options.limits.keepalive_timeout = 60s;
    options.limits.http2_idle_timeout = 60s;
    start("", options);
    std::vector<std::unique_ptr<HttpTestClient>> h1;
    std::vector<std::pair<std::unique_ptr<test::H2TestClient>, int32_t>> h2;
    for (int i = 0; i < 2; ++i) {
      if (busy_over_h2) {
        auto c = std::make_unique<test::H2TestClient>(port());
        const int32_t id = c->submit("GET", "/v1/traces");
        const int want = i + 1;
        ASSERT_TRUE(c->pump_until([&] { return gate_->entered == want; }));
        h2.emplace_back(std::move(c), id);
      } else {
        h1.push_back(std::make_unique<HttpTestClient>(port()));
        h1.back()->send(test::request_text("GET", "/v1/traces"));
      }
    }
    ASSERT_TRUE(eventually([&] { return gate_->entered == 2; }));
    // The newcomer waits in the backlog until the listener has looked for a
    // connection to reclaim and found none.
    std::optional<HttpTestClient> plain;
    std::optional<test::H2TestClient> framed;
    if (busy_over_h2) {
      plain.emplace(port());
      plain->send(test::request_text("GET", "/health"));
    } else {
      framed.emplace(port());
    }
    std::this_thread::sleep_for(200ms);
    gate_->open = true;
    for (auto& c : h1) EXPECT_EQ(c->read_reply().status, 200);
    for (auto& [c, id] : h2) EXPECT_EQ(c->reply(id).status, 200);
    if (busy_over_h2) {
      EXPECT_EQ(plain->read_reply().status, 200);
    } else {
      EXPECT_EQ(framed->request("GET", "/health").status, 200);
    }
    h1.clear();
    h2.clear();
    plain.reset();
    framed.reset();
    auto stopped = stop_async();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    server_.reset();
    stopped_ = false;
  }
}

// `capped_server` (tests/support/capped_server_main.cpp) as a child process
// under a lowered descriptor limit; ends it when it goes.
class CappedServer {
 public:
  CappedServer(const char* descriptors, const char* header_timeout_ms) {
    dir_ = test::make_temp_dir();
    const std::string port_file = dir_ + "/port";
    err_file_ = dir_ + "/err";
    const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "capped_server").string();
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[1]);
      int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      execl(program.c_str(), program.c_str(), port_file.c_str(), descriptors, header_timeout_ms,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
    eventually([&] {
      std::ifstream f(port_file);
      int p = 0;
      if (f >> p) port_ = static_cast<uint16_t>(p);
      return port_ != 0;
    });
  }
  ~CappedServer() { end(); }
  CappedServer(const CappedServer&) = delete;
  CappedServer& operator=(const CappedServer&) = delete;

  uint16_t port() const { return port_; }
  // Closing its input ends the child.
  void end() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // What it logged; call end() first.
  std::string log() const {
    std::ifstream f(err_file_);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
  std::string err_file_;
  pid_t pid_ = -1;
  int in_ = -1;
  uint16_t port_ = 0;
};

// Far more silent connections than the descriptor limit lets the server hold,
// with a header time-out far longer than the client waits: /health is
// answered only because silent connections make room at the cap.
TEST(ServerLimits, SilentConnectionsBeyondTheDescriptorLimitLeaveHealthAnswered) {
  CappedServer child("256", "60000");
  const uint16_t port = child.port();
  ASSERT_NE(port, 0);
  std::vector<int> silent;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << i;
  }
  {
    HttpTestClient health(port);
    EXPECT_EQ(health.request("GET", "/health").status, 200);
  }
  for (int fd : silent) ::close(fd);
  child.end();
  const std::string err = child.log();
  EXPECT_EQ(err.find("Too many open files"), std::string::npos) << err;
}

// HTTP/2 connections that finished their requests hold the whole cap; they
// are idle as keep-alive ones are, so a new client is served long before
// their idle time-out, and the connection that made room heard a GOAWAY.
TEST(ServerLimits, IdleHttp2ConnectionsAtTheCapMakeRoom) {
  // 64 descriptors less the child's reserve of 16: a cap of 48.
  CappedServer child("64", "60000");
  const uint16_t port = child.port();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<test::H2TestClient>> idle;
  for (int i = 0; i < 48; ++i) {
    idle.push_back(std::make_unique<test::H2TestClient>(port));
    ASSERT_EQ(idle.back()->request("GET", "/health").status, 200) << i;
  }
  for (int round = 0; round < 3; ++round) {
    test::H2TestClient fresh(port);
    EXPECT_EQ(fresh.request("GET", "/health").status, 200) << round;
    HttpTestClient plain(port);
    EXPECT_EQ(plain.request("GET", "/health").status, 200) << round;
  }
  // The oldest went first, with a GOAWAY.
  EXPECT_TRUE(idle.front()->closed_by_server());
  EXPECT_TRUE(idle.front()->goaway_received());
  idle.clear();
  child.end();
  const std::string err = child.log();
  EXPECT_EQ(err.find("Too many open files"), std::string::npos) << err;
}

// The connection cap leaves room for the upstream descriptors of each request
// in flight (two sockets when requests may be hedged, two descriptors per
// socket through libcurl), the idle upstream connections (never more than the
// requests in flight hold sockets), libcurl's own descriptors and the files;
// a limit too small for both cuts requests in flight to what is left, one
// connection per request in flight and never more connections than that.
TEST(ServerLimits, DescriptorPlanKeepsRoomForUpstreamsAndFitsRequestsInFlight) {
  constexpr uint64_t kMax = UINT64_MAX;
  const DescriptorNeeds plain{512, 1, 1, 64, 0};
  const DescriptorNeeds hedged{512, 2, 1, 64, 0};
  // Everything through libcurl (a proxy), 18 lanes.
  const DescriptorNeeds curl{512, 1, 2, 64, 36};
  const DescriptorNeeds hedged_curl{512, 2, 2, 64, 36};
  auto with_in_flight = [](DescriptorNeeds n, uint64_t m) {
    n.max_in_flight = m;
    return n;
  };
  struct Case {
    const char* what;
    uint64_t limit;
    DescriptorNeeds needs;
    uint64_t want_in_flight;
    size_t want_connections;
    uint64_t want_idle;
    bool fitted;
  };
  const uint64_t huge_in_flight = (kMax - 64 - 64) / 3;
  const Case cases[] = {
      {"unlimited: nothing derived", 0, plain, 512, 0, 64, false},
      {"room for all", 20000, plain, 512, 20000 - 64 - 512 - 64, 64, false},
      {"still a useful number of connections", 1024, plain, 512, 1024 - 64 - 512 - 64, 64, false},
      {"256, plain http only: shared out", 256, plain, 64, 64, 64, true},
      {"idle bound cut to the requests in flight", 100, plain, 12, 12, 12, true},
      {"less than the files", 50, plain, 1, 1, 1, true},
      {"0 counts as 1", 1024, with_in_flight(plain, 0), 1, 1024 - 64 - 1 - 1, 1, false},
      {"a small max_in_flight is kept, and so are the connections left", 200, with_in_flight(plain, 40), 40, 56, 40,
       true},
      {"hedged", 1024, hedged, 298, 298, 64, true},
      {"libcurl at 1024", 1024, curl, 286, 286, 64, true},
      {"hedged through libcurl, room for all", 20000, hedged_curl, 512, 20000 - 100 - 2048 - 64, 64, false},
      {"hedged through libcurl at 1024", 1024, hedged_curl, 172, 172, 64, true},
      {"no overflow", kMax, DescriptorNeeds{kMax, 2, 1, 64, 0}, huge_in_flight, static_cast<size_t>(huge_in_flight),
       64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DescriptorPlan plan = plan_descriptors(c.limit, c.needs);
    EXPECT_EQ(plan.max_in_flight, c.want_in_flight);
    EXPECT_EQ(plan.max_connections, c.want_connections);
    EXPECT_EQ(plan.idle_upstream_connections, c.want_idle);
    EXPECT_EQ(plan.fitted, c.fitted);
    if (c.limit == 0) continue;
    const uint64_t per_request = c.needs.sockets_per_request * c.needs.descriptors_per_socket;
    EXPECT_EQ(plan.kept_for_upstreams_and_files,
              plan.max_in_flight * per_request + plan.idle_upstream_connections + c.needs.upstream_fixed +
                  kDescriptorsForFiles);
    if (c.limit > kDescriptorsForFiles + c.needs.upstream_fixed + per_request + c.needs.sockets_per_request) {
      EXPECT_LE(plan.max_connections, c.limit - plan.kept_for_upstreams_and_files);
    }
    // Requests in flight cut: no connection is let in that max_in_flight
    // would refuse.
    if (plan.max_in_flight < std::max<uint64_t>(c.needs.max_in_flight, 1)) {
      EXPECT_EQ(plan.max_connections, plan.max_in_flight);
    }
  }
}

// Every libcurl lane keeps an equal share of the process's idle connections,
// so that the lanes together never keep more than the bound the descriptor
// plan sets aside, and never less than one each.
TEST(ServerLimits, LibcurlLanesShareTheIdleBound) {
  struct Case {
    size_t lanes;
    size_t share;
  };
  for (const Case& c : {Case{0, kIdleCurlBound}, Case{1, kIdleCurlBound}, Case{2, kIdleCurlBound / 2},
                        Case{9, kIdleCurlBound / 9}, Case{kIdleCurlBound, 1}, Case{kIdleCurlBound + 1, 1},
                        Case{10 * kIdleCurlBound, 1}}) {
    EXPECT_EQ(curl_lane_share(c.lanes), c.share) << c.lanes;
    EXPECT_LE(curl_lane_share(c.lanes) * std::max<size_t>(c.lanes, 1), std::max(kIdleCurlBound, c.lanes)) << c.lanes;
  }
}

}  // namespace
}  // namespace zelph
