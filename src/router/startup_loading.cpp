/*
 * Overlays stored measurements on the configuration and turns example questions into labelled
 * training rows. The stored text is parsed whole before the first field is written, and each
 * measurement is then applied independently of the others. The two functions share no state.
 */
#include "router/startup_loading.hpp"

#include "learn/shapes.hpp"
#include "store/store_reader.hpp"
#include "store/tuning.hpp"
#include "util/log.hpp"

namespace zelph {

void apply_miner_tuning(Config& config, const std::string& store_path) {
  std::optional<std::string> stored = kv_get(store_path, std::string(kTuningKvKey));
  if (!stored) return;
  Result<Tuning> tuning = Tuning::parse(*stored);
  if (!tuning.ok()) return;

  // Both sides must be set: 800 measured over 500 configured gives 800, while an unset delay stays
  // unset.
  if (tuning->hedge_after_ms && config.routing.hedge.after_ms) config.routing.hedge.after_ms = tuning->hedge_after_ms;
  for (ModelConfig& m : config.models) {
    auto it = tuning->timeouts_secs.find(m.name);
    if (it != tuning->timeouts_secs.end()) m.timeout_secs = it->second;
  }
  if (config.decisions && tuning->decision_min_confidence) {
    config.decisions->min_confidence = *tuning->decision_min_confidence;
  }
  // Logs the delay now in force, which is the configured one when the tuning held none.
  if (config.routing.hedge.after_ms) {
    log::info(kTargetRouter, "applied miner tuning", {{"hedge_after_ms", *config.routing.hedge.after_ms}});
  } else {
    log::info(kTargetRouter, "applied miner tuning");
  }
}

std::vector<TrainingRow> build_examples_index(const std::vector<std::string>& unsupported_examples,
                                              const std::vector<PlanOperation>& operations) {
  static const std::vector<std::string> kNoVocab;
  auto shape = [](const std::string& text) { return shape_of(text, scan_slots(text, kNoVocab)); };
  std::vector<TrainingRow> rows;
  for (const PlanOperation& op : operations) {
    for (const std::string& ex : op.examples) rows.push_back(TrainingRow{shape(ex), op.name});
  }
  // These rows come last, after those of the operations.
  for (const std::string& ex : unsupported_examples) rows.push_back(TrainingRow{shape(ex), "UNSUPPORTED"});
  return rows;
}

}  // namespace zelph
