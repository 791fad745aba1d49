/*
 * Fits one softmax classifier over text features by gradient descent, one row at a time. Training
 * first reduces the rows to distinct pairs, then turns labels and features into dense positions,
 * so the epoch loop works on one flat weight array. Each epoch reorders the visits starting from
 * the previous epoch's order, and the finished array is thinned into one sparse table per label.
 * The row builder for skills produces input of the shape the trainer takes.
 */
#include "native/training.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "learn/shapes.hpp"
#include "native/features.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

// Reproducible weights need IEEE single-precision steps exactly as written:
// this unit is built with -ffp-contract=off and never with fast-math.
#if defined(__FAST_MATH__)
#error "native training must not be built with fast-math"
#endif

namespace zelph {

namespace {

// With the decay used below, the learning rate falls from 0.5 in epoch 0 to 0.5 / 6.8, about
// 0.074, in epoch 29.
constexpr int kEpochs = 30;
constexpr float kPruneBelow = 0.0001f;

struct PreparedRow {
  std::vector<uint32_t> features;  // positions in the model's distinct feature list, ascending
  uint32_t label = 0;
};

// The stable hash of "{epoch}:{row}" decides where a row stands in an epoch.
uint64_t visit_key(int epoch, size_t row) {
  std::string text = std::to_string(epoch);
  text.push_back(':');
  text += std::to_string(row);
  return stable_hash_str(text);
}

int64_t wall_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace

void next_visit_order(std::vector<size_t>& order, int epoch) {
  // Keys are indexed by row number, not by place in `order`, so `order` must hold exactly the
  // numbers 0..n-1. Rows with equal keys keep their order from the previous epoch, which is why
  // the caller passes the same vector on.
  std::vector<uint64_t> keys(order.size());
  for (size_t i = 0; i < order.size(); ++i) keys[i] = visit_key(epoch, i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
}

std::optional<NativeModel> train_native_model(const std::vector<TrainingRow>& rows) {
  // Distinct (text, label) pairs in the order of their first occurrence.
  std::vector<const TrainingRow*> distinct;
  {
    std::unordered_set<std::string> seen;
    for (const TrainingRow& r : rows) {
      // The length prefix makes the joined key unambiguous: text "ab" with label "c" gives
      // "2:abc", text "a" with label "bc" gives "1:abc".
      std::string key = std::to_string(r.text.size());
      key.push_back(':');
      key += r.text;
      key += r.label;
      if (seen.insert(std::move(key)).second) distinct.push_back(&r);
    }
  }
  std::vector<std::string> labels;
  for (const TrainingRow* r : distinct) labels.push_back(r->label);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  const size_t n = distinct.size();
  const size_t l = labels.size();
  // With a single label the softmax would be 1 on every row and every gradient 0, so there would
  // be nothing to learn.
  if (n < 2 || l < 2) return std::nullopt;

  // Features of each row, mapped to positions in the list of every feature
  // any row has; the mapping keeps their ascending order.
  std::vector<std::vector<uint32_t>> row_ids(n);
  std::vector<uint32_t> all_ids;
  for (size_t i = 0; i < n; ++i) {
    row_ids[i] = native_features(distinct[i]->text);
    all_ids.insert(all_ids.end(), row_ids[i].begin(), row_ids[i].end());
  }
  // Sorted and distinct, so that lower_bound below finds each id's position and all_ids[f] turns a
  // position back into its id when the tables are written.
  std::sort(all_ids.begin(), all_ids.end());
  all_ids.erase(std::unique(all_ids.begin(), all_ids.end()), all_ids.end());
  const size_t k = all_ids.size();
  std::vector<PreparedRow> prepared(n);
  std::vector<size_t> label_count(l, 0);
  for (size_t i = 0; i < n; ++i) {
    PreparedRow& p = prepared[i];
    p.features.reserve(row_ids[i].size());
    for (uint32_t id : row_ids[i])
      p.features.push_back(
          static_cast<uint32_t>(std::lower_bound(all_ids.begin(), all_ids.end(), id) - all_ids.begin()));
    p.label = static_cast<uint32_t>(std::lower_bound(labels.begin(), labels.end(), distinct[i]->label) -
                                    labels.begin());
    ++label_count[p.label];
  }

  std::vector<float> class_weight(l);
  for (size_t c = 0; c < l; ++c) {
    // Rare labels weigh more: of 100 rows with 4 labels, a label with 10 rows gets 100 / 40 = 2.5.
    // One with 5 rows would get 5 and is held at 3, one with 70 would get 0.36 and is raised to
    // 0.5. Every label comes from some row, so the product is never zero.
    const float product = static_cast<float>(label_count[c]) * static_cast<float>(l);
    const float raw = static_cast<float>(n) / product;
    class_weight[c] = std::min(3.0f, std::max(0.5f, raw));
  }

  // Label c's weight of feature position f at weights[c * k + f]. Every
  // visit touches each label's entry of each of the row's features, so the
  // tables end up dense over the features that occur.
  std::vector<float> weights(l * k, 0.0f);
  std::vector<float> z(l), e(l);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});

  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    next_visit_order(order, epoch);
    const float lr = 0.5f / (1.0f + 0.2f * static_cast<float>(epoch));

    for (size_t row : order) {
      const PreparedRow& p = prepared[row];
      // All scores are taken before any weight changes, so every label's step for this row rests
      // on the same weights. The features are added in ascending order; another order could round
      // differently and change the result's bits.
      for (size_t c = 0; c < l; ++c) {
        const float* w = &weights[c * k];
        float sum = 0.0f;
        for (uint32_t f : p.features) sum += w[f];
        z[c] = sum;
      }
      // Subtracting the largest score makes the largest exponential exp(0) = 1, so finite scores
      // cannot overflow it. Scores 100 and 98 give 1 and about 0.135, whereas exp(100) does not
      // fit a float.
      float m = -INFINITY;
      for (size_t c = 0; c < l; ++c)
        if (z[c] > m) m = z[c];
      float s = 0.0f;
      for (size_t c = 0; c < l; ++c) {
        e[c] = std::exp(z[c] - m);
        s += e[c];
      }
      const float wy = class_weight[p.label];
      for (size_t c = 0; c < l; ++c) {
        const float prob = e[c] / s;
        // Gradient of the cross-entropy loss: at probability 0.7 and weight 1 the row's own label
        // gets -0.3, which raises its weights, while the other labels get their positive
        // probability and sink. The weight of the row's own label scales the step for all labels.
        const float g = (c == p.label ? prob - 1.0f : prob) * wy;
        float* w = &weights[c * k];
        for (uint32_t f : p.features) {
          const float old = w[f];
          // The small share of the old weight pulls it towards zero, but only for features this
          // row has.
          const float step = 0.001f * old + g;
          const float delta = lr * step;
          w[f] = old - delta;
        }
      }
    }
  }

  for (float w : weights) {
    if (!std::isfinite(w)) {
      log::warn(kTargetRouter, "native model training produced a weight that is not finite; model refused",
                {{"rows", static_cast<uint64_t>(rows.size())}});
      return std::nullopt;
    }
  }

  NativeModel model;
  model.labels = std::move(labels);
  model.weights.resize(l);
  for (size_t c = 0; c < l; ++c) {
    WeightTable& table = model.weights[c];
    const float* w = &weights[c * k];
    // Going up in f keeps each table sorted by feature id.
    for (size_t f = 0; f < k; ++f)
      if (std::fabs(w[f]) > kPruneBelow) table.emplace_back(all_ids[f], w[f]);
  }
  model.trained_on = rows.size();
  for (const TrainingRow* r : distinct) {
    // A word that also occurs in a row with another label still becomes known through that row.
    if (r->label == kUnsupportedLabel) continue;
    for (const std::string& token : tokenize_words(r->text)) model.known_words.push_back(unigram_feature_id(token));
  }
  std::sort(model.known_words.begin(), model.known_words.end());
  model.known_words.erase(std::unique(model.known_words.begin(), model.known_words.end()), model.known_words.end());
  model.trained_at_ms = wall_ms_now();
  index_native_model(model);
  return model;
}

std::vector<TrainingRow> skill_training_rows(const std::map<std::string, Prompt>& prompts) {
  std::vector<std::pair<const std::string*, const std::string*>> pairs;
  for (const auto& [name, prompt] : prompts)
    for (const std::string& example : prompt.meta.examples) pairs.emplace_back(&name, &example);
  // The map already yields names in order; the sort fixes the order of examples within a prompt.
  // Repeated examples stay, as the trainer drops duplicates itself.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (*a.first != *b.first) return *a.first < *b.first;
    return *a.second < *b.second;
  });
  std::vector<TrainingRow> out;
  out.reserve(pairs.size());
  static const std::vector<std::string> kNoVocabulary;
  for (const auto& [name, example] : pairs)
    out.push_back(TrainingRow{shape_of(*example, scan_slots(*example, kNoVocabulary)), *name});
  return out;
}

}  // namespace zelph
