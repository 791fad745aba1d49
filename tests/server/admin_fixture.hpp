// The administration endpoints' loopback fixture: the real application
// with gateway_routes over a Router whose one provider is a fake upstream,
// served on two io_context threads, and a client connected to it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "providers/clients.hpp"
#include "router/router.hpp"
#include "server/listener.hpp"
#include "server/routes.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "util/clock.hpp"

namespace zelph::test {

namespace asio = boost::asio;
namespace json = boost::json;

// Helpers read JSON replies and build expected error text, while the fixture assembles a gateway
// for each test. A test sets the optional config members, calls start once, sends requests through
// get or post, and leaves the shutdown to TearDown. start writes YAML, parses it, then builds
// router, server, threads and client in that order, each from the one before. The one io_context
// carries the provider, the router and the server.
inline const test::Headers kJson = {{"content-type", "application/json"}};

// Keys come out in document order, so a test can check the order as well as the set. A value that
// is not an object throws.
inline std::vector<std::string> json_keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The message of a JSON error body.
inline std::string error_message(const HttpReply& r) {
  return std::string(json::parse(r.body).at("error").at("message").as_string());
}

// The text is compared byte for byte, so the order of insertion here matters: message, type,
// param, code. The default nullptr is written as a JSON null, not left out.
inline std::string error_body(unsigned code, std::string_view type, std::string_view message,
                              json::value param = nullptr) {
  json::object e;
  e["message"] = message;
  e["type"] = type;
  e["param"] = std::move(param);
  e["code"] = code;
  json::object o;
  o["error"] = std::move(e);
  return json::serialize(o);
}

// Set routing_lines_ and key_env_ before start, which reads them once. A failed ASSERT in start
// returns early with later members still null or empty, a state TearDown accepts.
class AdminEndpointsTest : public ::testing::Test {
 protected:
  // `extra` adds whole sections; `models` replaces the model list;
  // `routing_lines_` is added under "routing:".
  void start(const std::string& extra = "", const Clock* clock = nullptr, PromptSet prompts = {},
             const std::string& models = "  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n") {
    ProviderConfig pc;
    pc.kind = ProviderKind::OpenAi;
    pc.base_url = fake_.base_url() + "/v1";
    if (!key_env_.empty()) pc.api_key_env = key_env_;
    auto openai = make_openai_provider(pc, false, ioc_.get_executor());
    ASSERT_TRUE(openai.ok());
    // The pieces are joined as plain YAML text, so models and routing_lines_ must end with a
    // newline, and routing_lines_ needs two spaces of indent to sit under routing.
    auto c = parse_config("providers:\n  p: {kind: openai}\nmodels:\n" + models +
                          "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n" +
                          routing_lines_ + extra);
    ASSERT_TRUE(c.ok()) << c.error().chain_text();
    RouterOptions options;
    options.clock = clock;
    // The map key "p" matches the provider name in the YAML above.
    auto router = Router::create(std::move(c).value(), std::move(prompts), ProviderMap{{"p", *openai}},
                                 ioc_.get_executor(), options);
    ASSERT_TRUE(router.ok());
    router_ = std::move(router).value();
    // Port 0 lets the system choose a free port; the client asks the server for it below.
    auto server =
        HttpServer::start(ioc_.get_executor(), "127.0.0.1", 0, build_http_app(router_, gateway_routes(router_)));
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    client_ = std::make_unique<test::HttpTestClient>(server_->port());
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    client_.reset();
    if (server_) {
      // stop runs as a coroutine on the two threads, so they must still be running here; the test
      // thread waits at most 20 seconds.
      auto f = asio::co_spawn(ioc_, server_->stop(), asio::use_future);
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    }
    // Until this guard goes, run() does not return for lack of work and the joins below would
    // block.
    work_.reset();
    for (auto& t : threads_) t.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string temp_path(const std::string& name) {
    // The directory is made on the first call and shared by later ones; the file itself is not
    // created.
    if (dir_.empty()) dir_ = test::make_temp_dir();
    return dir_ + "/" + name;
  }

  test::HttpReply get(const std::string& target) { return client_->request("GET", target); }
  test::HttpReply post(const std::string& target, const std::string& body, const test::Headers& headers = kJson) {
    return client_->request("POST", target, headers, body);
  }
  // The JSON body of a 200 answer.
  json::value ok_json(const test::HttpReply& r) {
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    return json::parse(r.body);
  }

  test::FakeUpstream fake_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<test::HttpTestClient> client_;
  std::string dir_;
  std::string routing_lines_;
  std::string key_env_;  // the provider's key variable; none when empty
};

}  // namespace zelph::test
