// The proxied road of a non-streamed chat turn without sockets, with the
// functions the server and the OpenAI provider use: the client's body read
// and converted, the model request built and the upstream body written, the
// upstream answer read and decoded, and the client's answer written. The
// whole road first, then each step alone, so a change shows where it lands.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "api/json_body.hpp"
#include "api/route_result.hpp"
#include "config/config.hpp"
#include "execution/model_request_builder.hpp"
#include "providers/openai_body.hpp"
#include "providers/openai_decode.hpp"
#include "providers/provider_types.hpp"
#include "router/router.hpp"
#include "server/chat_completions.hpp"
#include "server/chat_conversion.hpp"
#include "util/json_write.hpp"
#include "chat_body.hpp"

namespace {

using namespace zelph;

// Ends the process, so the helpers below can use a result straight after their check without
// passing an error back.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "proxy_road_bench: %s\n", what.c_str());
  std::abort();
}

// One offline Router and the model the road calls, shared by every benchmark.
struct Road {
  // Declared before router, so it is built first and destroyed last: the Router is created with
  // this context's executor. Nothing here runs the context.
  boost::asio::io_context ioc;
  std::shared_ptr<Router> router;
  const ModelConfig* model = nullptr;

  // Each step needs the one before: the parsed config makes the Router, and the model is then
  // looked up in the Router's own config. A failure at any step aborts, so a finished Road has a
  // router and a non-null model.
  Road() {
    auto config = parse_config(bench::bench_config());
    if (!config.ok()) fail(config.error().chain_text());
    auto r = Router::offline(std::move(config).value(), ioc.get_executor());
    if (!r.ok()) fail(r.error().chain_text());
    router = std::move(r).value();
    model = find_model(router->config, "gpt-4o-mini");
    if (model == nullptr) fail("no model gpt-4o-mini");
  }
};

// Built on the first call and then kept. The benchmarks call it before their timed loop, so
// parsing the config and building the Router are not measured.
Road& road() {
  static Road r;
  return r;
}

// The extractor returns a variant, and any alternative but ChatRequest aborts: a refused body
// would otherwise be timed as a fast read.
ChatRequest read_body(const std::string& body) {
  auto extracted = extract_chat_request(std::string("application/json"), CollectedBody{body});
  if (!std::holds_alternative<ChatRequest>(extracted)) fail("the body was refused");
  return std::move(std::get<ChatRequest>(extracted));
}

// Consumes its argument, so a caller that needs the request again must pass a copy. The headers
// are empty, so only the body shapes the route.
RouteRequest convert(ChatRequest chat) {
  auto converted = chat_to_route_request(std::move(chat), {});
  if (!std::holds_alternative<RouteRequest>(converted)) fail("the body did not convert");
  return std::move(std::get<RouteRequest>(converted));
}

// Leaves the route untouched, so one route can serve many calls. The output limit passed on is the
// model's own max_output, and the intent is fixed to Lookup.
std::string upstream_body(const Road& rd, const RouteRequest& route) {
  auto built = build_model_request(*rd.router, route, rd.model->max_output, Intent::Lookup);
  if (!built.ok()) fail(built.error().chain_text());
  return write_json(build_chat_completions_body(false, *rd.model, *built, false));
}

// Parsing and decoding fail with different messages, which tells whether the text was not readable
// JSON or the JSON was not a usable completion.
Completion decode_answer(const Road& rd, const std::string& text) {
  auto parsed = parse_upstream_json(text);
  if (!parsed.ok()) fail("the upstream answer did not parse");
  auto decoded = decode_chat_completion(*parsed, *rd.model);
  if (!decoded.ok()) fail("the upstream answer did not decode");
  return std::move(decoded).value();
}

// Takes the completion by value and moves its text and tool calls into the result. The id and
// creation time are constants, so equal completions give equal arguments to the writer.
std::string client_answer(const Road& rd, Completion completion) {
  RouteResult result;
  result.answer = std::move(completion.text);
  result.tool_calls = std::move(completion.tool_calls);
  result.served_by = rd.model->name;
  result.model = rd.model->model;
  result.usage = Usage{completion.input_tokens, completion.output_tokens, 0.0};
  // Reads result.usage, so it must follow the line that fills it.
  result.attempts.push_back(Attempt{rd.model->name, AttemptOutcome::Ok, "", 412, result.usage});
  return chat_completion_text("chatcmpl-0123456789abcdef", 1765000000, result);
}

// Both halves of the turn run in each iteration, but they are not linked: the upstream body is
// written and dropped, and the answer decoded next is a prepared one.
void BM_ProxiedRoad(benchmark::State& state) {
  Road& rd = road();
  const std::string& body = bench::typical_chat_body();
  const std::string& answer = bench::typical_upstream_answer();
  for (auto _ : state) {
    std::string out = upstream_body(rd, convert(read_body(body)));
    benchmark::DoNotOptimize(out);
    std::string reply = client_answer(rd, decode_answer(rd, answer));
    benchmark::DoNotOptimize(reply);
  }
  // Counts the two texts read, not the two written: a 3,000-byte body with a 1,000-byte answer
  // would count as 4,000 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (body.size() + answer.size())));
}
BENCHMARK(BM_ProxiedRoad)->Unit(benchmark::kMicrosecond);

void BM_RoadReadChatBody(benchmark::State& state) {
  const std::string& body = bench::typical_chat_body();
  for (auto _ : state) benchmark::DoNotOptimize(read_body(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RoadReadChatBody)->Unit(benchmark::kMicrosecond);

void BM_RoadConvert(benchmark::State& state) {
  const ChatRequest chat = read_body(bench::typical_chat_body());
  for (auto _ : state) {
    // convert uses up its request, so each iteration needs a fresh copy, made while the clock is
    // stopped.
    state.PauseTiming();
    ChatRequest copy = chat;
    state.ResumeTiming();
    benchmark::DoNotOptimize(convert(std::move(copy)));
  }
}
BENCHMARK(BM_RoadConvert)->Unit(benchmark::kMicrosecond);

void BM_RoadUpstreamBody(benchmark::State& state) {
  Road& rd = road();
  // Prepared once outside the loop, as upstream_body only reads it.
  const RouteRequest route = convert(read_body(bench::typical_chat_body()));
  for (auto _ : state) benchmark::DoNotOptimize(upstream_body(rd, route));
}
BENCHMARK(BM_RoadUpstreamBody)->Unit(benchmark::kMicrosecond);

void BM_RoadDecodeAnswer(benchmark::State& state) {
  Road& rd = road();
  const std::string& answer = bench::typical_upstream_answer();
  for (auto _ : state) benchmark::DoNotOptimize(decode_answer(rd, answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_RoadDecodeAnswer)->Unit(benchmark::kMicrosecond);

void BM_RoadClientAnswer(benchmark::State& state) {
  Road& rd = road();
  const Completion completion = decode_answer(rd, bench::typical_upstream_answer());
  // completion is const and passed by value, so the time includes copying it.
  for (auto _ : state) benchmark::DoNotOptimize(client_answer(rd, completion));
}
BENCHMARK(BM_RoadClientAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
