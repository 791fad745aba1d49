// A native tool decision with argument filling, without sockets: a request
// that offers three client tools (one with a pattern, one with an enum, one
// the question cannot fill) answered with the tool call by the tool model.
// Once the tool-choice stage alone, once the whole route (analysis, the
// stages before it, the answer). Runs the io_context on the benchmark's
// thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "chat_body.hpp"
#include "config/config.hpp"
#include "decide/stages.hpp"
#include "execution/route.hpp"
#include "native/training.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "support/scripted_provider.hpp"

namespace {

using namespace zelph;
namespace asio = boost::asio;

// Measures a turn that a small trained model answers with a tool call. tool_router trains that
// model on eight labelled sentences and installs it in a router whose scripted provider has been
// given no replies; tool_request supplies the question and the offered tools. One benchmark awaits
// choose_tool directly, the other the full route_request, each in a coroutine driven by ioc.run().
// Every pass checks that order_status was chosen and aborts otherwise, so a change to the
// sentences, the tools or the question can stop the run.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "decide_bench: %s\n", what.c_str());
  std::abort();
}

// The question holds a value for order_status: ORD-48213 matches the order_id pattern, and
// "express" is one of the shipping values. It names no city for weather and none of refund's
// reasons (damaged, late, other), though both are required there. The tool names must stay equal
// to the labels used in tool_router.
RouteRequest tool_request() {
  RouteRequest r;
  r.messages.push_back(ChatMessage{"system", "You are the support assistant of an online shop.", {}, std::nullopt});
  r.messages.push_back(ChatMessage::user("where is my order ORD-48213, shipped by express"));
  r.tools = {
      ToolSpec{"order_status", "Looks an order up by its id",
               boost::json::parse(R"({"type":"object","properties":{"order_id":{"type":"string",)"
                                  R"("pattern":"ORD-\\d+"},"shipping":{"type":"string","enum":["express","standard"]},)"
                                  R"("verbose":{"type":"boolean","default":false}},"required":["order_id"]})")},
      ToolSpec{"weather", "Weather for a city",
               boost::json::parse(
                   R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")},
      ToolSpec{"refund", "Starts a refund",
               boost::json::parse(R"({"type":"object","properties":{"order_id":{"type":"string"},)"
                                  R"("reason":{"type":"string","enum":["damaged","late","other"]}},)"
                                  R"("required":["order_id","reason"]})")},
  };
  return r;
}

std::shared_ptr<Router> tool_router(asio::io_context& ioc) {
  auto provider = std::make_shared<test::ScriptedProvider>();
  auto config = parse_config(bench::bench_config("decisions: {tools: true}\n"));
  if (!config.ok()) fail(config.error().chain_text());
  auto router = Router::create(std::move(config).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor());
  if (!router.ok()) fail(router.error().chain_text());
  // The sentences carry <code> or <text> where a concrete value would stand; the second one is the
  // benchmark's question with <code> in place of ORD-48213. The NO_TOOL pairs give the model a
  // label for questions that need no tool.
  auto model = train_native_model({{"where is my order <code>", "order_status"},
                                   {"where is my order <code> shipped by express", "order_status"},
                                   {"track order <code> please", "order_status"},
                                   {"refund order <code> it arrived damaged", "refund"},
                                   {"i want my money back for <code>", "refund"},
                                   {"weather in <text> tomorrow", "weather"},
                                   {"tell me a joke", "NO_TOOL"},
                                   {"write a poem about spring", "NO_TOOL"}});
  if (!model) fail("no tool model");
  (*router)->tool_model.replace(std::move(*model));
  return std::move(router).value();
}

void BM_ToolChoiceStage(benchmark::State& state) {
  asio::io_context ioc;
  std::shared_ptr<Router> router = tool_router(ioc);
  const RouteRequest request = tool_request();
  // Analysed once before the loop, so the time covers the tool-choice stage and not the analysis
  // it depends on.
  const RouteExplanation explanation = analyze_request(*router, request);
  // The closure needs a name that lives until run() returns: the coroutine reaches its captures
  // through the closure object, and a temporary would be gone before the first resume.
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await choose_tool(MonoTime::max(), *router, request, explanation);
      if (!r || r->tool_calls.size() != 1 || r->tool_calls[0].name != "order_status") fail("no tool call");
      benchmark::DoNotOptimize(r);
    }
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  ioc.run();
}
BENCHMARK(BM_ToolChoiceStage)->Unit(benchmark::kMicrosecond);

void BM_ToolChoiceRoute(benchmark::State& state) {
  asio::io_context ioc;
  std::shared_ptr<Router> router = tool_router(ioc);
  const RouteRequest request = tool_request();
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // Copying the messages and three tool schemas is not part of the route, so the clock stops
      // for it.
      state.PauseTiming();
      RouteRequest copy = request;
      state.ResumeTiming();
      auto r = co_await route_request(router, std::move(copy));
      // served_by shows which road produced the answer; a successful result alone would not prove
      // that the tool choice gave it.
      if (!r.ok() || r->served_by != "decision-tool:order_status") fail("not served by the tool choice");
      benchmark::DoNotOptimize(r);
    }
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  ioc.run();
}
BENCHMARK(BM_ToolChoiceRoute)->Unit(benchmark::kMicrosecond);

}  // namespace
