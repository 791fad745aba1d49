#include "native/prediction.hpp"

#include <algorithm>
#include <cmath>

#include "native/features.hpp"

namespace zelph {

namespace {

constexpr size_t kNoLabel = SIZE_MAX;

// Position of `label` among the model's labels (the first one when it
// repeats), or kNoLabel. Callers mostly pass the labels in the model's own
// order, so the option's own position is tried first.
size_t label_position(const NativeModel& model, const NativeModelIndex& index, size_t hint,
                      const std::string& label) {
  if (index.unique_labels && hint < model.labels.size() && model.labels[hint] == label) return hint;
  auto it = index.label_positions.find(label);
  return it == index.label_positions.end() ? kNoLabel : it->second;
}

}  // namespace

std::optional<NativePrediction> predict_native(const NativeModel& model, std::string_view text,
                                               const std::vector<std::string>& options) {
  std::shared_ptr<const NativeModelIndex> own;
  const NativeModelIndex* index = model.index.get();
  if (index == nullptr || index->label_count != model.labels.size()) {
    own = build_native_index(model);
    index = own.get();
  }

  // Positions of the options' labels; a label without a weight table (a
  // record that was never checked) is treated as unknown.
  std::vector<size_t> known(options.size(), kNoLabel);
  size_t known_count = 0;
  for (size_t i = 0; i < options.size(); ++i) {
    size_t pos = label_position(model, *index, i, options[i]);
    if (pos != kNoLabel && pos < model.weights.size()) {
      known[i] = pos;
      ++known_count;
    }
  }
  if (known_count < 2) return std::nullopt;

  // Scores of every label, each summed over the text's features in
  // ascending order.
  const std::vector<uint32_t> features = native_features(text);
  std::vector<float> scores(model.labels.size(), 0.0f);
  const size_t labels = model.labels.size();
  for (uint32_t f : features) {
    if (f + 1 >= index->offsets.size()) continue;
    if (const uint32_t row = index->dense_row[f]; row != NativeModelIndex::kNoRow) {
      // Adding 0 for a label without this feature leaves its score as it was.
      const float* w = &index->dense[size_t{row} * labels];
      for (size_t c = 0; c < labels; ++c) scores[c] += w[c];
      continue;
    }
    for (uint32_t p = index->offsets[f]; p < index->offsets[f + 1]; ++p) {
      const NativeModelIndex::Posting& posting = index->postings[p];
      scores[posting.label] += posting.weight;
    }
  }

  float m = -INFINITY;
  for (size_t i = 0; i < options.size(); ++i)
    if (known[i] != kNoLabel && scores[known[i]] > m) m = scores[known[i]];
  float s = 0.0f;
  size_t best = kNoLabel;
  for (size_t i = 0; i < options.size(); ++i) {
    if (known[i] == kNoLabel) continue;
    const float z = scores[known[i]];
    s += std::exp(z - m);
    if (z >= m) best = i;  // the last of equal highest scores wins
  }
  if (best == kNoLabel) return std::nullopt;  // every score was NaN
  const float p = std::exp(scores[known[best]] - m) / s;
  // Finite weights can still overflow a score to an infinity, and the
  // softmax then divides infinities: such a model has no preference here,
  // and a NaN passed on would slip through any threshold test.
  if (!std::isfinite(p)) return std::nullopt;
  return NativePrediction{options[best], static_cast<double>(p)};
}

double known_word_coverage(const std::vector<uint32_t>& known_words, std::string_view text) {
  if (known_words.empty()) return 1.0;
  const std::vector<std::string> tokens = tokenize_words(text);
  if (tokens.empty()) return 0.0;
  size_t found = 0;
  for (const std::string& token : tokens)
    if (std::binary_search(known_words.begin(), known_words.end(), unigram_feature_id(token))) ++found;
  return static_cast<double>(found) / static_cast<double>(tokens.size());
}

}  // namespace zelph
