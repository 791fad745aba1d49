// The serve command in process: it listens, answers, drains on the shutdown
// signal and says goodbye; bind failures are the command's error.
#include <gtest/gtest.h>

#include <netdb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

#include "commands/serve_command.hpp"
#include "config/config.hpp"
#include "providers/http_client.hpp"
#include "router/router.hpp"
#include "support/fake_router.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_config("");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // A fresh Router over the test's one model and `extra`.
  void use_config(const std::string& extra) {
    auto c = parse_config("providers:\n  p: {kind: openai}\nmodels:\n"
                          "  - {name: m, provider: p, model: m1, tier: fast, context_window: 8000}\n" +
                          extra);
    ASSERT_TRUE(c.ok()) << c.error().chain_text();
    router_ = Router::offline(std::move(c).value(), ioc_.get_executor()).value();
  }
  void TearDown() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs the command until `stop_` is set; `port_` is the bound port.
  std::future<std::optional<Result<void>>> serve(std::string host, uint16_t port) {
    ServeHooks hooks;
    hooks.shutdown_signal = [this]() -> asio::awaitable<void> {
      Timer t(co_await asio::this_coro::executor);
      while (!stop_) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    hooks.on_listening = [this](uint16_t p) { port_ = p; };
    auto run = [](std::shared_ptr<Router> r, cli::Serve a, ServeHooks h) -> asio::awaitable<std::optional<Result<void>>> {
      co_return co_await run_serve(std::move(r), std::move(a), std::move(h));
    };
    // On a strand of its own, as the process entry runs a command.
    return asio::co_spawn(asio::make_strand(ioc_), run(router_, cli::Serve{std::move(host), port}, std::move(hooks)),
                          asio::use_future);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Router> router_;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> port_{0};
};

TEST_F(ServeTest, ListensAnswersAndSaysGoodbye) {
  log::ScopedCapture cap("info");
  auto done = serve("127.0.0.1", 0);
  for (int i = 0; i < 500 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port_, 0);
  test::HttpTestClient client(port_);
  EXPECT_EQ(client.request("GET", "/nope").status, 404u);
  stop_ = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && result->ok());
  ASSERT_EQ(cap.sink().find("zelphgw listening on http://127.0.0.1:0").size(), 1u);
  EXPECT_EQ(cap.sink().find("learned routes persisted; bye").size(), 1u);
}

TEST_F(ServeTest, BindFailuresAreTheCommandsError) {
  asio::io_context other;
  asio::ip::tcp::acceptor taken(other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  log::ScopedCapture cap("info");
  auto done = serve("127.0.0.1", taken.local_endpoint().port());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(cap.sink().find("learned routes persisted; bye").empty());
  for (const auto& r : cap.sink().records()) EXPECT_FALSE(r.message.starts_with("zelphgw listening")) << r.message;
}

// Learning that a request left running when it was answered ends before
// the final persist, and so is in the snapshot written at shutdown.
TEST_F(ServeTest, TheFinalPersistWaitsForBackgroundWorkOfRequests) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/routes.json";
  use_config("routing: {learned_routes: {persist_path: '" + file + "'}}\n");
  auto done = serve("127.0.0.1", 0);
  for (int i = 0; i < 500 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port_, 0);
  std::thread learner([token = router_->background_tasks.start(), router = router_]() mutable {
    std::this_thread::sleep_for(200ms);
    auto routes = RouteSnapshot::deserialize(
        R"({"routes":[{"shape":"late","slot_types":[],"tool":"t","args_template":"{}",)"
        R"("needs_analysis":false,"observations":1,"hits":0}]})");
    ASSERT_TRUE(routes.ok());
    router->route_memory.merge_routes(std::move(routes).value());
    token = TaskTracker::Token();
  });
  stop_ = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  learner.join();
  auto result = done.get();
  ASSERT_TRUE(result && result->ok());
  auto saved = read_file_bytes(file);
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->find(R"("shape":"late")"), std::string::npos) << *saved;
  std::filesystem::remove_all(dir);
}

// An address in brackets is no address literal: it goes to the system
// resolver, whose own words are the command's error.
TEST_F(ServeTest, AHostThatDoesNotResolveFailsInTheResolversWords) {
  auto done = serve("[::1]", 0);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && !result->ok());
  const std::string message = result->error().message();
  // Which of the two depends on whether a name server answers.
  EXPECT_TRUE(message == ::gai_strerror(EAI_NONAME) || message == ::gai_strerror(EAI_AGAIN)) << message;
  EXPECT_TRUE(result->error().causes().empty());
}

TEST(ServeStop, AStreamThatNeverEndsIsResetOnceTheGraceHasPassed) {
  test::FakeUpstream fake;
  test::CannedResponse hanging = test::CannedResponse::sse(
      {R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"The"},"finish_reason":null}]})"});
  hanging.end = test::CannedResponse::End::Hang;
  fake.push(hanging);
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  struct Join {
    decltype(work)& w;
    std::vector<std::thread>& t;
    ~Join() {
      w.reset();
      for (auto& th : t) th.join();
    }
  } join{work, threads};

  auto router = test::router_over_fake(
      fake,
      "providers:\n  p: {kind: openai}\n"
      "models:\n  - {name: m, provider: p, model: m1, tier: fast, context_window: 8000}\n"
      "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n",
      ioc.get_executor());
  ASSERT_TRUE(router.ok()) << router.error().chain_text();

  std::atomic<bool> stop{false};
  std::atomic<uint16_t> port{0};
  ServeHooks hooks;
  hooks.shutdown_signal = [&stop]() -> asio::awaitable<void> {
    Timer t(co_await asio::this_coro::executor);
    while (!stop) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  hooks.on_listening = [&port](uint16_t p) { port = p; };
  hooks.shutdown_grace = 200ms;
  // The arguments are the coroutine's parameters: g++ 12 mishandles
  // temporaries written inside a co_await.
  auto run = [](std::shared_ptr<Router> r, cli::Serve a, ServeHooks h) -> asio::awaitable<std::optional<Result<void>>> {
    co_return co_await run_serve(std::move(r), std::move(a), std::move(h));
  };
  auto done = asio::co_spawn(ioc, run(std::move(router).value(), cli::Serve{"127.0.0.1", 0}, std::move(hooks)),
                             asio::use_future);
  for (int i = 0; i < 500 && port == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port, 0);

  test::HttpTestClient client(port);
  client.send(test::request_text("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                                 R"({"messages":[{"role":"user","content":"Which river flows through Paris?"}],)"
                                 R"("stream":true})"));
  ASSERT_EQ(client.read_head().status, 200u);
  // The role chunk, then the upstream's one piece.
  ASSERT_TRUE(client.read_chunk());
  auto piece = client.read_chunk();
  ASSERT_TRUE(piece);
  EXPECT_NE(piece->find(R"("content":"The")"), std::string::npos) << *piece;
  stop = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && result->ok());
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return fake.connections_closed() >= 1; }, 5s));
}

// The descriptors serving needs beside its connections follow the upstreams
// the configuration reaches: libcurl's idle connections and its lanes' own
// descriptors are set aside only when some upstream goes through libcurl.
TEST(ServeDescriptorNeeds, CountEachEngineOnlyWhenAnUpstreamGoesThroughIt) {
  // The proxy variables send everything through libcurl: none may leak in
  // from the environment, and the one case that sets one puts them back.
  const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : kProxyVars) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    unsetenv(name);
  }
  struct Case {
    const char* what;
    std::string yaml;
    const char* proxy;  // http_proxy's value, if set
    size_t lanes;
    DescriptorNeeds want;
  };
  const std::string plain = "providers:\n  p: {kind: openai, base_url: 'http://127.0.0.1:9/v1'}\n";
  const std::string model = "models:\n  - {name: m, provider: p, model: m1, tier: fast, context_window: 8000}\n";
  const Case cases[] = {
      {"plain http only", plain + model, nullptr, 18, {512, 1, 1, kIdleUpstreamBound, 0}},
      {"plain http, hedged", plain + model + "routing: {hedge: {after_ms: 100}}\n", nullptr, 18,
       {512, 2, 1, kIdleUpstreamBound, 0}},
      {"plain http behind a proxy", plain + model, "http://127.0.0.1:9", 18,
       {512, 1, 2, kIdleCurlBound, 18 * kCurlLaneDescriptors}},
      {"credentials in the URL", "providers:\n  p: {kind: openai, base_url: 'http://u:k@127.0.0.1:9/v1'}\n" + model,
       nullptr, 18, {512, 1, 2, kIdleCurlBound, 18 * kCurlLaneDescriptors}},
      {"https, the public default", "providers:\n  p: {kind: openai}\n" + model, nullptr, 18,
       {512, 1, 2, kIdleCurlBound, 18 * kCurlLaneDescriptors}},
      {"https, more lanes than the idle bound", "providers:\n  p: {kind: openai}\n" + model, nullptr, 100,
       {512, 1, 2, 100, 100 * kCurlLaneDescriptors}},
      {"both engines", plain + "  q: {kind: anthropic}\n" + model, nullptr, 18,
       {512, 1, 2, kIdleUpstreamBound + kIdleCurlBound, 18 * kCurlLaneDescriptors}},
      {"plain providers, an https plan executor",
       plain + model + "planner: {enabled: true, model: m, executor: {url: 'https://exec.example/run'}}\n", nullptr,
       18, {512, 1, 2, kIdleUpstreamBound + kIdleCurlBound, 18 * kCurlLaneDescriptors}},
      {"plain providers, an https decision engine",
       plain + model + "decisions: {engine: external, url: 'https://dec.example/decide'}\n", nullptr, 18,
       {512, 1, 2, kIdleUpstreamBound + kIdleCurlBound, 18 * kCurlLaneDescriptors}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = parse_config(c.yaml);
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    if (c.proxy) setenv("http_proxy", c.proxy, 1);
    const DescriptorNeeds got = descriptor_needs(*config, c.lanes);
    unsetenv("http_proxy");
    EXPECT_EQ(got.max_in_flight, c.want.max_in_flight);
    EXPECT_EQ(got.sockets_per_request, c.want.sockets_per_request);
    EXPECT_EQ(got.descriptors_per_socket, c.want.descriptors_per_socket);
    EXPECT_EQ(got.idle_upstream_bound, c.want.idle_upstream_bound);
    EXPECT_EQ(got.upstream_fixed, c.want.upstream_fixed);
  }
  // Under 256 descriptors a plain-http-only gateway keeps 64 requests in
  // flight and 64 connections, as many as it lets in.
  auto config = parse_config(plain + model);
  ASSERT_TRUE(config.ok());
  const DescriptorPlan plan = plan_descriptors(256, descriptor_needs(*config, 18));
  EXPECT_TRUE(plan.fitted);
  EXPECT_EQ(plan.max_in_flight, 64u);
  EXPECT_EQ(plan.max_connections, 64u);
  EXPECT_EQ(plan.idle_upstream_connections, 64u);
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

TEST(ServePersistPeriod, HasAFloorOfFiveSeconds) {
  EXPECT_EQ(persist_period(0), 5s);
  EXPECT_EQ(persist_period(1), 5s);
  EXPECT_EQ(persist_period(5), 5s);
  EXPECT_EQ(persist_period(6), 6s);
  EXPECT_EQ(persist_period(60), 60s);
  // Periods past the clock's range mean "not in this process's lifetime",
  // and a timer set to one does not fire at once.
  EXPECT_EQ(persist_period(10'000'000'000), std::chrono::nanoseconds::max());
  EXPECT_EQ(persist_period(UINT64_MAX), std::chrono::nanoseconds::max());
  asio::io_context ioc;
  Timer timer(ioc);
  timer.expires_after(persist_period(10'000'000'000));
  bool fired = false;
  timer.async_wait([&](boost::system::error_code ec) { fired = !ec; });
  ioc.run_for(50ms);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace zelph
