// A model-free answer end to end without sockets: the typical chat body
// answered from the response cache (an exact hit), once through
// route_request alone and once through the whole HTTP handler chain (body
// in, answer bytes out). Runs the io_context on the benchmark's thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "api/json_body.hpp"
#include "config/config.hpp"
#include "execution/route.hpp"
#include "router/router.hpp"
#include "server/app.hpp"
#include "server/chat_conversion.hpp"
#include "server/routes.hpp"
#include "support/scripted_provider.hpp"
#include "chat_body.hpp"

namespace {

using namespace zelph;
namespace asio = boost::asio;

// Measures how fast a stored answer comes back, and aborts the process when a turn is not served
// from the cache, so no reported time can include a model's answer. warmed_router routes the
// typical request twice to fill the cache and prove the hit; each benchmark then spawns one
// coroutine that holds its whole measuring loop and drives it with ioc.run(). Those coroutines use
// the benchmark's locals by reference, which works because run() returns only after they have
// ended.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "cache_hit_bench: %s\n", what.c_str());
  std::abort();
}

// Both conversion steps return a variant, so the alternative is checked before std::get, which
// would otherwise throw instead of naming the step that failed.
RouteRequest typical_route_request() {
  auto extracted = extract_chat_request(std::string("application/json"), CollectedBody{bench::typical_chat_body()});
  if (!std::holds_alternative<ChatRequest>(extracted)) fail("the typical body was refused");
  auto converted = chat_to_route_request(std::move(std::get<ChatRequest>(extracted)), {});
  if (!std::holds_alternative<RouteRequest>(converted)) fail("the typical body did not convert");
  return std::move(std::get<RouteRequest>(converted));
}

// A Router with the cache on whose one answer for the typical body is stored.
std::shared_ptr<Router> warmed_router(asio::io_context& ioc) {
  auto provider = std::make_shared<test::ScriptedProvider>();
  provider->set_default("gpt-4o-mini", test::ScriptedReply::text(
                                      "The 07:55 TGV has 42 free seats and 3 bicycle places; no rain is "
                                      "forecast in Berlin on Tuesday afternoon.",
                                      std::chrono::milliseconds(0), 1412, 96));
  auto config = parse_config(bench::bench_config("cache: {enabled: true, min_confidence: 0.0}\n"));
  if (!config.ok()) fail(config.error().chain_text());
  auto router = Router::create(std::move(config).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor());
  if (!router.ok()) fail(router.error().chain_text());
  std::shared_ptr<Router> r = std::move(router).value();
  bool stored = false;
  auto warm = [&]() -> asio::awaitable<void> {
    auto first = co_await route_request(r, typical_route_request());
    if (!first.ok()) fail("the first route failed: " + first.error().chain_text());
    if (first->clarification || first->abstained || first->confidence.hedged) fail("the first answer is not storable");
    auto again = co_await route_request(r, typical_route_request());
    stored = again.ok() && again->cache.has_value();
  };
  // asio::detached drops an exception that leaves warm(), but `stored` is then still false and the
  // check after the run reports it.
  asio::co_spawn(ioc, warm(), asio::detached);
  ioc.run();
  // Once run() is out of work the context counts as stopped and a later run() would return at
  // once; restart() lets the benchmarks drive the same context again.
  ioc.restart();
  if (!stored) fail("the first answer was not stored in the cache");
  // Two routes but one model call: the first missed and asked the provider, the second must have
  // come from the cache.
  if (provider->calls() != 1) fail("the second route called the model");
  return r;
}

void BM_CacheHitRouteRequest(benchmark::State& state) {
  asio::io_context ioc;
  std::shared_ptr<Router> router = warmed_router(ioc);
  const RouteRequest request = typical_route_request();
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // The routed request is moved from, so each pass needs its own copy, made while the clock is
      // stopped.
      state.PauseTiming();
      RouteRequest copy = request;
      state.ResumeTiming();
      auto r = co_await route_request(router, std::move(copy));
      if (!r.ok() || !r->cache) fail("not an exact cache hit");
      benchmark::DoNotOptimize(r);
    }
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  ioc.run();
}
BENCHMARK(BM_CacheHitRouteRequest)->Unit(benchmark::kMicrosecond);

void BM_CacheHitHttpHandler(benchmark::State& state) {
  asio::io_context ioc;
  std::shared_ptr<Router> router = warmed_router(ioc);
  HttpHandler app = build_http_app(router, gateway_routes(router));
  const std::string& body = bench::typical_chat_body();
  size_t answer_bytes = 0;
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      HttpRequest req;
      req.method = "POST";
      req.target = "/v1/chat/completions";
      req.path = req.target;
      req.headers = {{"host", "127.0.0.1"}, {"content-type", "application/json"}};
      // One byte above the body's size, so the limit itself gives no reason to refuse it.
      req.body_limit = body.size() + 1;
      // Takes the place of the socket read and ignores the limit passed in. `body` refers to a
      // function-local static, so the captured reference stays valid.
      req.read_body = [&body](size_t) -> asio::awaitable<CollectedBody> { co_return CollectedBody{body}; };
      HttpResponse res = co_await app(req);
      // The handler returns a status and bytes, not a route result, so the hit is recognised by
      // the quoted word in the answer text.
      if (res.status != 200 || res.body.find("\"exact\"") == std::string::npos) {
        fail("not an exact cache hit: " + std::to_string(res.status) + " " + res.body);
      }
      answer_bytes = res.body.size();
      benchmark::DoNotOptimize(res);
    }
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  ioc.run();
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_CacheHitHttpHandler)->Unit(benchmark::kMicrosecond);

}  // namespace
