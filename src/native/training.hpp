// Training of the native decision models: labelled question shapes in, a
// NativeModel out. The same rows give the same weights, bit for bit, on every
// run and with either compiler (32-bit floats, a fixed summation order, no
// contraction into fused multiply-adds). Pure apart from reading the wall
// clock once; any thread. CPU-bound: callers on a serving thread go through
// run_blocking.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "native/native_model.hpp"
#include "prompts/prompt.hpp"

namespace zelph {

// One training row: a question shape and its label.
struct TrainingRow {
  std::string text;
  std::string label;
  bool operator==(const TrainingRow&) const = default;
};

// The label of rows that no operation answers: trained on, but its words
// never count as known.
inline constexpr std::string_view kUnsupportedLabel = "UNSUPPORTED";

// The order of one training epoch: `order` (the previous epoch's, or 0..n-1
// before the first) stably sorted by the stable hash of "{epoch}:{row}".
void next_visit_order(std::vector<size_t>& order, int epoch);

// A model trained on `rows` (repeated (text, label) pairs count once for
// training, every row for `trained_on`): labels sorted by bytes, one weight
// table per label, known words of every row not labelled "UNSUPPORTED",
// `trained_at_ms` the wall clock at the end. None with fewer than 2 distinct
// rows or 2 distinct labels, and none (with a warning) should any weight end
// up not finite. No hold-out accuracy, no recommended threshold.
std::optional<NativeModel> train_native_model(const std::vector<TrainingRow>& rows);

// The training rows of the skill model: (shape of the example, prompt name)
// for every example of every prompt, sorted by prompt name, then by example
// text. Shapes use the built-in slot patterns only, never a vocabulary.
std::vector<TrainingRow> skill_training_rows(const std::map<std::string, Prompt>& prompts);

}  // namespace zelph
