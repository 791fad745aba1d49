// Shared pieces of the route-execution tests: running a coroutine on a test
// io_context, a configuration with one model per tier, and a fixture that
// builds a Router over a scripted provider.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "router/router.hpp"
#include "store/store_reader.hpp"
#include "support/driven_clock.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"
#include "support/scripted_provider.hpp"

namespace zelph::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Three models, one per tier; only fast-1 has prices.
constexpr const char* kModels =
    "providers:\n  p: {kind: openai}\n"
    "models:\n"
    "  - {name: fast-1, provider: p, model: m-fast, tier: fast, context_window: 8000, cost: {input: 1.0, output: 2.0}}\n"
    "  - {name: bal-1, provider: p, model: m-bal, tier: balanced, context_window: 8000}\n"
    "  - {name: big-1, provider: p, model: m-big, tier: reasoning, context_window: 8000}\n";
// Questions without retrieved context are not escalated and nothing asks to
// clarify, so candidates come in tier order: fast-1, bal-1, big-1.
constexpr const char* kRouting = "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n";
constexpr const char* kQuestion = "Which river flows through Paris in 2024?";
// Learned routes on, learning from the first observation.
constexpr const char* kLearnOn = "  learned_routes: {enabled: true, min_observations: 1}\n";

class RouteFixture : public ::testing::Test {
 protected:
  // `extra` holds whole sections; `routing` lines go under "routing:".
  std::shared_ptr<Router> make(const std::string& routing = "", const std::string& extra = "") {
    std::string base = kRouting;
    if (routing.find("weak_retrieval") != std::string::npos) {
      base = "routing:\n  confidence: {on_ambiguous: ignore}\n";
    }
    if (routing.find("  confidence:") != std::string::npos) {
      base = "routing:\n  weak_retrieval: {action: ignore}\n";
    }
    std::string text = std::string(kModels) + base + routing + extra;
    auto c = parse_config(text);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  static RouteRequest ask(const std::string& question = kQuestion) {
    RouteRequest r;
    r.messages.push_back(ChatMessage::user(question));
    r.intent = Intent::Lookup;
    return r;
  }

  // A "store" section over a fresh temporary database.
  std::string store_section() {
    if (dir_.empty()) dir_ = make_temp_dir();
    return "store: {path: '" + dir_ + "/traces.db'}\n";
  }
  // Every row written so far, after the writer has committed them.
  std::vector<TraceRow> rows(Router& router) {
    router.trace_store->flush();
    auto conn = open_store_readonly(dir_ + "/traces.db");
    EXPECT_TRUE(conn.ok());
    auto r = query_traces(*conn, 0, -1);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::vector<TraceRow>{};
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs `aw` on `ioc` with the process's time driven: the scripted
  // provider's delays and the route's time-outs pass in no real time. Only
  // for tests whose io_context waits on nothing but timers.
  template <typename T>
  T run_driven(asio::awaitable<T> aw) {
    if (!driven_) driven_.emplace();
    return driven_->run(ioc, std::move(aw));
  }

  std::optional<DrivenClock> driven_;
  asio::io_context ioc;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::string dir_;
};

}  // namespace zelph::test
