// What the Router takes over at start from outside the configuration file:
// the miner's stored tuning and the plan model's training rows. Called while
// the Router is built (blocking reads of the trace store); the miner uses
// build_examples_index too. Any thread.
#pragma once

#include <string>
#include <vector>

#include "config/catalog.hpp"
#include "config/config.hpp"
#include "native/training.hpp"

namespace zelph {

// Reads the Tuning stored under "tuning" in the store at `store_path` and
// applies it to `config`: a measured hedge delay replaces a configured one
// (it never switches hedging on), measured time-outs replace those of the
// models they name, and a measured decision confidence replaces
// `decisions.min_confidence` when that section exists. Then logs INFO
// "applied miner tuning" {hedge_after_ms}. A missing, unreadable or
// unparsable value changes nothing and logs nothing. Blocks on SQLite.
void apply_miner_tuning(Config& config, const std::string& store_path);

// The plan model's training rows: each example of each operation (label: the
// operation name), then each unsupported example (label "UNSUPPORTED"), each
// text replaced by its question shape with an empty vocabulary. Order kept,
// nothing removed.
std::vector<TrainingRow> build_examples_index(const std::vector<std::string>& unsupported_examples,
                                              const std::vector<PlanOperation>& operations);

}  // namespace zelph
