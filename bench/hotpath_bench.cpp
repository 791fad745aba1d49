// The gateway's own per-request work outside JSON: the cache key of a typical
// chat request, an exact cache hit on a full cache (alone and from four
// threads), what a full cache holds in memory, request analysis with routing
// rules, and a log event that the filter drops (alone and from four threads).
#include <benchmark/benchmark.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "router/analysis.hpp"
#include "router/cache_key.hpp"
#include "router/response_cache.hpp"
#include "router/router.hpp"
#include "util/log.hpp"

namespace {

using namespace zelph;

// Times build_cache_key, an exact lookup, request analysis and a dropped log event, and reports
// the memory growth of a filled cache. The inputs come from words() and typical_request(), which
// depend on nothing but their seed, so each run works on the same texts. The lookup benchmark
// shares one lazily built cache of this size between its single-threaded and four-threaded runs,
// while the memory benchmark fills a cache of its own.
constexpr size_t kFullCache = 20'000;

// Needs no random source: word i is entry (i * 7 + seed) % 14. As 7 is half of 14, the text
// alternates between two entries, so words(3, 1) takes entries 1, 8, 1 and gives "status invoice
// status". Seeds 14 apart give the same text.
std::string words(size_t n, size_t seed) {
  static const char* const kWords[] = {"order", "status", "shipping", "refund", "the", "customer", "asked",
                                       "about", "invoice", "delivery", "window", "please", "check", "account"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kWords[(i * 7 + seed) % std::size(kWords)];
  }
  return out;
}

// About 6 KB: a system prompt, three exchanges, a tool call and its result,
// and three tools with schemas.
RouteRequest typical_request(size_t seed) {
  RouteRequest r;
  r.messages.push_back(ChatMessage{"system", words(250, seed), {}, std::nullopt});
  for (int turn = 0; turn < 3; ++turn) {
    r.messages.push_back(ChatMessage::user(words(60, seed + turn)));
    r.messages.push_back(ChatMessage{"assistant", words(90, seed + turn + 1), {}, std::nullopt});
  }
  r.messages.push_back(ChatMessage{"assistant", "", {ToolCall{"call_1", "lookup_order", R"({"id":"A-1234"})"}}, std::nullopt});
  r.messages.push_back(ChatMessage{"tool", R"({"status":"shipped","eta":"2026-12-20"})", {}, std::string("call_1")});
  // The seed is written out here because words() repeats after 14 seeds; this line keeps the
  // requests, and so the keys built from them, different for every seed.
  r.messages.push_back(ChatMessage::user("and when does my refund for order " + std::to_string(seed) + " arrive?"));
  for (const char* name : {"lookup_order", "issue_refund", "search_faq"}) {
    r.tools.push_back(ToolSpec{name, "a tool",
                               boost::json::parse(R"({"type":"object","properties":{"id":{"type":"string",)"
                                                  R"("description":"the order id, as printed on the invoice"},)"
                                                  R"("reason":{"type":"string","enum":["late","damaged","other"]},)"
                                                  R"("amount":{"type":"number","minimum":0}},"required":["id"]})")});
  }
  return r;
}

void BM_BuildCacheKey(benchmark::State& state) {
  const RouteRequest r = typical_request(1);
  for (auto _ : state) benchmark::DoNotOptimize(build_cache_key(r, CacheScope::ExactContext));
}
BENCHMARK(BM_BuildCacheKey)->Unit(benchmark::kMicrosecond);

CachedAnswer typical_answer() {
  CachedAnswer a;
  a.answer = words(600, 3);  // about 4 KB
  a.tool_calls = {ToolCall{"call_9", "issue_refund", R"({"id":"A-1234","reason":"late","amount":12.5})"}};
  a.served_by = "balanced-1";
  a.model = "m2";
  return a;
}

struct FullCache {
  std::unique_ptr<ResponseCache> cache;
  CacheKey stored;
};

// The capacity equals the number of inserts, so filling the cache does not go beyond it, and the
// lifetime of an hour keeps entries from expiring during a run.
CacheConfig full_config() {
  CacheConfig config;
  config.enabled = true;
  config.max_entries = kFullCache;
  config.ttl_secs = 3600;
  return config;
}

// The static is built on the first call, and C++ makes other threads wait for it, so all four
// threads share one cache. Callers fetch it before their loop, which keeps the filling out of the
// measured time.
FullCache& full_cache() {
  static FullCache f = [] {
    FullCache out;
    out.cache = std::make_unique<ResponseCache>(full_config(), system_clock());
    const CachedAnswer answer = typical_answer();
    for (size_t i = 0; i < kFullCache; ++i) {
      RouteRequest r;
      r.messages.push_back(ChatMessage::user("question number " + std::to_string(i)));
      const CacheKey k = build_cache_key(r, CacheScope::ExactContext);
      // Remembers the key of "question number 10000", an entry from the middle of the filling
      // order, for the lookups.
      if (i == kFullCache / 2) out.stored = k;
      out.cache->insert(k, answer, std::nullopt);
    }
    return out;
  }();
  return f;
}

// The two overloads let the benchmark compile whether a hit holds the answer itself or a shared
// pointer to it; the one not chosen would otherwise raise an unused warning.
[[maybe_unused]] const CachedAnswer& deref(const CachedAnswer& a) { return a; }
[[maybe_unused]] const CachedAnswer& deref(const std::shared_ptr<const CachedAnswer>& a) { return *a; }

// An exact hit on a full cache, ending with an answer the caller owns (as
// route execution needs one).
void BM_CacheExactHitOwned(benchmark::State& state) {
  FullCache& f = full_cache();
  for (auto _ : state) {
    auto hit = f.cache->lookup_exact(f.stored);
    CachedAnswer owned = deref(hit->answer);
    benchmark::DoNotOptimize(owned);
  }
}

// The second field of statm is the resident set in pages. The factor 4 assumes pages of 4 KB, so
// 1000 pages give 4000. The result is 0 when the file cannot be opened or parsed, as on systems
// without /proc.
long resident_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// The memory a full cache takes when every entry came from a typical 6 KB
// request with a 4 KB answer.
void BM_FullCacheResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    const long before = resident_kb();
    auto cache = std::make_unique<ResponseCache>(full_config(), system_clock());
    const CachedAnswer answer = typical_answer();
    // Each request is a temporary that dies after its insert, so the growth reflects what the
    // cache keeps rather than 20,000 live requests.
    for (size_t i = 0; i < kFullCache; ++i) cache->insert(build_cache_key(typical_request(i), CacheScope::ExactContext), answer, std::nullopt);
    state.counters["resident_mb"] = static_cast<double>(resident_kb() - before) / 1024.0;
  }
}
// One pass only: a second could reuse memory that the allocator kept from the first and would then
// show too little growth.
BENCHMARK(BM_FullCacheResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The last question of typical_request(2) contains "refund", a word of the refunds rule, while its
// "order 2" lacks the letter and dash that the orders pattern asks for.
constexpr const char* kRouterConfig =
    "providers:\n  p: {kind: openai}\n"
    "models:\n"
    "  - {name: f, provider: p, model: m1, tier: fast, context_window: 100000}\n"
    "  - {name: b, provider: p, model: m2, tier: balanced, context_window: 100000}\n"
    "  - {name: r, provider: p, model: m3, tier: reasoning, context_window: 100000}\n"
    "routing:\n"
    "  rules:\n"
    "    - {name: billing, any: [Rechnung, INVOICE, billing address, Zahlung], tier: balanced}\n"
    "    - {name: legal, any: [contract, lawsuit, GDPR, Datenschutz], tier: reasoning}\n"
    "    - {name: orders, any: [tracking number, parcel, Lieferung], pattern: 'order (?P<id>[A-Z]-[0-9]+)'}\n"
    "    - {name: refunds, any: [refund, money back, Erstattung], tier: balanced}\n";

void BM_AnalyzeRequestWithRules(benchmark::State& state) {
  boost::asio::io_context ioc;
  auto config = parse_config(kRouterConfig);
  if (!config.ok()) {
    // SkipWithError only marks the run as failed and does not leave the function, so the return is
    // needed before the value is used.
    state.SkipWithError("config");
    return;
  }
  auto router = Router::offline(std::move(config).value(), ioc.get_executor());
  if (!router.ok()) {
    state.SkipWithError("router");
    return;
  }
  const RouteRequest r = typical_request(2);
  for (auto _ : state) benchmark::DoNotOptimize(analyze_request(*router.value(), r));
}
BENCHMARK(BM_AnalyzeRequestWithRules)->Unit(benchmark::kMicrosecond);

// A debug event under the default filter, with a subscriber installed.
void BM_LogFilteredOut(benchmark::State& state) {
  // Sink and filter are global, so one thread sets them. The library holds all threads at the
  // start of the loop until each has arrived, and at its end likewise, so no event is logged
  // before the setup or after the reset.
  if (state.thread_index() == 0) {
    log::set_sink(std::make_shared<log::CapturingSink>());
    log::set_filter(log::Filter::info());
  }
  // The field list is built at the call, before the filter can drop the event, so its cost is part
  // of the figure.
  for (auto _ : state) log::debug(kTargetRouter, "filtered out", {{"model", "m1"}, {"attempt", 2}});
  if (state.thread_index() == 0) log::set_sink(nullptr);
}

}  // namespace

BENCHMARK(BM_CacheExactHitOwned)->Unit(benchmark::kMicrosecond);
// All four threads ask for the same key, so this run shows what sharing one cache and one entry
// costs.
BENCHMARK(BM_CacheExactHitOwned)->Threads(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogFilteredOut);
BENCHMARK(BM_LogFilteredOut)->Threads(4);
