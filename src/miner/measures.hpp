// The miner's pure measures: percentiles, model-free labels, proposed
// time-outs and hedge delay, threshold calibration, vocabulary candidates and
// native-model training with a stable hold-out. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/native_model.hpp"
#include "native/training.hpp"

namespace zelph {

// The value at index round(q * (n - 1)) (halves away from zero) of the values
// sorted ascending; 0 for no values. Sorts `values` in place.
int64_t percentile(std::vector<int64_t>& values, double q);
// The same over values already sorted ascending.
int64_t percentile_sorted(const std::vector<int64_t>& sorted, double q);

// Whether a served-by label marks an answer given without a model call.
bool is_model_free(std::string_view served_by);

// now - hours (or days) in milliseconds, saturating at the smallest value
// instead of wrapping, so that a huge window never lands in the future.
int64_t window_start_ms(int64_t now_ms, uint64_t hours);
int64_t retention_cutoff_ms(int64_t now_ms, uint64_t days);

// Fewest latencies that measure a time-out or a hedge delay.
inline constexpr size_t kMinTuningSamples = 20;

// ceil(2 * p99 / 1000) seconds, kept within 5..300.
uint64_t timeout_secs_for_p99(int64_t p99_ms);
// p90 rounded up to a multiple of 100, at least 300.
uint64_t hedge_ms_for_p90(int64_t p90_ms);

inline constexpr std::array<double, 8> kCalibrationThresholds = {0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95, 0.99};

// Counts of one decision kind's shadow decisions at every calibration
// threshold, filled one decision at a time.
struct CalibrationCounts {
  uint64_t total = 0;
  std::array<uint64_t, kCalibrationThresholds.size()> covered{};
  std::array<uint64_t, kCalibrationThresholds.size()> agreed{};

  void add(double confidence, bool agree);
};

// The capitalised names of `question` that may be entities: words (runs of
// letters, digits and '-') of at least 3 bytes whose first character is upper
// case, that are not the first such word, hold no ASCII digit and match no
// entry of `vocab` ignoring ASCII case. In order, repeats kept.
std::vector<std::string> vocabulary_candidates(std::string_view question, const std::vector<std::string>& vocab);

// Whether an example text falls into the hold-out: its stable hash leaves
// remainder 0 on division by 5.
bool is_held_out(std::string_view text);

inline constexpr size_t kMinHeldOut = 20;
inline constexpr size_t kMinThresholdPredictions = 10;
inline constexpr std::array<double, 10> kSplitThresholds = {0.5,  0.55, 0.6, 0.65, 0.7,
                                                            0.75, 0.8,  0.85, 0.9, 0.95};

// A model trained on all `examples`; with at least 20 held out, measured by a
// second model trained without them: its held-out accuracy and the lowest
// split threshold at which at least 10 predictions reach `target_precision`.
// None when no model can be trained from all examples.
std::optional<NativeModel> train_with_holdout(const std::vector<TrainingRow>& examples, double target_precision);

}  // namespace zelph
