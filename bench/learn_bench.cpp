// The slot scan and the exact route match run on every tool-selecting
// request; a learned route should answer in microseconds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "learn/route_memory.hpp"
#include "learn/shapes.hpp"
#include "util/clock.hpp"

namespace {

const std::string kQuestion = "What were the orders of Acme Corp for 2024-05 on invoice INV-1234, about 12.5% up?";

void BM_ScanSlots(benchmark::State& state) {
  const std::vector<std::string> vocab;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::scan_slots(kQuestion, vocab));
}
BENCHMARK(BM_ScanSlots);

void BM_ScanSlotsWithVocabulary(benchmark::State& state) {
  std::vector<std::string> vocab;
  for (int i = 0; i < state.range(0); ++i) vocab.push_back("entity number " + std::to_string(i));
  vocab.push_back("acme corp");
  for (auto _ : state) benchmark::DoNotOptimize(zelph::scan_slots(kQuestion, vocab));
}
BENCHMARK(BM_ScanSlotsWithVocabulary)->Arg(10)->Arg(100);

void BM_ExactMatch(benchmark::State& state) {
  zelph::LearnedRouteSettings settings;
  settings.ttl_secs = 3600;
  settings.max_routes = 100000;
  zelph::LearnedRouteMemory memory(settings, zelph::system_clock());
  for (int i = 0; i < state.range(0); ++i) {
    memory.learn(1, "orders " + std::to_string(i) + " of INV-1", "t", R"({"id":"INV-1"})", std::nullopt, false,
                 std::nullopt);
  }
  memory.learn(1, "status of INV-1 for 2024-05", "t", R"({"id":"INV-1","m":"2024-05"})", std::nullopt, false,
               std::nullopt);
  const std::string question = "Status of INV-77 for 2023-11";
  for (auto _ : state) benchmark::DoNotOptimize(memory.match_request(1, question));
}
BENCHMARK(BM_ExactMatch)->Arg(10)->Arg(5000);

void BM_SimilarityMatch(benchmark::State& state) {
  zelph::LearnedRouteSettings settings;
  settings.ttl_secs = 3600;
  settings.max_routes = 100000;
  settings.min_similarity = 0.99;
  zelph::LearnedRouteMemory memory(settings, zelph::system_clock());
  std::vector<float> v(state.range(1), 0.5f);
  for (int i = 0; i < state.range(0); ++i) {
    v[0] = static_cast<float>(i);
    memory.learn(1, "orders " + std::to_string(i) + " of INV-1", "t", R"({"id":"INV-1"})", std::nullopt, false, v);
  }
  std::vector<float> embedding(state.range(1), 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(memory.match_request(1, "status of INV-2", &embedding));
}
BENCHMARK(BM_SimilarityMatch)->Args({1000, 384});

}  // namespace
