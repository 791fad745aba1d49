// The miner's report: the record one run fills, its pretty JSON form, its
// markdown form, and the compact JSON of the measured tuning that --apply
// stores. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/tuning.hpp"

namespace zelph {

// One served-by label of the window.
struct Lane {
  std::string served_by;
  uint64_t requests = 0;
  bool model_free = false;
  int64_t p50_ms = 0;
  int64_t p95_ms = 0;
  double cost_usd = 0;
  bool operator==(const Lane&) const = default;
};

// A question shape that still needed a model.
struct Miss {
  std::string shape;
  uint64_t count = 0;
  std::optional<std::string> example;
  bool operator==(const Miss&) const = default;
};

// How the shadow decisions of one kind fared at one confidence threshold.
struct CalibrationRow {
  std::string kind;  // "plan" or "tool"
  double threshold = 0;
  uint64_t covered = 0;
  uint64_t total = 0;
  double precision = 0;
  bool operator==(const CalibrationRow&) const = default;
};

// One native decision model trained by the run.
struct NativeTaskReport {
  std::string task;
  uint64_t examples = 0;
  std::vector<std::string> labels;
  std::optional<double> holdout_accuracy;
  std::optional<double> recommended_threshold;
  bool saved = false;
  bool operator==(const NativeTaskReport&) const = default;
};

struct MineReport {
  uint64_t window_hours = 0;
  uint64_t traces = 0;  // answered + failed
  // The requests that the share, the latencies and the spend are over, and
  // those left out of them because they ended in an error.
  uint64_t answered = 0;
  uint64_t failed = 0;
  double model_free_share = 0;
  int64_t p50_ms = 0;
  int64_t p95_ms = 0;
  double cost_usd = 0;
  std::vector<Lane> lanes;
  std::vector<Miss> top_misses;
  uint64_t learned_from_logs = 0;
  std::vector<std::string> quarantined;
  std::vector<std::pair<std::string, uint64_t>> vocab_suggestions;
  Tuning tuning;
  uint64_t heal_events = 0;
  uint64_t pruned = 0;
  std::vector<CalibrationRow> decision_calibration;
  std::vector<NativeTaskReport> native;
};

// The pretty JSON text of the report: every member in declared order, absent
// optionals as null, no line break after the closing brace. Never fails.
std::string report_to_json(const MineReport& report);

// The markdown report, ending with the line feed of its last line.
std::string render_report_markdown(const MineReport& report);

// The compact JSON of a Tuning as stored under the kv key "tuning".
std::string tuning_to_json(const Tuning& tuning);

}  // namespace zelph
