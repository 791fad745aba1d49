// Native decision models: the model record, the training rows, loading a
// stored model and training one at start. The Router holds three models, each
// in a NativeModelCell read by request tasks and replaced by a reload.
//
// Placeholder until the native models land: nothing is ever stored or
// trained, so loading and training give no model and the skill rows are
// empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "prompts/prompt.hpp"

namespace zelph {

class TraceStore;

// One native decision model.
struct NativeModel {
  std::vector<std::string> labels;
  uint64_t trained_on = 0;
  std::optional<double> holdout_accuracy;
  std::optional<double> recommended_threshold;
  uint64_t trained_at_ms = 0;
};

// One training row: a question shape and its label.
struct TrainingRow {
  std::string text;
  std::string label;
  bool operator==(const TrainingRow&) const = default;
};

// The stored model under `kv_key` ("native:plan", "native:tool" or
// "native:skill") from the store's kv table (when `store` is given) and from
// `decisions.models_file`; of two, the later trained. None when nothing is
// stored; never an error (file problems are logged as warnings). Blocks.
std::optional<NativeModel> load_native_model(const TraceStore* store, const Config& config,
                                             std::string_view kv_key);

// A model trained on `rows`; none with fewer than 2 rows or 2 distinct
// labels. Carries no hold-out accuracy and no recommended threshold.
std::optional<NativeModel> train_native_model(const std::vector<TrainingRow>& rows);

// The training rows of the skill model: every example of every prompt paired
// with the prompt's name, sorted by name then example, as question shapes.
std::vector<TrainingRow> skill_training_rows(const PromptSet& prompts);

// An optional model under a reader-writer lock: decision steps read it, a
// reload replaces it. A model once made never changes, so readers share it.
class NativeModelCell {
 public:
  NativeModelCell() = default;
  explicit NativeModelCell(std::optional<NativeModel> m) { set(std::move(m)); }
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
  void set(std::optional<NativeModel> m) {
    std::shared_ptr<const NativeModel> fresh;
    if (m) fresh = std::make_shared<const NativeModel>(std::move(*m));
    std::unique_lock lk(mu_);
    model_.swap(fresh);
    lk.unlock();  // the replaced model is freed outside the lock
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const NativeModel> model_;  // guarded by mu_
};

}  // namespace zelph
