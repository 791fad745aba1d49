// The native decision model record, its JSON forms (one record in the trace
// store's kv table, all of them in the models file), the strict readers of
// both, the JSON summaries, and the lock-guarded slot the Router keeps each
// model in. Pure functions apart from the slot; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/error.hpp"

namespace zelph {

// One label's weights: (feature id, weight) ascending by id, ids unique. An
// id that is not listed weighs 0.
using WeightTable = std::vector<std::pair<uint32_t, float>>;

// Derived from a model's weights so that prediction reads only the features
// of its text: for every 16-bit feature id the (label position, weight)
// entries of that id. Built by `index_native_model`; immutable afterwards.
struct NativeModelIndex {
  struct Posting {
    uint32_t label;
    float weight;
  };
  static constexpr uint32_t kNoRow = UINT32_MAX;
  std::vector<uint32_t> offsets;  // 65537 entries: postings of id f are [offsets[f], offsets[f+1])
  std::vector<Posting> postings;  // by id, then by label position
  // An id weighted by at least half the labels (the usual case after
  // training) keeps a dense row of label_count weights instead, 0 where a
  // label has none, so its scores are added in one pass over the labels.
  std::vector<uint32_t> dense_row;  // 65536 entries: row number, or kNoRow
  std::vector<float> dense;         // rows of label_count weights
  std::unordered_map<std::string, uint32_t> label_positions;  // label -> its first position
  size_t label_count = 0;
  bool unique_labels = true;  // no label repeats: a label's position is where it stands
};

// One trained model. Invariants kept by every producer (training and both
// readers): one weight table per label, in label order; `known_words`
// strictly ascending; every weight finite.
struct NativeModel {
  std::vector<std::string> labels;
  std::vector<WeightTable> weights;
  uint64_t trained_on = 0;
  std::optional<double> holdout_accuracy;
  std::optional<double> recommended_threshold;
  int64_t trained_at_ms = 0;
  std::vector<uint32_t> known_words;  // unigram feature ids seen in training

  // Derived from `labels` and `weights`; null until `index_native_model` ran
  // (prediction then builds one for the call). Whoever changes labels or
  // weights afterwards must index again. Not part of the record's value.
  std::shared_ptr<const NativeModelIndex> index;

  // Compares the record's fields; the index is left out.
  bool operator==(const NativeModel& o) const {
    return labels == o.labels && weights == o.weights && trained_on == o.trained_on &&
           holdout_accuracy == o.holdout_accuracy && recommended_threshold == o.recommended_threshold &&
           trained_at_ms == o.trained_at_ms && known_words == o.known_words;
  }
};

// Builds `model.index` from its labels and weights. Ids above 65535 (which
// no text's features can have) are left out.
void index_native_model(NativeModel& model);
std::shared_ptr<const NativeModelIndex> build_native_index(const NativeModel& model);

inline constexpr std::string_view kModelsFileFormat = "zelphgw-models/1";

// The models file: every exported model under its task name ("plan",
// "skill", "tool"), in byte order of the names.
struct ModelsFile {
  std::string format = std::string(kModelsFileFormat);
  uint64_t exported_at_ms = 0;
  std::map<std::string, NativeModel> models;
  bool operator==(const ModelsFile&) const = default;
};

// Compact JSON of one record: the keys labels, weights, trained_on,
// holdout_accuracy, recommended_threshold, trained_at_ms, known_words, all
// present; weights as objects keyed by the decimal feature id with each
// 32-bit weight in its shortest form; absent or non-finite optional numbers
// as null. Never fails.
std::string write_native_model(const NativeModel& model);

// Compact JSON of a models file: format, exported_at_ms, models (by name).
std::string write_models_file(const ModelsFile& file);

// Reads one record (object or array form) from a whole text; only white
// space may follow it. Fails with the reader's message (duplicate field,
// missing field, invalid type, invalid length, trailing characters), and
// also when the weight tables do not match the labels in number, when
// `known_words` are not strictly ascending, or when a weight is not finite.
// The result is indexed.
Result<NativeModel> parse_native_model(std::string_view text);

// Reads a whole models file; every entry must read as a record (same rules),
// the last of a repeated name wins. After the whole text was read, a format
// other than "zelphgw-models/1" fails with "unsupported models file format
// {}". The models are indexed.
Result<ModelsFile> read_models_file(std::string_view text);

// Whether every weight of `model` is finite (what the readers and training
// guarantee; a record built by other means is checked before it is written).
bool native_weights_finite(const NativeModel& model);

// A JSON array of the texts, in order.
boost::json::array strings_to_json_array(const std::vector<std::string>& texts);

// {"labels", "trained_on", "holdout_accuracy", "recommended_threshold"}, the
// two numbers null when absent or not finite.
boost::json::object native_model_summary(const NativeModel& model);

// An optional model under a reader-writer lock: decision steps read it, a
// reload replaces it. Once it holds a model it never becomes empty again. A
// model once installed never changes, so readers share it.
class NativeModelCell {
 public:
  NativeModelCell() = default;
  explicit NativeModelCell(std::optional<NativeModel> m) {
    if (m) replace(std::move(*m));
  }
  NativeModelCell(const NativeModelCell&) = delete;
  NativeModelCell& operator=(const NativeModelCell&) = delete;

  // The model as it stands (null when there is none), shared: it stays
  // whole for its holder after a reload replaces it.
  std::shared_ptr<const NativeModel> get() const {
    std::shared_lock lk(mu_);
    return model_;
  }
  bool present() const {
    std::shared_lock lk(mu_);
    return model_ != nullptr;
  }
  // Installs `m` (indexing it first when it has no index); the lock is held
  // only for the swap, and the replaced model is freed outside it.
  void replace(NativeModel m) {
    if (!m.index) index_native_model(m);
    std::shared_ptr<const NativeModel> fresh = std::make_shared<const NativeModel>(std::move(m));
    std::unique_lock lk(mu_);
    model_.swap(fresh);
    lk.unlock();
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const NativeModel> model_;  // guarded by mu_
};

}  // namespace zelph
