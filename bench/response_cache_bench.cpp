// The response cache's lookups at their configured bound: a semantic scan of
// 10,000 entries of 1,536 dimensions, how long an exact lookup waits while
// such scans run on another thread, and reading what a semantic hit must
// share from a long question.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "learn/question_data.hpp"
#include "learn/shapes.hpp"
#include "router/cache_key.hpp"
#include "router/response_cache.hpp"

namespace {

using namespace zelph;

constexpr size_t kEntries = 10'000;
constexpr size_t kDims = 1'536;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(kDims);
  for (float& x : v) x = dist(rng);
  return v;
}

CacheKey key_for(size_t i) {
  RouteRequest r;
  r.messages.push_back(ChatMessage::user("question number " + std::to_string(i)));
  return build_cache_key(r, CacheScope::ExactContext);
}

struct Filled {
  std::unique_ptr<ResponseCache> cache;
  std::vector<float> miss_query;
  std::vector<float> hit_query;
  CacheKey probe;
  CacheKey stored;
};

Filled& filled() {
  static Filled f = [] {
    Filled out;
    CacheConfig config;
    config.enabled = true;
    config.max_entries = kEntries;
    config.semantic = SemanticCache{"emb", 0.95};
    out.cache = std::make_unique<ResponseCache>(config, system_clock());
    std::mt19937 rng(7);
    CachedAnswer answer;
    answer.answer = std::string(400, 'a');
    for (size_t i = 0; i < kEntries; ++i) {
      std::vector<float> v = random_vector(rng);
      if (i == kEntries / 2) out.hit_query = v;
      out.cache->insert(key_for(i), answer, std::move(v));
    }
    out.miss_query = random_vector(rng);
    out.probe = key_for(kEntries + 1);
    out.stored = key_for(kEntries / 3);
    return out;
  }();
  return f;
}

void BM_SemanticLookupMiss(benchmark::State& state) {
  Filled& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->lookup_semantic(f.miss_query, f.probe));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_SemanticLookupMiss)->Unit(benchmark::kMillisecond);

void BM_SemanticLookupHit(benchmark::State& state) {
  Filled& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->lookup_semantic(f.hit_query, f.probe));
}
BENCHMARK(BM_SemanticLookupHit)->Unit(benchmark::kMillisecond);

// A query of another length skips the arithmetic, so this is the pass over
// the entries made under the lock: the longest an exact lookup or a store
// can wait for one semantic lookup.
void BM_SemanticLookupLockedPass(benchmark::State& state) {
  Filled& f = filled();
  const std::vector<float> short_query(8, 1.0f);
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->lookup_semantic(short_query, f.probe));
}
BENCHMARK(BM_SemanticLookupLockedPass)->Unit(benchmark::kMicrosecond);

void BM_ExactLookupHit(benchmark::State& state) {
  Filled& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->lookup_exact(f.stored));
}
BENCHMARK(BM_ExactLookupHit)->Unit(benchmark::kMicrosecond);

// The time an exact lookup takes while another thread scans without pause:
// what the lock costs other requests during semantic lookups.
void BM_ExactLookupDuringSemanticScans(benchmark::State& state) {
  Filled& f = filled();
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(f.cache->lookup_semantic(f.miss_query, f.probe));
  });
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->lookup_exact(f.stored));
  stop = true;
  scanner.join();
}
BENCHMARK(BM_ExactLookupDuringSemanticScans)->Unit(benchmark::kMicrosecond);

// The values a semantic hit compares, read from a question of range(0)
// bytes made of one repeated piece (range(1) picks it): each kind at its
// densest. The time must grow linearly with the size.
void BM_ComparedValuesLongQuestion(benchmark::State& state) {
  static const char* const kPieces[] = {
      "four two one one ",       // numbers written in words
      "one hundred and ",        // a number that never ends
      "a@b.c@",                  // e-mail addresses sharing their ends
      "Ab Cd ",                  // one capitalised run opening the question
      "May 2nd, monday today ",  // dates and days
  };
  const std::string piece = kPieces[state.range(1)];
  std::string question;
  while (question.size() < static_cast<size_t>(state.range(0))) question += piece;
  const std::vector<std::string> vocab;
  for (auto _ : state) {
    benchmark::DoNotOptimize(compared_values(question, scan_slots(question, vocab)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(question.size()));
}
BENCHMARK(BM_ComparedValuesLongQuestion)
    ->ArgsProduct({{256 << 10, 1 << 20}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
