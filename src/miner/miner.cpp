/*
 * Turns a window of stored traces into a report and, with apply, into changes to the store and the
 * learned routes. Rows stream one at a time into a WindowScan, which keeps totals, latencies and
 * the texts later steps need. Its steps then fill the report in a fixed order, because the tuning
 * step reads latencies that the measuring step has sorted. Native training and the heal log read
 * through the same read-only connection. The write-back follows in the order tuning, flush, prune,
 * routes, flush, while a WriteCheck tallies what was queued, refused or lost.
 */
#include "miner/miner.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "execution/route_persist.hpp"
#include "miner/measures.hpp"
#include "native/training.hpp"
#include "router/router.hpp"
#include "router/startup_loading.hpp"
#include "store/store_reader.hpp"
#include "store/trace_store.hpp"

namespace zelph {

namespace {

// Caps on the report's two ranked lists. Both are sorted by count before they are cut, so only the
// entries with the lowest counts drop out.
constexpr size_t kTopMisses = 30;
constexpr size_t kTopVocabulary = 40;
// Distinct questions a word must occur in before it is suggested. The Markdown report spells this
// out as "three or more", so the two must change together.
constexpr size_t kMinVocabularyQuestions = 3;
// A plan threshold is proposed only when it meets this precision and the minimum coverage below:
// 29 agreements out of 30 covered give 0.967 and fail, while 49 out of 50 give 0.98 and pass.
constexpr double kMinConfidencePrecision = 0.98;
constexpr uint64_t kMinConfidenceCovered = 30;
// Applies when prompts are selected automatically but no decisions section sets a target of its
// own.
constexpr double kDefaultTargetPrecision = 0.98;

// substr() clamps the length, so a string shorter than the prefix compares unequal instead of
// throwing.
bool miner_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A clock before the epoch counts as 0, which also keeps the later cast of this time to an
// unsigned value from wrapping.
int64_t wall_now(const Clock& clock) { return std::max<int64_t>(clock.wall_ms(), 0); }

// What the store did with the run's writes, checked at each flush: writes
// counted as lost since the run began, and whether every flush was
// answered.
class WriteCheck {
 public:
  // The store's loss counter runs on across runs, so its value here is the baseline that failure()
  // subtracts.
  explicit WriteCheck(TraceStore& store) : store_(store), lost_before_(store.lost()) {}

  // For writes handed to the store, whose loss shows only later in its loss counter. A heal-log
  // entry turned away at once goes to refused() instead, so no write is counted twice.
  void queued(uint64_t n = 1) { writes_ += n; }
  void refused() { ++refused_; }

  // Flushes and takes stock.
  void flush() {
    // The mark is never cleared: a later flush that succeeds does not hide an earlier one that
    // went unanswered.
    if (!store_.flush_confirmed()) unconfirmed_ = true;
  }

  // Call after flush(), since the fate of a write still in the queue is not known yet. With 5
  // writes queued, 1 refused and 2 of the queued ones lost, the message says 3 of 6 could not be
  // stored. If nothing was lost or refused but a flush went unanswered, it says only that storing
  // could not be confirmed.
  std::optional<Error> failure() const {
    const uint64_t lost = store_.lost() - lost_before_;
    if (lost == 0 && refused_ == 0 && !unconfirmed_) return std::nullopt;
    const uint64_t all = writes_ + refused_;
    std::vector<std::string> causes;
    if (lost > 0) {
      std::string reason = store_.last_loss_reason();
      causes.push_back(fmt::format("the store's writer lost {} of them: {}", lost,
                                   reason.empty() ? std::string("no reason given") : reason));
    }
    if (refused_ > 0) causes.push_back(fmt::format("{} heal-log entries found the store's queue full", refused_));
    if (unconfirmed_) {
      causes.push_back("the store's writer did not confirm the commit in time (the database may be locked by "
                       "another process)");
    }
    std::string message = lost + refused_ > 0
                              ? fmt::format("could not store {} of the run's {} writes", lost + refused_, all)
                              : fmt::format("could not confirm that the run's {} writes were stored", all);
    if (causes.size() == 1) return Error(std::move(message), {std::move(causes[0])});
    return Error(std::move(message), std::move(causes));
  }

 private:
  TraceStore& store_;
  const uint64_t lost_before_;
  uint64_t writes_ = 0;
  uint64_t refused_ = 0;
  bool unconfirmed_ = false;
};

// What the run keeps of the window: everything the later steps need, built
// one row at a time so that the window itself is never held.
class WindowScan {
 public:
  // Keeps a reference to `vocab`, so that vector must outlive the scan. A row counts as served by
  // a model when its served_by is one of the configured names collected here.
  WindowScan(const Config& config, const std::vector<std::string>& vocab) : vocab_(vocab) {
    for (const ModelConfig& m : config.models) model_names_.insert(m.name);
    learning_ = config.routing.learned_routes.enabled;
  }

  // Sorts one row into the tallies. Shadow and label rows leave first, so they count neither as
  // traces nor towards cost. Error rows leave only after the call bookkeeping, so a failed request
  // can still report the result of an earlier tool call.
  void add(TraceRow&& row) {
    if (miner_starts_with(row.surface, "shadow:")) {
      if (row.surface == "shadow:plan") {
        plan_calibration_.add(row.confidence, row.outcome == "agree");
      } else if (row.surface == "shadow:tool") {
        tool_calibration_.add(row.confidence, row.outcome == "agree");
      }
      return;
    }
    if (miner_starts_with(row.surface, "label:")) return;

    ++traces_;
    const bool model_served = model_names_.count(row.served_by) > 0;
    // A result without an error flag is taken as an error, so an unclear result never teaches a
    // route and counts against the route that made the call. If a call id comes up again, the
    // later row wins.
    if (row.result_for) results_.insert_or_assign(*row.result_for, row.result_error.value_or(true));
    // A turn is kept only when every field that learning needs is there. Whether it was clean is
    // not known yet, because the result arrives in another row; the call id joins the two after
    // the scan.
    if (learning_ && model_served && row.question && row.tool && row.tool_args && row.call_id) {
      turns_.push_back(Turn{row.scope, *row.question, *row.tool, *row.tool_args, *row.call_id});
    }
    if (row.served_by == "learned-route" && row.call_id) route_calls_.emplace_back(row.shape, *row.call_id);
    if (row.outcome == "error") return;

    ++answered_;
    const int64_t latency = static_cast<int64_t>(row.latency_ms);
    cost_ += row.cost_usd;
    if (is_model_free(row.served_by)) ++model_free_;
    // A row that carries a tool result continues an earlier call, so it is not counted as a miss,
    // though its latency and cost still go into its lane.
    if (model_served && !row.result_for) {
      MissCount& miss = misses_[row.shape];
      ++miss.count;
      if (!miss.example && row.question) miss.example = *row.question;
    }
    if (model_served && row.question) add_vocabulary(*row.question);
    // The label is moved into the key, so every read of row.served_by has to come before this
    // line.
    LaneTotals& lane = lanes_[std::move(row.served_by)];
    lane.latencies.push_back(latency);
    lane.cost += row.cost_usd;
  }

  // Fills the window's measures of the report; the lanes' latencies are
  // sorted afterwards.
  void measure(MineReport& report) {
    report.traces = traces_;
    report.answered = answered_;
    // add() counts a trace before it turns error rows away and an answer after that, so the
    // difference is exactly the rows with outcome "error".
    report.failed = traces_ - answered_;
    report.cost_usd = cost_;
    report.model_free_share =
        answered_ == 0 ? 0.0 : static_cast<double>(model_free_) / static_cast<double>(answered_);
    // Percentiles of single lanes cannot be combined, so the overall ones need all latencies
    // together. For 10, 20, 30 and 40 ms, p50 is at index round(0.5 * 3) = 2, which is 30 ms, and
    // p95 at round(2.85) = 3, which is 40 ms.
    std::vector<int64_t> all;
    all.reserve(answered_);
    for (auto& [label, lane] : lanes_) {
      std::sort(lane.latencies.begin(), lane.latencies.end());
      all.insert(all.end(), lane.latencies.begin(), lane.latencies.end());
      report.lanes.push_back(Lane{label, lane.latencies.size(), is_model_free(label),
                                  percentile_sorted(lane.latencies, 0.5), percentile_sorted(lane.latencies, 0.95),
                                  lane.cost});
    }
    std::sort(all.begin(), all.end());
    report.p50_ms = percentile_sorted(all, 0.5);
    report.p95_ms = percentile_sorted(all, 0.95);
    // Ties are broken by name, because the lanes come from an unordered map and would otherwise
    // change places between runs.
    std::sort(report.lanes.begin(), report.lanes.end(), [](const Lane& a, const Lane& b) {
      return a.requests != b.requests ? a.requests > b.requests : a.served_by < b.served_by;
    });

    for (auto& [shape, m] : misses_) report.top_misses.push_back(Miss{shape, m.count, m.example});
    std::sort(report.top_misses.begin(), report.top_misses.end(), [](const Miss& a, const Miss& b) {
      return a.count != b.count ? a.count > b.count : a.shape < b.shape;
    });
    if (report.top_misses.size() > kTopMisses) report.top_misses.resize(kTopMisses);
  }

  // Learning from the clean logged turns, then the quarantine rule.
  void learn_and_quarantine(Router& router, bool apply, MineReport& report, WriteCheck& writes) {
    // Turns and route calls are both judged by the results of their calls; without any result
    // there is nothing to learn or to hold against a route.
    if (results_.empty()) return;
    const auto& allow = router.config.routing.learned_routes.allow_tools;
    for (const Turn& t : turns_) {
      auto it = results_.find(t.call_id);
      // Learns only from a call whose result is in the window and was no error; a call without a
      // result proves nothing either way.
      if (it == results_.end() || it->second) continue;
      // An empty allow list lets every tool through.
      if (!allow.empty() && std::find(allow.begin(), allow.end(), t.tool) == allow.end()) continue;
      // A trace keeps the question, not the rest of its request: a
      // constant the question writes is known to come from there, any
      // other stays unknown, and a route held with the same arguments
      // keeps the runs its turns taught.
      LearnContext context;
      context.arguments = question_argument_context(t.question, router.route_memory.vocab(), t.tool_args);
      context.question_only = true;
      // This runs without apply too; mine() persists the learned routes only with it.
      if (router.route_memory.learn(t.scope, t.question, t.tool, t.tool_args, std::nullopt, false, std::nullopt, {},
                                    std::nullopt, std::move(context))) {
        ++report.learned_from_logs;
      }
    }

    struct Counts {
      uint32_t clean = 0;
      uint32_t errors = 0;
    };
    std::map<std::string, Counts> counts;
    for (const auto& [shape, call_id] : route_calls_) {
      auto it = results_.find(call_id);
      if (it == results_.end()) continue;
      Counts& c = counts[shape];
      if (it->second) {
        // Both counters stop at their maximum instead of wrapping to 0, which would make a failing
        // shape look healthy.
        c.errors = c.errors == UINT32_MAX ? c.errors : c.errors + 1;
      } else {
        c.clean = c.clean == UINT32_MAX ? c.clean : c.clean + 1;
      }
    }
    const uint32_t after = router.config.heal.quarantine_after_failures;
    for (const auto& [shape, c] : counts) {
      // Errors must reach the configured number and also outnumber the clean results. With a limit
      // of 3, a shape with 3 errors and 2 clean results is quarantined, one with 3 and 3 is not.
      // Even a limit of 0 needs at least one error.
      if (c.errors < after || c.errors <= c.clean) continue;
      report.quarantined.push_back(shape);
      // Without apply the shape is only listed in the report.
      if (!apply) continue;
      std::string reason = fmt::format("miner: {} errors vs {} clean", c.errors, c.clean);
      // The heal log gets an entry only when the route memory reports that the call quarantined
      // something, so a shape that changes nothing leaves no entry.
      if (router.route_memory.quarantine_shape(shape, reason) > 0 && router.trace_store) {
        if (router.trace_store->heal("quarantine", shape,
                                     fmt::format("miner: {} error results vs {} clean", c.errors, c.clean))) {
          writes.queued();
        } else {
          writes.refused();
        }
      }
    }
    std::sort(report.quarantined.begin(), report.quarantined.end());
  }

  // Ranks words by the number of different questions they occur in, not by how often they occur: a
  // question asked a hundred times adds one.
  void suggest_vocabulary(MineReport& report) const {
    for (const auto& [word, questions] : word_questions_) {
      if (questions.size() >= kMinVocabularyQuestions) report.vocab_suggestions.emplace_back(word, questions.size());
    }
    auto& v = report.vocab_suggestions;
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    if (v.size() > kTopVocabulary) v.resize(kTopVocabulary);
  }

  // The per-model time-outs and the hedge delay; the latencies are sorted.
  void propose_tuning(const Config& config, Tuning& tuning) const {
    // A set, so that a model name configured twice does not put its latencies into the pool twice.
    std::set<std::string> fast;
    for (const ModelConfig& m : config.models) {
      if (m.tier == Tier::Fast) fast.insert(m.name);
      auto it = lanes_.find(m.name);
      if (it == lanes_.end() || it->second.latencies.size() < kMinTuningSamples) continue;
      // Lanes are keyed by served_by, which for a model's answers is its configured name. A p99 of
      // 4200 ms gives ceil(8.4) = 9 seconds; a p99 of 1000 ms would give 2 and is raised to 5.
      tuning.timeouts_secs.insert_or_assign(m.name, timeout_secs_for_p99(percentile_sorted(it->second.latencies, 0.99)));
    }
    std::vector<int64_t> pooled;
    for (const std::string& name : fast) {
      auto it = lanes_.find(name);
      if (it != lanes_.end()) pooled.insert(pooled.end(), it->second.latencies.begin(), it->second.latencies.end());
    }
    // The pool is several sorted runs one after another, not one sorted list, hence the percentile
    // that sorts first. A p90 of 410 ms gives a delay of 500 ms, and one of 120 ms gives the
    // minimum of 300.
    if (pooled.size() >= kMinTuningSamples) tuning.hedge_after_ms = hedge_ms_for_p90(percentile(pooled, 0.9));
  }

  // Writes one row per threshold for each kind that had shadow decisions, then picks the lowest
  // plan threshold that meets both minimums. If 0.7 and 0.9 both qualify, 0.7 is proposed. Tool
  // rows are reported but never set the proposal.
  void calibrate(MineReport& report) const {
    auto rows = [&](const char* kind, const CalibrationCounts& c) {
      if (c.total == 0) return;
      for (size_t i = 0; i < kCalibrationThresholds.size(); ++i) {
        double precision =
            c.covered[i] == 0 ? 0.0 : static_cast<double>(c.agreed[i]) / static_cast<double>(c.covered[i]);
        report.decision_calibration.push_back(
            CalibrationRow{kind, kCalibrationThresholds[i], c.covered[i], c.total, precision});
      }
    };
    rows("plan", plan_calibration_);
    rows("tool", tool_calibration_);
    for (const CalibrationRow& r : report.decision_calibration) {
      if (r.kind != "plan" || r.covered < kMinConfidenceCovered || r.precision < kMinConfidencePrecision) continue;
      auto& best = report.tuning.decision_min_confidence;
      if (!best || r.threshold < *best) best = r.threshold;
    }
  }

 private:
  // A tool call made by a model, held until the scan is over and its result can be looked up by
  // call_id.
  struct Turn {
    uint64_t scope;
    std::string question;
    std::string tool;
    std::string tool_args;
    std::string call_id;
  };
  struct MissCount {
    uint64_t count = 0;
    std::optional<std::string> example;
  };
  struct LaneTotals {
    std::vector<int64_t> latencies;
    double cost = 0;
  };

  // Gives each distinct question a small number, the map's size before the insert, so the first
  // gets 0 and the second 1. A repeated question keeps its number, and the sets per word then
  // count it once without storing its text for every word.
  void add_vocabulary(const std::string& question) {
    std::vector<std::string> words = vocabulary_candidates(question, vocab_);
    if (words.empty()) return;
    auto [it, fresh] = question_ids_.try_emplace(question, static_cast<uint32_t>(question_ids_.size()));
    (void)fresh;
    for (std::string& w : words) word_questions_[std::move(w)].insert(it->second);
  }

  const std::vector<std::string>& vocab_;
  std::unordered_set<std::string> model_names_;
  bool learning_ = false;

  uint64_t traces_ = 0;
  uint64_t answered_ = 0;
  uint64_t model_free_ = 0;
  double cost_ = 0;
  std::unordered_map<std::string, LaneTotals> lanes_;
  std::unordered_map<std::string, MissCount> misses_;
  std::unordered_map<std::string, bool> results_;  // call id -> was an error
  std::vector<Turn> turns_;
  std::vector<std::pair<std::string, std::string>> route_calls_;  // (shape, call id)
  std::unordered_map<std::string, uint32_t> question_ids_;
  std::unordered_map<std::string, std::unordered_set<uint32_t>> word_questions_;
  CalibrationCounts plan_calibration_;
  CalibrationCounts tool_calibration_;
};

// The native step: one model per task from the label rows of the whole store
// (read once for all tasks) and the built-in examples. Stores each model with
// apply; `writes` counts what was queued.
Result<void> train_native_models(Router& router, SqliteConnection& conn, bool apply, MineReport& report,
                                 uint64_t& writes) {
  const Config& config = router.config;
  // A decisions section brings its own target. Without one, training is still worthwhile for
  // automatic prompt selection; with neither, the step ends successfully and reports no models.
  double target = kDefaultTargetPrecision;
  if (config.decisions) {
    target = config.decisions->target_precision;
  } else if (!config.prompts.auto_select) {
    return {};
  }
  constexpr std::array<std::string_view, 3> kTasks = {"plan", "tool", "skill"};
  std::array<std::vector<TrainingRow>, kTasks.size()> examples;
  ZELPH_TRY(for_each_label_trace(conn, kMineRowLimit, [&](TraceRow&& row) {
    if (!row.tool) return;
    // Relies on the reader passing only label rows: substr() throws if the surface is shorter than
    // the prefix. "label:plan" leaves "plan".
    std::string_view task = std::string_view(row.surface).substr(std::string_view("label:").size());
    for (size_t i = 0; i < kTasks.size(); ++i) {
      // The task names differ, so at most one of them matches and the row's strings are moved from
      // only once.
      if (task == kTasks[i]) examples[i].push_back(TrainingRow{std::move(row.shape), std::move(*row.tool)});
    }
  }));
  for (size_t i = 0; i < kTasks.size(); ++i) {
    const std::string task(kTasks[i]);
    std::vector<TrainingRow>& rows = examples[i];
    if (task == "skill") {
      auto more = skill_training_rows(router.prompt_set.prompts);
      rows.insert(rows.end(), more.begin(), more.end());
    } else if (task == "plan" && router.plan_catalog) {
      auto more = build_examples_index(router.plan_catalog->config.unsupported_examples, router.plan_catalog->operations);
      rows.insert(rows.end(), more.begin(), more.end());
    }
    std::optional<NativeModel> model = train_with_holdout(rows, target);
    // A task for which no model could be trained gets no entry in the report and leaves the stored
    // value under its key alone.
    if (!model) continue;
    if (apply && router.trace_store) {
      router.trace_store->put_kv("native:" + task, write_native_model(*model));
      ++writes;
    }
    report.native.push_back(NativeTaskReport{task, rows.size(), model->labels, model->holdout_accuracy,
                                             model->recommended_threshold, apply});
    // Swapping with an empty vector gives the memory back before the next task trains, which
    // clear() would not do. The report entry above has already read the size.
    std::vector<TrainingRow>().swap(rows);
  }
  return {};
}

}  // namespace

namespace {

// Retention through a read-write connection of its own, opened once the
// store is examined again (it was opened by name at the start, and is
// opened by name here) and never creating it: a store gone meanwhile is
// not made anew.
PruneOutcome prune_store(const std::string& path, uint64_t retention_days, const Clock& clock,
                         const PruneOptions& options) {
  Result<SqliteConnection> opened =
      open_examined_store(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return PruneOutcome{0, std::move(opened).error()};
  SqliteConnection conn = std::move(opened).value();
  // Waits up to 5 seconds for a lock that another connection holds before a statement fails as
  // busy.
  Result<void> busy = conn.set_busy_timeout(5000);
  if (!busy.ok()) return PruneOutcome{0, std::move(busy).error()};
  return prune_traces(conn, retention_days, clock, options);
}

}  // namespace

// Reads strictly: a value of another storage class ends the read with an error naming the column,
// instead of letting SQLite convert it silently.
Result<std::vector<HealEntry>> read_heal_log(SqliteConnection& conn, int64_t since_ms) {
  ZELPH_TRY_ASSIGN(SqliteStatement st,
                   conn.prepare("SELECT ts_ms, kind, subject, detail FROM heal_log WHERE ts_ms >= ?1 ORDER BY ts_ms ASC"));
  ZELPH_TRY(st.bind_int64(1, since_ms));
  std::vector<HealEntry> out;
  for (;;) {
    ZELPH_TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) break;
    if (st.column_type(0) != SqlType::Integer) {
      return Error(fmt::format("heal_log column 0 (ts_ms): unexpected storage class {}", sql_type_name(st.column_type(0))));
    }
    HealEntry e;
    e.ts_ms = st.column_int64(0);
    // Indexed by column minus one, so this order must follow the column order of the SELECT. Each
    // text is copied because SQLite's column memory is valid only until the next step.
    std::string* texts[] = {&e.kind, &e.subject, &e.detail};
    for (int col = 1; col <= 3; ++col) {
      if (st.column_type(col) != SqlType::Text) {
        return Error(fmt::format("heal_log column {}: unexpected storage class {}", col,
                                 sql_type_name(st.column_type(col))));
      }
      *texts[col - 1] = std::string(st.column_bytes(col));
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// One batch of the prune: deletes up to `rows` prunable rows from `from` on,
// moves `from` to the newest deleted and returns how many. A batch is one
// statement in its own transaction: when it fails, none of its rows is gone
// and `from` stays.
Result<uint64_t> prune_batch(SqliteConnection& conn, int64_t& from, int64_t cutoff, size_t rows) {
  // The oldest prunable rows from `from` on, by the ts_ms index, deleted in
  // the statement's own transaction. Moving `from` along keeps the label
  // rows that are kept from being scanned again by every batch.
  constexpr std::string_view kBatch =
      "DELETE FROM traces WHERE rowid IN (SELECT rowid FROM traces WHERE ts_ms >= ?1 AND ts_ms < ?2 AND "
      "(surface IS NULL OR surface NOT GLOB 'label:*') ORDER BY ts_ms LIMIT ?3) RETURNING ts_ms";
  ZELPH_TRY_ASSIGN(SqliteStatement st, conn.prepare(kBatch));
  ZELPH_TRY(st.bind_int64(1, from));
  ZELPH_TRY(st.bind_int64(2, cutoff));
  ZELPH_TRY(st.bind_int64(3, static_cast<int64_t>(rows)));
  uint64_t n = 0;
  int64_t newest = from;
  // SQLite makes all changes of a DELETE with RETURNING in the first step and then hands out the
  // rows. Stepping to the end counts them and lets the statement finish and commit.
  for (;;) {
    ZELPH_TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) break;
    ++n;
    if (st.column_type(0) == SqlType::Integer) newest = std::max(newest, st.column_int64(0));
  }
  // Set only after every step has succeeded. The query's lower bound includes this time: if the
  // limit cut off rows that share the newest timestamp, the next batch still finds them.
  from = newest;
  return n;
}

}  // namespace

PruneOutcome prune_traces(SqliteConnection& conn, uint64_t retention_days, const Clock& clock,
                          const PruneOptions& options) {
  const int64_t cutoff = retention_cutoff_ms(wall_now(clock), retention_days);
  // At least 1, since a batch of 0 rows would never count as short and the loop below would not
  // end.
  size_t rows = std::clamp<size_t>(options.batch_rows, 1, kPruneBatchMax);
  // Starts below every possible timestamp, so the first batch begins with the oldest row.
  int64_t from = std::numeric_limits<int64_t>::min();
  PruneOutcome out;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    Result<uint64_t> batch = prune_batch(conn, from, cutoff, rows);
    if (!batch.ok()) {
      out.error = std::move(batch).error();
      return out;
    }
    const uint64_t n = *batch;
    out.deleted += n;
    // Fewer rows than asked for: nothing older than the cutoff is left.
    if (n < rows) break;
    // Steers by the time of the delete alone; the callback and the pause come later. With the 200
    // ms target, 1000 rows that took 250 ms become 500, and 1000 that took 30 ms become 2000.
    // Between 50 and 200 ms the size stays, which keeps it from swinging.
    if (options.adapt) {
      const auto took = std::chrono::steady_clock::now() - started;
      if (took > kPruneBatchTarget) {
        rows = std::max(rows / 2, kPruneBatchMin);
      } else if (took < kPruneBatchTarget / 4) {
        rows = std::min(rows * 2, kPruneBatchMax);
      }
    }
    if (options.between_batches) options.between_batches(out.deleted);
    if (options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
  }
  return out;
}

std::vector<Error> MineOutcome::write_back_failures() const {
  std::vector<Error> out;
  // Pointers, so the errors are copied only into the result and the outcome keeps its own.
  for (const std::optional<Error>* e : {&write_error, &prune_error, &persist_error}) {
    if (*e) out.push_back(**e);
  }
  return out;
}

Result<MineOutcome> mine(Router& router, const MineOptions& options) {
  if (!router.trace_store) {
    if (router.config.store && router.trace_store_error) {
      return router.trace_store_error->context(fmt::format("cannot open the trace store {}", router.config.store->path));
    }
    return Error("no `store` configured: nothing to mine");
  }
  const Clock& clock = options.clock ? *options.clock : system_clock();
  TraceStore& store = *router.trace_store;
  // Traces still queued in this process reach the database before the window is read. The
  // WriteCheck is made after this flush, so losses it brings to light are not blamed on the run.
  store.flush();
  WriteCheck writes(store);
  const std::string reading = fmt::format("reading the trace store {}", store.path());

  MineOutcome outcome;
  MineReport& report = outcome.report;
  report.window_hours = options.since_hours;
  {
    // The read connection lives only inside this block, so it is closed before the prune starts
    // deleting.
    Result<SqliteConnection> opened = open_store_readonly(store.path());
    if (!opened.ok()) return std::move(opened).error().context(reading);
    SqliteConnection conn = std::move(opened).value();
    const int64_t start = window_start_ms(wall_now(clock), options.since_hours);

    WindowScan scan(router.config, router.route_memory.vocab());
    uint64_t read = 0;
    auto counted = [&](TraceRow&& row) {
      scan.add(std::move(row));
      if (++read % kMineProgressEvery == 0 && options.progress) options.progress(read, false);
    };
    Result<uint64_t> window = for_each_trace(conn, start, kMineRowLimit, counted);
    // Runs before the error check, so a progress display gets its closing call even when the read
    // broke off.
    if (options.progress) options.progress(read, true);
    if (!window.ok()) return std::move(window).error().context(reading);

    scan.measure(report);
    scan.learn_and_quarantine(router, options.apply, report, writes);
    scan.suggest_vocabulary(report);
    report.tuning.measured_at_ms = static_cast<uint64_t>(wall_now(clock));
    scan.propose_tuning(router.config, report.tuning);
    scan.calibrate(report);
    uint64_t model_writes = 0;
    Result<void> trained = train_native_models(router, conn, options.apply, report, model_writes);
    writes.queued(model_writes);
    if (!trained.ok()) return std::move(trained).error().context(reading);
    auto heal = read_heal_log(conn, start);
    // An unreadable heal log does not fail the run; the report then shows 0 events.
    report.heal_events = heal.ok() ? heal->size() : 0;
  }

  if (options.apply) {
    store.put_kv(kTuningKvKey, tuning_to_json(report.tuning));
    writes.queued();
    // Everything queued is committed before the delete starts, so that the
    // store's writer and the delete never wait for each other's lock.
    writes.flush();
    if (router.config.store) {
      PruneOutcome pruned =
          prune_store(router.config.store->path, router.config.store->retention_days, clock, options.prune);
      // Rows deleted before a failure are gone: the report counts them.
      report.pruned = pruned.deleted;
      if (pruned.error) {
        outcome.prune_error = std::move(*pruned.error)
                                  .context(pruned.deleted == 0
                                               ? std::string("could not prune traces")
                                               : fmt::format("could not prune traces after deleting {} rows", pruned.deleted));
      }
    }
    // Comes after the prune and runs even if that failed; each failure has its own field in the
    // outcome.
    Result<void> persisted = persist_learned_routes(router);
    writes.queued();
    if (!persisted.ok()) outcome.persist_error = std::move(persisted).error().context("could not persist learned routes");
    writes.flush();
    // Taken after the second flush, so it covers both halves of the write-back and the heal-log
    // entries queued earlier.
    outcome.write_error = writes.failure();
  }
  return outcome;
}

}  // namespace zelph
