// Asking a native model: which of the caller's options it prefers for a
// question shape and how sure it is, and how much of the question's
// vocabulary it saw in training. Read-only over the model; the caller holds
// the model (a slot's shared copy) while it asks. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/native_model.hpp"

namespace zelph {

struct NativePrediction {
  std::string option;
  double probability = 0;  // softmax over the known options, in 0..1
  bool operator==(const NativePrediction&) const = default;
};

// The option of `options` with the highest score for `text` (the question
// shape) and its softmax probability among the options that are labels of
// the model; options that are no label are ignored, an option listed twice
// counts twice in the sum. Among equal scores the option listed last wins.
// None when fewer than two options are labels of the model, and when the
// probability is not a finite number (scores that overflowed). Never fails.
std::optional<NativePrediction> predict_native(const NativeModel& model, std::string_view text,
                                               const std::vector<std::string>& options);

// The share of `text`'s words (with repeats) whose unigram feature is in
// `known_words` (ascending): 1.0 when `known_words` is empty, 0.0 for a text
// without words.
double known_word_coverage(const std::vector<uint32_t>& known_words, std::string_view text);

}  // namespace zelph
