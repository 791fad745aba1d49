// Stable hashing sits on hot paths (route keys, feature ids, cache scopes).
#include <benchmark/benchmark.h>

#include <string>

#include "util/hash.hpp"

static void BM_StableHashShortText(benchmark::State& state) {
  std::string text = "u:what is the status of order <num>";
  for (auto _ : state) benchmark::DoNotOptimize(zelph::stable_hash_str(text));
}
BENCHMARK(BM_StableHashShortText);

static void BM_StableHashKilobyte(benchmark::State& state) {
  std::string text(1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(zelph::stable_hash_str(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_StableHashKilobyte);
