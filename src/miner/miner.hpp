// One run of the miner over the trace store: reads the recent window of
// traces in one pass, measures lanes, latency, cost and the shapes that still
// needed a model, learns routes from clean logged turns, finds failing learned
// routes, suggests vocabulary, proposes tuning, calibrates the decision
// thresholds from shadow traces, retrains the native decision models with a
// hold-out and, when told to apply, writes all of it back. Synchronous:
// blocks the calling thread on the database, the store's writer and files.
#pragma once

#include <chrono>
#include <cstddef>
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

// How retention deletes old traces: in short transactions with pauses
// between them, so that another writer of the store (a running gateway,
// this process's own store writer) gets the database's write lock well
// within its busy time-out.
struct PruneOptions {
  // Rows the first batch deletes; with `adapt`, later batches grow or shrink
  // so that each takes about kPruneBatchTarget.
  size_t batch_rows = 1000;
  bool adapt = true;
  // Time between two batches; longer than SQLite's longest sleep (100 ms)
  // between two tries of a writer that is waiting for the lock.
  std::chrono::milliseconds pause{120};
  // Called between two batches (not after the last) with the rows deleted
  // so far; tests write from another connection there.
  std::function<void(uint64_t deleted)> between_batches;
};
inline constexpr std::chrono::milliseconds kPruneBatchTarget{200};
inline constexpr size_t kPruneBatchMin = 100;
inline constexpr size_t kPruneBatchMax = 20'000;

struct MineOptions {
  uint64_t since_hours = 24;
  bool apply = false;
  const Clock* clock = nullptr;  // wall clock; null: the system clock
  // Called with the number of window rows read so far every
  // kMineProgressEvery rows, and once with `done` when the window is read.
  std::function<void(uint64_t rows, bool done)> progress;
  PruneOptions prune;
};

// The report, and what failed of the write-back (only with apply), each
// error saying what failed and, as its cause, why.
struct MineOutcome {
  MineReport report;
  // Writes of the run (models, heal-log entries, tuning, the route
  // snapshot) that the store lost, or whose commit it did not confirm.
  std::optional<Error> write_error;
  std::optional<Error> prune_error;
  std::optional<Error> persist_error;
  // The failures above in that order; empty when the run wrote everything.
  std::vector<Error> write_back_failures() const;
};

// Runs the miner over `router`'s trace store. Fails with "no `store`
// configured: nothing to mine" without a store, with "cannot open the trace
// store {path}" (caused by the store's error) when one is configured but
// could not be opened, and with "reading the trace store {path}" (caused by
// the error, naming a row that does not convert) when the window or the
// label rows cannot be read; what was applied before a failure stays
// applied. With apply, the run's writes are flushed before retention
// prunes, and retention deletes in batches (PruneOptions).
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

// What a prune did: the rows it deleted, and the failure that stopped it
// early, if one did (the batches before it stay deleted and are counted).
struct PruneOutcome {
  uint64_t deleted = 0;
  std::optional<Error> error;
};

// Deletes the traces older than `retention_days` before the clock's now,
// keeping label rows (the training data of the native models), oldest first
// in batches, each its own transaction. Blocks for the pauses.
PruneOutcome prune_traces(SqliteConnection& conn, uint64_t retention_days, const Clock& clock,
                          const PruneOptions& options = {});

}  // namespace zelph
