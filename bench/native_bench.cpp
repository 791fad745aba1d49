// Native decision models: one prediction over a large model (the decision
// call's hot path) and one training run of the miner's size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "native/features.hpp"
#include "native/prediction.hpp"
#include "native/training.hpp"

namespace {

// 200 labels, each with 5,000 weighted features drawn from the 16-bit id
// space, plus the features of the question asked, so every lookup hits.
zelph::NativeModel large_model(const std::string& question) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> id(0, 65535);
  std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
  const std::vector<uint32_t> asked = zelph::native_features(question);
  zelph::NativeModel m;
  for (int c = 0; c < 200; ++c) {
    m.labels.push_back("operation_" + std::to_string(1000 + c));
    std::vector<uint32_t> ids = asked;
    while (ids.size() < 5000) ids.push_back(id(rng));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    zelph::WeightTable t;
    for (uint32_t f : ids) t.emplace_back(f, weight(rng));
    m.weights.push_back(std::move(t));
  }
  zelph::index_native_model(m);
  return m;
}

void BM_PredictNative200Labels5000Features(benchmark::State& state) {
  const std::string question = "show me the orders of customer <code> placed in <date> by region";
  const zelph::NativeModel m = large_model(question);
  const std::vector<std::string> options = m.labels;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::predict_native(m, question, options));
}
BENCHMARK(BM_PredictNative200Labels5000Features);

// Options in another order than the labels: every option is found by name.
void BM_PredictNativeShuffledOptions(benchmark::State& state) {
  const std::string question = "show me the orders of customer <code> placed in <date> by region";
  const zelph::NativeModel m = large_model(question);
  std::vector<std::string> options = m.labels;
  std::shuffle(options.begin(), options.end(), std::mt19937(3));
  for (auto _ : state) benchmark::DoNotOptimize(zelph::predict_native(m, question, options));
}
BENCHMARK(BM_PredictNativeShuffledOptions);

void BM_TrainNative10000Rows(benchmark::State& state) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"show", "orders", "customer", "<code>", "<date>", "stock", "level",
                                          "revenue", "total", "for", "in", "of", "the", "what", "is", "how",
                                          "many", "list", "open", "invoices", "region", "<num>", "last", "month"};
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(3, 9);
  std::vector<zelph::TrainingRow> rows;
  for (int i = 0; i < 10000; ++i) {
    std::string text;
    for (int w = length(rng); w > 0; --w) {
      if (!text.empty()) text.push_back(' ');
      text += words[pick(rng)];
    }
    rows.push_back({text, "op_" + std::to_string(i % 20)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(zelph::train_native_model(rows));
}
BENCHMARK(BM_TrainNative10000Rows)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
