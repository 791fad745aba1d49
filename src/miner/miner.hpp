// One run of the miner over the trace store: reads the recent window of
// traces in one pass, measures lanes, latency, cost and the shapes that still
// needed a model, learns routes from clean logged turns, finds failing learned
// routes, suggests vocabulary, proposes tuning, calibrates the decision
// thresholds from shadow traces, retrains the native decision models with a
// hold-out and, when told to apply, writes all of it back. Synchronous:
// blocks the calling thread on the database, the store's writer and files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "miner/report.hpp"
#include "store/sqlite.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// Most trace rows one read takes (the oldest ones when there are more).
inline constexpr int64_t kMineRowLimit = 5'000'000;
// How many window rows pass between two progress calls.
inline constexpr uint64_t kMineProgressEvery = 100'000;

struct MineOptions {
  uint64_t since_hours = 24;
  bool apply = false;
  const Clock* clock = nullptr;  // wall clock; null: the system clock
  // Called with the number of window rows read so far every
  // kMineProgressEvery rows, and once with `done` when the window is read.
  std::function<void(uint64_t rows, bool done)> progress;
};

// The report, and what failed of the write-back (only with apply).
struct MineOutcome {
  MineReport report;
  std::optional<Error> prune_error;
  std::optional<Error> persist_error;
};

// Runs the miner over `router`'s trace store. Fails with "no `store`
// configured: nothing to mine" without a store, and with the store's error
// when the window or the label rows cannot be read; what was applied before
// a failure stays applied.
Result<MineOutcome> mine(Router& router, const MineOptions& options);

// One heal-log entry.
struct HealEntry {
  int64_t ts_ms = 0;
  std::string kind;
  std::string subject;
  std::string detail;
};

// The heal-log entries with ts_ms >= since_ms, oldest first.
Result<std::vector<HealEntry>> read_heal_log(SqliteConnection& conn, int64_t since_ms);

// Deletes the traces older than `retention_days` before the clock's now,
// keeping label rows (the training data of the native models). Returns the
// number of rows deleted.
Result<uint64_t> prune_traces(SqliteConnection& conn, uint64_t retention_days, const Clock& clock);

}  // namespace zelph
