// The serve command in process: it listens, answers, drains on the shutdown
// signal and says goodbye; bind failures are the command's error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "commands/serve_command.hpp"
#include "config/config.hpp"
#include "providers/http_client.hpp"
#include "router/router.hpp"
#include "support/driven_clock.hpp"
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

// Whether the server in this process has taken in and handled what its
// clients sent to `port`: no connection there has bytes waiting to be read
// (/proc/net/tcp), and every other thread of the process sleeps.
bool server_took_everything(uint16_t port) {
  if (!test::other_threads_asleep()) return false;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t port_at = local.find(':');
    const size_t rx_at = queues.find(':');
    if (state != "01" || port_at == std::string::npos || rx_at == std::string::npos) continue;  // not established
    if (std::stoul(local.substr(port_at + 1), nullptr, 16) != port) continue;
    if (std::stoul(queues.substr(rx_at + 1), nullptr, 16) != 0) return false;
  }
  return true;
}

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
    hooks.final_persist_lock_wait = final_lock_wait_;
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
  std::chrono::milliseconds final_lock_wait_{5'000};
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
  ASSERT_EQ(cap.sink().find("zelphgw listening on http://127.0.0.1:" + std::to_string(port_)).size(), 1u);
  EXPECT_EQ(cap.sink().find("learned routes persisted; bye").size(), 1u);
}

TEST_F(ServeTest, BindFailuresAreTheCommandsError) {
  asio::io_context other;
  asio::ip::tcp::acceptor taken(other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  log::ScopedCapture cap("info");
  const uint16_t port = taken.local_endpoint().port();
  auto done = serve("127.0.0.1", port);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().chain_text(),
            "could not listen on http://127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)");
  EXPECT_TRUE(cap.sink().find("learned routes persisted; bye").empty());
  for (const auto& r : cap.sink().records()) EXPECT_FALSE(r.message.starts_with("zelphgw listening")) << r.message;
}

// A stop with a request in flight says what it waits for and how not to;
// the request is still answered.
TEST_F(ServeTest, AStopWithARequestInFlightSaysItDrains) {
  log::ScopedCapture cap("info");
  auto done = serve("127.0.0.1", 0);
  for (int i = 0; i < 500 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port_, 0);
  auto draining = [&] {
    std::vector<std::string> said;
    for (const auto& r : cap.sink().records()) {
      if (r.message.starts_with("stopping: draining")) said.push_back(r.message);
    }
    return said;
  };
  // An idle server stops without the line.
  {
    test::HttpTestClient idle(port_);
    EXPECT_EQ(idle.request("GET", "/nope").status, 404u);
  }
  // Half a body: its request waits in the handler for the rest.
  const std::string body = R"({"messages":[{"role":"user","content":"q"}]})";
  test::HttpTestClient client(port_);
  client.send("POST /v1/route HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
  // The head is read and the handler entered, waiting for the rest.
  for (int i = 0; i < 2000 && !server_took_everything(port_); ++i) std::this_thread::sleep_for(5ms);
  stop_ = true;
  for (int i = 0; i < 1000 && draining().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(draining(),
            std::vector<std::string>{"stopping: draining 1 request in flight (up to 30000 ms); a second Ctrl-C quits at once"});
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  client.send(body.substr(10));
  EXPECT_NE(client.read_reply().status, 0u);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && result->ok());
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

// Another process keeps the routes file's lock: the stop waits for it only
// as long as its bound (far less than the 30 s a persist waits while
// serving), and its error says how many learned routes may be lost.
TEST_F(ServeTest, AStopWaitsForALockHeldElsewhereOnlyAsLongAsItsBound) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/routes.json";
  use_config("routing: {learned_routes: {persist_path: '" + file + "', persist_interval_secs: 3600}}\n");
  final_lock_wait_ = 100ms;
  const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto done = serve("127.0.0.1", 0);
  for (int i = 0; i < 500 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port_, 0);
  auto routes = RouteSnapshot::deserialize(
      R"({"routes":[{"shape":"one","slot_types":[],"tool":"t","args_template":"{}","needs_analysis":false,)"
      R"("observations":1,"hits":0},{"shape":"two","slot_types":[],"tool":"t","args_template":"{}",)"
      R"("needs_analysis":false,"observations":1,"hits":0},{"shape":"three","slot_types":[],"tool":"t",)"
      R"("args_template":"{}","needs_analysis":false,"observations":1,"hits":0}]})");
  ASSERT_TRUE(routes.ok());
  router_->route_memory.merge_routes(std::move(routes).value());
  stop_ = true;
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && !result->ok());
  const std::string said = result->error().chain_text();
  EXPECT_NE(said.find("3 routes learned, imported or given an agreed template since the last persist that succeeded are not stored"), std::string::npos) << said;
  EXPECT_NE(said.find("could not lock " + file + ".lock"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(file));
  ::close(held);
  std::filesystem::remove_all(dir);
}

// Listening beyond loopback with no client keys serves anyone who reaches
// the port on the providers' keys: said at start, once, naming the host.
// Loopback, or client keys, leave nothing to say.
TEST_F(ServeTest, WarnsWhenListeningBeyondLoopbackWithoutClientKeys) {
  const std::string warning =
      "listening beyond loopback on 0.0.0.0 with no client keys (server.api_keys_env): anyone who can reach the port "
      "is served on the providers' keys";
  struct Case {
    std::string host;
    std::string extra;
    size_t warnings;
  };
  const Case cases[] = {
      {"0.0.0.0", "", 1},
      {"0.0.0.0", "server: {api_keys_env: ZELPHGW_SERVE_TEST_KEYS}\n", 0},
      {"127.0.0.1", "", 0},
      {"localhost", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.extra);
    log::ScopedCapture cap("warn");
    use_config(c.extra);
    stop_ = false;
    port_ = 0;
    auto done = serve(c.host, 0);
    for (int i = 0; i < 500 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(port_, 0);
    stop_ = true;
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto result = done.get();
    ASSERT_TRUE(result && result->ok());
    size_t said = 0;
    for (const auto& r : cap.sink().records()) said += r.message.starts_with("listening beyond loopback") ? 1 : 0;
    EXPECT_EQ(said, c.warnings);
    EXPECT_EQ(cap.sink().find(warning).size(), c.warnings);
  }
}

// An address in brackets is no address literal: it goes to the system
// resolver, whose own words are the cause of the command's error, which
// names the address as given.
TEST_F(ServeTest, AHostThatDoesNotResolveFailsInTheResolversWords) {
  auto done = serve("[::1]", 0);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().message(), "could not listen on http://[::1]:0");
  ASSERT_EQ(result->error().causes().size(), 1u);
  const std::string cause = result->error().root_cause();
  // Which of the two depends on whether a name server answers.
  EXPECT_TRUE(cause == ::gai_strerror(EAI_NONAME) || cause == ::gai_strerror(EAI_AGAIN)) << cause;
}

// A --host holding an escape code or of 100 KB is named in the error
// quoted briefly and escaped, never raw or whole.
TEST_F(ServeTest, AHostThatCannotBeShownPlainlyIsQuotedInTheError) {
  const struct {
    std::string host;
    std::string message;
  } cases[] = {
      {"\x1b[31mred", "could not listen on \"http://\\u{1b}[31mred:0\""},
      {std::string(100000, 'h'), "could not listen on \"http://" + std::string(93, 'h') + "\xE2\x80\xA6\" (100009 bytes)"},
  };
  for (const auto& c : cases) {
    auto done = serve(c.host, 0);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto result = done.get();
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().message(), c.message);
    EXPECT_LT(result->error().chain_text().size(), 1000u);
  }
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
  log::ScopedCapture cap("info");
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
  // The stream is in flight after its handler has returned the head.
  EXPECT_EQ(cap.sink()
                .find("stopping: draining 1 request in flight (up to 200 ms); a second Ctrl-C quits at once")
                .size(),
            1u);
  auto result = done.get();
  ASSERT_TRUE(result && result->ok());
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return fake.connections_closed() >= 1; }, 5s));
}

// The real binary asked for port 0 says the port the system gave it, in a
// URL a client can use (an IPv6 address in brackets), and answers there.
TEST(ServeBinary, SaysTheAddressItListensOn) {
  const std::string dir = test::make_temp_dir();
  test::write_file(dir + "/zelphgw.yaml",
                   "providers: {p: {kind: openai}}\n"
                   "models: [{name: m, provider: p, model: x, tier: fast, context_window: 1}]\n");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (!kv.starts_with("ZELPHGW_LOG=") && !kv.starts_with("NO_COLOR=")) env_strings.emplace_back(kv);
  }
  env_strings.push_back("ZELPHGW_LOG=info");
  env_strings.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::pair<std::string, std::string> cases[] = {{"127.0.0.1", "http://127.0.0.1:"}, {"::1", "http://[::1]:"}};
  for (const auto& [host, prefix] : cases) {
    SCOPED_TRACE(host);
    {
      // Where the machine has no IPv6 loopback there is nothing to say.
      asio::io_context probe;
      asio::ip::tcp::acceptor a(probe);
      boost::system::error_code ec;
      a.open(asio::ip::make_address(host).is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
      if (!ec) a.bind(asio::ip::tcp::endpoint(asio::ip::make_address(host), 0), ec);
      if (ec) continue;
    }
    const std::string log_path = dir + "/serve-" + std::to_string(&host - &cases[0].first) + ".log";
    std::vector<std::string> args = {ZELPHGW_BIN, "serve", "--host", host, "--port", "0"};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      if (::chdir(dir.c_str()) != 0) _exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(log_fd);
    // A failed assertion below leaves no gateway running.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaper{pid};
    auto log_text = [&] {
      auto text = read_file_bytes(log_path);
      return text.ok() ? *text : std::string();
    };
    std::string url;
    for (int i = 0; i < 6000 && url.empty(); ++i) {
      const std::string text = log_text();
      const size_t at = text.find("zelphgw listening on ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        const size_t start = at + std::string_view("zelphgw listening on ").size();
        url = text.substr(start, text.find_first_of(" \n", start) - start);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(url.starts_with(prefix)) << url << "\n" << log_text();
    const int port = std::stoi(url.substr(prefix.size()));
    EXPECT_GT(port, 0);
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), static_cast<uint16_t>(port)), ec);
    EXPECT_FALSE(ec) << ec.message();
    socket.close(ec);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log_text();
  }
  std::filesystem::remove_all(dir);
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
