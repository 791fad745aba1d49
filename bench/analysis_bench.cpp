// The request analysis every routed turn starts with: analyze_request on the
// typical chat body, already converted into its RouteRequest, against a
// configuration with one model per tier and the example's routing rule.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "api/json_body.hpp"
#include "config/config.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "server/chat_conversion.hpp"
#include "chat_body.hpp"

namespace {

using namespace zelph;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "analysis_bench: %s\n", what.c_str());
  std::abort();
}

constexpr const char* kRule =
    "  rules:\n"
    "    - name: weather\n"
    "      pattern: '(?i)\\bweather\\b.*\\b(?:in|for)\\s+(?P<city>[A-Za-z][A-Za-z .''-]*[A-Za-z])'\n"
    "      respond_with_tool:\n"
    "        name: get_weather\n"
    "        arguments: { city: \"{{city}}\" }\n";

RouteRequest typical_route_request() {
  auto extracted = extract_chat_request(std::string("application/json"), CollectedBody{bench::typical_chat_body()});
  if (!std::holds_alternative<ChatRequest>(extracted)) fail("the typical body was refused");
  auto converted = chat_to_route_request(std::move(std::get<ChatRequest>(extracted)), {});
  if (!std::holds_alternative<RouteRequest>(converted)) fail("the typical body did not convert");
  return std::move(std::get<RouteRequest>(converted));
}

void BM_AnalyzeRequest(benchmark::State& state) {
  boost::asio::io_context ioc;
  auto config = parse_config(bench::bench_config(kRule));
  if (!config.ok()) fail(config.error().chain_text());
  auto router = Router::offline(std::move(config).value(), ioc.get_executor());
  if (!router.ok()) fail(router.error().chain_text());
  const RouteRequest request = typical_route_request();
  for (auto _ : state) {
    RouteExplanation e = analyze_request(*router.value(), request);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_AnalyzeRequest)->Unit(benchmark::kMicrosecond);

// The same request with a question of `range(0)` bytes of ordinary prose:
// the analysis must stay linear in the question, and cheap per byte.
void BM_AnalyzeLongQuestion(benchmark::State& state) {
  boost::asio::io_context ioc;
  auto config = parse_config(bench::bench_config(kRule));
  if (!config.ok()) fail(config.error().chain_text());
  auto router = Router::offline(std::move(config).value(), ioc.get_executor());
  if (!router.ok()) fail(router.error().chain_text());
  RouteRequest request = typical_route_request();
  std::string question;
  const std::string words = "Please tell me how the weather in Oslo was, and then what it costs. ";
  while (question.size() < static_cast<size_t>(state.range(0))) question += words;
  request.messages.back().content = question;
  request.tools.clear();  // so the under-specified test reads the question too
  for (auto _ : state) {
    RouteExplanation e = analyze_request(*router.value(), request);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(question.size()));
}
BENCHMARK(BM_AnalyzeLongQuestion)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
