// The miner over temporary trace stores filled with INSERTs.
#include "miner/miner.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "miner/export.hpp"
#include "miner/measures.hpp"
#include "router/router.hpp"
#include "store/store_reader.hpp"
#include "support/process.hpp"
#include "util/os_error.hpp"

namespace zelph {
namespace {

// The tests' fixed present. The manual clock starts here and insert() dates rows backwards from
// it, so window edges and retention ages do not depend on the machine's clock.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

// One trace row as the tests write it; unset optionals are NULL.
struct Row {
  std::string served_by;
  int64_t latency = 0;
  std::string shape = "s";
  std::string outcome = "ok";
  std::string surface = "complete";
  std::optional<std::string> question{};
  std::optional<std::string> tool{};
  std::optional<std::string> tool_args{};
  // Links two rows: a turn carries the id of the tool call it made, and the row that delivers the
  // result repeats that id in result_for.
  std::optional<std::string> call_id{};
  std::optional<std::string> result_for{};
  // Three states matter to the tests: true is a failed tool result, false a clean one, and unset
  // (NULL) a result whose outcome was not recorded.
  std::optional<bool> result_error{};
  double cost = 0;
  std::optional<double> confidence{};
  // Larger is older. insert() adds the row's running number to the timestamp, so the default of
  // 1000 keeps up to a thousand rows from being dated after kNow.
  int64_t age_ms = 1000;  // before kNow
  uint64_t scope = 0;
};

// Builds the row that reports a tool call's result. It keeps the default shape "s", so only the
// call id ties it to the turn it answers.
Row result_row(std::string call_id, std::optional<bool> error) {
  Row r;
  r.served_by = "client";
  r.result_for = std::move(call_id);
  r.result_error = error;
  return r;
}

// The start of each configuration; make() appends the store section and the test's own sections.
// Two models share the fast tier so that a test can check that their latencies are pooled, and
// "big" stands outside that tier.
constexpr const char* kModels =
    "providers: {p: {kind: openai}}\n"
    "models:\n"
    "  - {name: f1, provider: p, model: x, tier: fast, context_window: 1}\n"
    "  - {name: f2, provider: p, model: x, tier: fast, context_window: 1}\n"
    "  - {name: big, provider: p, model: x, tier: balanced, context_window: 1}\n";

// Gives each test a temporary folder, a manual clock and a Router over a SQLite file. The usual
// order is make(), insert(), run(), then checks on the report or on the database. Rows are written
// through a separate connection rather than the Router's trace store, so a test controls each
// column it needs, including NULLs and timestamps.
class MinerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  // The store is closed before its folder is removed; the other way round, the database file would
  // be deleted under an open connection.
  void TearDown() override {
    drop();
    std::filesystem::remove_all(dir_);
  }

  // Does nothing before the first make(), when router_ is still null, and skips the close for a
  // Router that has no store.
  void drop() {
    if (router_ && router_->trace_store) router_->trace_store->close(std::chrono::seconds(60));
    router_.reset();
  }

  // A fresh store (a new file) under a Router of `extra` configuration.
  Router& make(const std::string& extra = "", PromptSet prompts = {}, const std::string& store_extra = "") {
    drop();
    // A new number for each call gives a loop over cases an empty store every time. The row
    // counter ids_ is not reset, so row ids go on rising across the stores of one test.
    db_ = dir_ + "/traces" + std::to_string(++stores_) + ".db";
    // The pieces are joined as YAML text. store_extra lands inside the braces of the store
    // section, so it has to begin with a comma, as in ", retention_days: 0"; extra holds whole
    // top-level sections.
    auto config = parse_config(std::string(kModels) + "store: {path: " + db_ + store_extra + "}\n" + extra);
    EXPECT_TRUE(config.ok()) << config.error().chain_text();
    auto r = Router::create(std::move(config).value(), std::move(prompts), {}, ioc_.get_executor());
    EXPECT_TRUE(r.ok());
    router_ = std::move(r).value();
    // The reference is good only until the next make() or drop(), which releases this Router.
    return *router_;
  }

  SqliteConnection raw() const {
    // Opened without SQLITE_OPEN_CREATE, so a missing file is an error rather than a new empty
    // database: make() has to come first.
    auto c = SqliteConnection::open(db_, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c.ok());
    // Another connection may hold the write lock for a moment; waiting up to five seconds keeps
    // that from failing a test.
    EXPECT_TRUE(c->set_busy_timeout(5000).ok());
    return std::move(c).value();
  }

  // Writes all rows in one transaction, so other connections see the whole batch or none of it. A
  // failed assertion returns early, and closing the connection then rolls the batch back.
  void insert(const std::vector<Row>& rows) {
    SqliteConnection c = raw();
    ASSERT_TRUE(c.exec("BEGIN").ok());
    auto st = c.prepare(
        "INSERT INTO traces (id, ts_ms, surface, scope, question, shape, served_by, tool, tool_args, call_id, "
        "result_for, result_error, outcome, latency_ms, cost_usd, confidence) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
    ASSERT_TRUE(st.ok()) << st.error().chain_text();
    for (const Row& r : rows) {
      // The counter is raised here and the timestamp below uses the new value: the first row of a
      // test is "id1" and, at the default age, is dated kNow - 999.
      ASSERT_TRUE(st->bind_text(1, "id" + std::to_string(++ids_)).ok());
      // Rows of one age keep their insertion order: a millisecond apart.
      ASSERT_TRUE(st->bind_int64(2, kNow - r.age_ms + ids_).ok());
      ASSERT_TRUE(st->bind_text(3, r.surface).ok());
      // SQLite integers are signed 64-bit, so a scope above the signed maximum is stored as a
      // negative number with the same bits.
      ASSERT_TRUE(st->bind_int64(4, static_cast<int64_t>(r.scope)).ok());
      ASSERT_TRUE(st->bind_optional_text(5, r.question).ok());
      ASSERT_TRUE(st->bind_text(6, r.shape).ok());
      ASSERT_TRUE(st->bind_text(7, r.served_by).ok());
      ASSERT_TRUE(st->bind_optional_text(8, r.tool).ok());
      ASSERT_TRUE(st->bind_optional_text(9, r.tool_args).ok());
      ASSERT_TRUE(st->bind_optional_text(10, r.call_id).ok());
      ASSERT_TRUE(st->bind_optional_text(11, r.result_for).ok());
      if (r.result_error) {
        ASSERT_TRUE(st->bind_int64(12, *r.result_error ? 1 : 0).ok());
      } else {
        // An unset value is bound as NULL and not as 0, which would turn an unknown outcome into a
        // clean result.
        ASSERT_TRUE(st->bind_null(12).ok());
      }
      ASSERT_TRUE(st->bind_text(13, r.outcome).ok());
      ASSERT_TRUE(st->bind_int64(14, r.latency).ok());
      ASSERT_TRUE(st->bind_double(15, r.cost).ok());
      if (r.confidence) {
        ASSERT_TRUE(st->bind_double(16, *r.confidence).ok());
      } else {
        ASSERT_TRUE(st->bind_null(16).ok());
      }
      ASSERT_TRUE(st->step().ok());
      // SQLite refuses new bindings on a statement that has been stepped and not reset. A freshly
      // prepared one for each row avoids that and starts with no values left over from the
      // previous row.
      st = c.prepare(
          "INSERT INTO traces (id, ts_ms, surface, scope, question, shape, served_by, tool, tool_args, call_id, "
          "result_for, result_error, outcome, latency_ms, cost_usd, confidence) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
      ASSERT_TRUE(st.ok());
    }
    ASSERT_TRUE(c.exec("COMMIT").ok());
  }

  // The copies differ only in id and timestamp. With n at 0 this commits an empty transaction,
  // which the calibration cases without disagreements rely on.
  void insert_many(const Row& r, int n) { insert(std::vector<Row>(static_cast<size_t>(n), r)); }

  // Mines the current store at the manual clock's time, by default as a dry run over the last 24
  // hours. A failed run is recorded as a test failure and yields an empty outcome, so the caller's
  // later checks still execute.
  MineOutcome run(bool apply = false, uint64_t since_hours = 24) {
    MineOptions o;
    o.since_hours = since_hours;
    o.apply = apply;
    o.clock = &clock_;
    auto r = mine(*router_, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain_text());
    return r.ok() ? std::move(r).value() : MineOutcome{};
  }

  // Reads the first column of the first row, so the query must return a row, as COUNT(*) does even
  // over an empty table. Being a separate connection, it sees committed data only.
  int64_t count(const std::string& sql) {
    SqliteConnection c = raw();
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.ok());
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row);
    return st->column_int64(0);
  }

  // Reads by file path and not through the Router, so a value found here has reached the database
  // and is not merely held in memory.
  std::optional<std::string> kv(const std::string& key) { return kv_get(db_, key); }

  ManualClock clock_{kNow};
  // Only lends its executor to Router::create; no test runs it. It is declared before router_
  // because members are destroyed in reverse order and the Router must not outlive its executor.
  boost::asio::io_context ioc_;
  std::string dir_;
  std::string db_;
  int stores_ = 0;
  int ids_ = 0;
  std::shared_ptr<Router> router_;
};

// Builds the Router by hand because make() always configures a store. Both entry points must
// refuse, and the export must do so before it creates its output file.
TEST_F(MinerTest, WithoutStoreNothingIsRead) {
  auto config = parse_config(kModels);
  ASSERT_TRUE(config.ok());
  auto router = Router::create(std::move(config).value(), {}, {}, ioc_.get_executor());
  ASSERT_TRUE(router.ok());
  auto r = mine(**router, MineOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "no `store` configured: nothing to mine");
  auto e = export_decision_rows(**router, 24, dir_ + "/rows.jsonl");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().chain_text(), "no `store` configured");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rows.jsonl"));
}

// With no rows there is nothing to divide by and no latency to pick, so the share and the
// percentiles have to come out as 0. The tuning is still stamped with the time of the run.
TEST_F(MinerTest, EmptyWindow) {
  make();
  MineReport r = run().report;
  EXPECT_EQ(r.traces, 0u);
  EXPECT_EQ(r.model_free_share, 0.0);
  EXPECT_EQ(r.p50_ms, 0);
  EXPECT_EQ(r.p95_ms, 0);
  EXPECT_EQ(r.cost_usd, 0.0);
  EXPECT_TRUE(r.lanes.empty());
  EXPECT_TRUE(r.top_misses.empty());
  EXPECT_TRUE(r.decision_calibration.empty());
  EXPECT_TRUE(r.native.empty());
  EXPECT_EQ(r.tuning.measured_at_ms, static_cast<uint64_t>(kNow));
  EXPECT_EQ(r.window_hours, 24u);
}

// Each of the eleven rows varies one property, so a wrongly included row shifts a number. The
// shadow row, the label row and the one 25 hours old are no requests of the window, which leaves
// 8; the failed one is not answered, which leaves 7.
TEST_F(MinerTest, LanesTotalsAndMisses) {
  make();
  Row big{.served_by = "big", .latency = 100, .shape = "s1", .question = "first", .cost = 0.25};
  Row big2 = big;
  big2.latency = 300;
  big2.question = "second";
  Row tool_result = big;  // delivers a tool result: no miss
  tool_result.latency = 300;
  tool_result.result_for = "c9";
  tool_result.result_error = false;
  Row failed = big;
  failed.outcome = "error";
  // Large enough to change the 95th percentile if failed rows were measured. Its cost of 0.25
  // would likewise lift the total from 0.75 to 1.00.
  failed.latency = 99999;
  Row no_question{.served_by = "big", .latency = 300, .shape = "s2"};
  Row late_question = no_question;
  // Same shape as the row before it, which has no question. The sample shown for a miss has to
  // come from a row that has one, so "later" is expected.
  late_question.question = "later";
  Row cached{.served_by = "cache:big", .latency = 5, .shape = "s3"};
  Row learned{.served_by = "learned-route", .latency = 7};
  Row shadow{.served_by = "big", .latency = 1, .surface = "shadow:plan"};
  Row label{.served_by = "big", .latency = 1, .surface = "label:tool", .tool = "t"};
  Row old = big;
  old.age_ms = 25 * kHour;
  insert({big, big2, tool_result, failed, no_question, late_question, cached, learned, shadow, label, old});

  MineReport r = run().report;
  EXPECT_EQ(r.traces, 8u);  // the failed one included
  // The share is over the answered requests, which are given beside it.
  EXPECT_EQ(r.answered, 7u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_DOUBLE_EQ(r.model_free_share, 2.0 / 7.0);
  EXPECT_DOUBLE_EQ(r.cost_usd, 0.75);
  // 5 7 100 300 300 300 300: index round(3) and round(5.7)
  EXPECT_EQ(r.p50_ms, 300);
  EXPECT_EQ(r.p95_ms, 300);
  ASSERT_EQ(r.lanes.size(), 3u);
  // Five answered rows: the tool result belongs to the lane although it is no miss. Sorted, the
  // latencies are 100 and four times 300, so the middle index 2 already gives 300.
  EXPECT_EQ(r.lanes[0], (Lane{"big", 5, false, 300, 300, 0.75}));
  EXPECT_EQ(r.lanes[1], (Lane{"cache:big", 1, true, 5, 5, 0.0}));
  EXPECT_EQ(r.lanes[2], (Lane{"learned-route", 1, true, 7, 7, 0.0}));
  ASSERT_EQ(r.top_misses.size(), 2u);
  // Both shapes have two misses, so the shape decides the order. The sample is the question of the
  // earlier row, "first" and not "second".
  EXPECT_EQ(r.top_misses[0], (Miss{"s1", 2, std::string("first")}));
  EXPECT_EQ(r.top_misses[1], (Miss{"s2", 2, std::string("later")}));

  // A window of failures only: counted, but no lanes and no misses.
  make();
  // Here the share's divisor, the number of answered requests, is 0 while traces is not, a case
  // the empty window does not reach.
  insert_many(failed, 3);
  r = run().report;
  EXPECT_EQ(r.traces, 3u);
  EXPECT_EQ(r.answered, 0u);
  EXPECT_EQ(r.failed, 3u);
  EXPECT_EQ(r.model_free_share, 0.0);
  EXPECT_TRUE(r.lanes.empty());
  EXPECT_TRUE(r.top_misses.empty());
}

// There are 33 distinct shapes for a list of 30. "zz" leads with two misses; the rest tie at one
// and go by bytes, where the capital in "Zz" sorts before the small "s" of "shape". Shapes 28 to
// 30 are cut off.
TEST_F(MinerTest, ThirtyMissesByCountThenShapeBytes) {
  make();
  std::vector<Row> rows;
  // Inserted from "shape 30" down to "shape 00", so the expected ascending order cannot come from
  // the order of insertion.
  for (int i = 0; i < 31; ++i) rows.push_back(Row{.served_by = "f1", .shape = fmt::format("shape {:02}", 30 - i)});
  rows.push_back(Row{.served_by = "f1", .shape = "zz"});
  rows.push_back(Row{.served_by = "f1", .shape = "zz"});
  rows.push_back(Row{.served_by = "f1", .shape = "Zz"});
  insert(rows);
  MineReport r = run().report;
  ASSERT_EQ(r.top_misses.size(), 30u);
  EXPECT_EQ(r.top_misses[0].shape, "zz");
  EXPECT_EQ(r.top_misses[0].count, 2u);
  EXPECT_EQ(r.top_misses[1].shape, "Zz");
  EXPECT_EQ(r.top_misses[2].shape, "shape 00");
  EXPECT_EQ(r.top_misses[29].shape, "shape 27");
}

// Timeouts are set for each model on its own rows, while the hedge delay pools the models of the
// fast tier. Both need twenty answered rows, so the test puts the counts at 19 and 20.
TEST_F(MinerTest, TimeoutsAndHedgeNeedTwentyAnsweredRows) {
  make();
  Row f1{.served_by = "f1", .latency = 100};
  insert_many(f1, 16);
  f1.latency = 1234;
  insert_many(f1, 3);
  Row big{.served_by = "big", .latency = 1000};
  insert_many(big, 19);
  big.latency = 10400;
  // The twentieth row of "big". The 99th percentile sits at index round(0.99 * 19) = 19, so this
  // single slow row is the one that sets the timeout.
  insert({big});
  Row failed{.served_by = "f2", .latency = 100000, .outcome = "error"};
  // Thirty failures and, below, thirty cache hits would each be enough for twenty rows, and their
  // latency of 100000 would show at once if either were counted for f2.
  insert_many(failed, 30);
  insert_many(Row{.served_by = "cache:f2", .latency = 100000}, 30);

  Tuning t = run().report.tuning;
  EXPECT_EQ(t.timeouts_secs, (std::map<std::string, uint64_t>{{"big", 21}}));  // f1 has 19
  EXPECT_EQ(t.hedge_after_ms, std::nullopt);  // 19 rows of fast models

  insert({Row{.served_by = "f2", .latency = 100}});  // pooled with f1: 20
  t = run().report.tuning;
  // The pool now has 17 latencies of 100 and 3 of 1234. The 90th percentile is at index round(0.9
  // * 19) = 17, the first 1234, which is rounded up to 1300.
  EXPECT_EQ(t.hedge_after_ms, 1300u);
  EXPECT_EQ(t.timeouts_secs.count("f2"), 0u);
}

// Compares recorded confidences with a row of thresholds and may derive a minimum confidence for
// plan decisions. In the cases, 39 of 40 agreeing (0.975) is not precise enough, 30 of 30 is, and
// 29 of 29 is perfect but too few.
TEST_F(MinerTest, ShadowCalibration) {
  struct Case {
    int rows;
    int agree;
    double confidence;
    std::optional<double> min_confidence;
  };
  for (const Case& c : {Case{40, 39, 0.9, std::nullopt}, Case{30, 30, 0.8, 0.5}, Case{29, 29, 0.8, std::nullopt}}) {
    SCOPED_TRACE(c.rows);
    make();
    Row plan{.served_by = "decision:x", .surface = "shadow:plan", .confidence = c.confidence};
    plan.outcome = "agree";
    insert_many(plan, c.agree);
    plan.outcome = "disagree";
    insert_many(plan, c.rows - c.agree);
    MineReport r = run().report;
    ASSERT_EQ(r.decision_calibration.size(), 8u);
    EXPECT_EQ(r.tuning.decision_min_confidence, c.min_confidence);
    // Shadow rows feed the calibration only; they are not requests and must not count as traces.
    EXPECT_EQ(r.traces, 0u);
    for (const CalibrationRow& row : r.decision_calibration) {
      EXPECT_EQ(row.kind, "plan");
      EXPECT_EQ(row.total, static_cast<uint64_t>(c.rows));
      // The boundary is inclusive: a decision at 0.8 is covered by the threshold 0.8. Since all
      // rows of a case share one confidence, a threshold covers all of them or none.
      bool covered = row.threshold <= c.confidence;
      EXPECT_EQ(row.covered, covered ? static_cast<uint64_t>(c.rows) : 0u) << row.threshold;
      // Where nothing is covered the precision is reported as 0 instead of dividing by zero.
      EXPECT_DOUBLE_EQ(row.precision, covered ? static_cast<double>(c.agree) / c.rows : 0.0);
    }
  }
  // Tool rows calibrate but never set the plan's minimum; an unrecorded
  // confidence reads as 0 and is covered nowhere.
  make();
  Row tool{.served_by = "x", .outcome = "agree", .surface = "shadow:tool", .confidence = 0.99};
  insert_many(tool, 40);
  tool.confidence.reset();
  insert({tool});
  MineReport r = run().report;
  ASSERT_EQ(r.decision_calibration.size(), 8u);
  EXPECT_EQ(r.decision_calibration[0].kind, "tool");
  EXPECT_EQ(r.decision_calibration[0].covered, 40u);
  EXPECT_EQ(r.decision_calibration[0].total, 41u);
  EXPECT_FALSE(r.tuning.decision_min_confidence);
}

// Both values of the arguments, "Paris" and 3, occur in this question. The pair is shared by the
// tests on learning, quarantine and storing routes.
constexpr const char* kQuestion = "Weather in Paris for 3 days";
constexpr const char* kArgs = R"({"city":"Paris","days":3})";

// A route is learned from a turn that called a tool when the result row with the same call id
// reports no error. The cases vary that result and the configuration around it.
TEST_F(MinerTest, LearnsCleanTurnsFromTheLogs) {
  struct Case {
    const char* name;
    std::string yaml;
    std::optional<bool> result;  // none: no result row
    uint64_t learned;
  };
  const std::string on = "routing: {learned_routes: {enabled: true}}\n";
  for (const Case& c : {Case{"clean", on, false, 1}, Case{"failed", on, true, 0},
                        Case{"unknown outcome counts as failed", on, std::nullopt, 0},
                        Case{"disabled", "", false, 0},
                        Case{"tool not allowed", "routing: {learned_routes: {enabled: true, allow_tools: [other]}}\n",
                             false, 0},
                        Case{"allowed", "routing: {learned_routes: {enabled: true, allow_tools: [weather]}}\n",
                             false, 1}}) {
    SCOPED_TRACE(c.name);
    Router& router = make(c.yaml);
    Row turn{.served_by = "big", .question = kQuestion, .tool = "weather", .tool_args = kArgs, .call_id = "c1"};
    turn.outcome = "tool_call";
    Row result = result_row("c1", c.result);
    // This case has no value to negate, since reading an empty optional is undefined, so it
    // inserts one result row where the others insert two.
    if (std::string(c.name) == "unknown outcome counts as failed") {
      insert({turn, result});
    } else {
      // The first result says the opposite of the second. If the earlier row counted, "clean"
      // would learn nothing and "failed" would learn a route.
      insert({turn, result_row("c1", !*c.result), result});  // the later result row wins
    }
    EXPECT_EQ(run().report.learned_from_logs, c.learned);
    // run() is a dry run here, yet the route is in the Router's memory: learning does not wait for
    // apply. Only the stored copy does.
    EXPECT_EQ(router.route_memory.len(), c.learned);
  }
  // A turn whose call has no result row in the window is not learned.
  Router& router = make(on);
  // The call id "c1" has no partner, because the only result row answers another call. Without a
  // result the turn is not taken for a success.
  insert({Row{.served_by = "big", .question = kQuestion, .tool = "weather", .tool_args = kArgs, .call_id = "c1"},
          result_row("other", false)});
  EXPECT_EQ(run().report.learned_from_logs, 0u);
  EXPECT_EQ(router.route_memory.len(), 0u);
}

// Counts failed and clean results of calls served by learned routes, shape by shape. With the
// default settings 3 against 1 and 2 against 1 are quarantined; 2 against 2 is no majority of
// failures, and 1 against 0 is too few.
TEST_F(MinerTest, QuarantinesShapesWhoseLearnedRoutesKeepFailing) {
  // The first calls are the failing ones, the rest clean. The counter is passed by reference so
  // that call ids stay unique across shapes; a repeated id would join one shape's results to
  // another's calls.
  auto rows_for = [](const std::string& shape, int errors, int clean, int& n) {
    std::vector<Row> rows;
    for (int i = 0; i < errors + clean; ++i) {
      std::string id = "call" + std::to_string(++n);
      rows.push_back(Row{.served_by = "learned-route", .shape = shape, .call_id = id});
      rows.push_back(result_row(id, i < errors));
    }
    return rows;
  };
  Router& router = make();
  // Puts a real route in memory and takes the shape it was filed under, so that exactly one of the
  // quarantined shapes has a route to act on.
  auto learned = router.route_memory.learn(0, kQuestion, "weather", kArgs, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(learned);
  const std::string shape = *learned;
  int n = 0;
  for (const auto& [s, errors, clean] : std::vector<std::tuple<std::string, int, int>>{
           {shape, 3, 1}, {"no route", 2, 1}, {"even", 2, 2}, {"single", 1, 0}}) {
    insert(rows_for(s, errors, clean, n));
  }
  // A call id without its result is not counted.
  insert({Row{.served_by = "learned-route", .shape = "even", .call_id = "lost"}});

  std::vector<std::string> expected = {shape, "no route"};
  // The learned shape's text is not known here, so the expectation is sorted to match the order of
  // the report.
  std::sort(expected.begin(), expected.end());
  MineReport dry = run().report;
  EXPECT_EQ(dry.quarantined, expected);
  // Unlike learning, a quarantine is only reported by a dry run; the route stays in use until a
  // run applies it.
  EXPECT_FALSE(router.route_memory.snapshot_routes()[0].quarantined);

  MineReport applied = run(true).report;
  EXPECT_EQ(applied.quarantined, dry.quarantined);
  LearnedRoute route = router.route_memory.snapshot_routes()[0];
  EXPECT_TRUE(route.quarantined);
  EXPECT_EQ(route.quarantine_reason, "miner: 3 errors vs 1 clean");
  // Two shapes are reported but one event is logged: "no route" has no route in memory that could
  // be quarantined.
  EXPECT_EQ(count("SELECT COUNT(*) FROM heal_log"), 1);
  SqliteConnection c = raw();
  auto st = c.prepare("SELECT kind, subject, detail FROM heal_log");
  ASSERT_TRUE(st.ok() && *st->step());
  EXPECT_EQ(st->column_bytes(0), "quarantine");
  EXPECT_EQ(st->column_bytes(1), shape);
  EXPECT_EQ(st->column_bytes(2), "miner: 3 error results vs 1 clean");

  // With the threshold at 0 a single failure against nothing clean fires.
  make("heal: {quarantine_after_failures: 0}\n");
  // The counter may start again, since make() has opened a new store and the earlier call ids are
  // not in it.
  n = 0;
  insert(rows_for("single", 1, 0, n));
  EXPECT_EQ(run().report.quarantined, (std::vector<std::string>{"single"}));
}

// Suggests words by the number of distinct questions they occur in. Acme counts in three; Initech
// is already in the vocabulary, which is compared without regard to case.
TEST_F(MinerTest, VocabularyFromQuestionsThatNeededAModel) {
  make("routing: {learned_routes: {vocab: [INITECH]}}\n");
  std::vector<Row> rows;
  for (const char* q : {"Compare Acme with Globex", "Is Acme up?", "Revenue of Acme and Initech",
                        "Show Acme now", "Ping Umbrella", "Ping Umbrella", "Ping Umbrella"}) {
    rows.push_back(Row{.served_by = "big", .question = q});
  }
  // If this row counted, Umbrella would occur in two distinct questions instead of one.
  rows.push_back(Row{.served_by = "cache:big", .question = "Ask Umbrella please"});  // not model-served
  insert(rows);
  MineReport r = run().report;
  // "Is Acme up?": Acme is the first word of three bytes or more. Umbrella is in
  // one distinct question only.
  EXPECT_EQ(r.vocab_suggestions, (std::vector<std::pair<std::string, uint64_t>>{{"Acme", 3}}));
}

// Taken as candidates are capitalised words, also with a hyphen or a non-ASCII capital. Left out
// are the first word of three bytes or more, which may be capitalised only as a sentence start,
// words with digits such as Alpha7, short ones such as EU, and words already known.
TEST(MinerMeasures, VocabularyCandidates) {
  struct Case {
    const char* question;
    std::vector<std::string> words;
  };
  // Lower case on purpose: "Globex" in the question has to match it all the same.
  const std::vector<std::string> vocab = {"globex"};
  for (const Case& c : std::vector<Case>{
           {"Compare Acme with Globex", {"Acme"}},
           {"Is Acme up", {}},
           {"ask Smith-Jones and Alpha7 in EU", {"Smith-Jones"}},
           {"wie geht's Ölwerke und Ärzte", {"Ölwerke", "Ärzte"}},
           {"", {}},
           {"Hi \xFF Acme", {}},  // invalid byte separates; Acme is the first long word
       }) {
    EXPECT_EQ(vocabulary_candidates(c.question, vocab), c.words) << c.question;
  }
}

TEST(MinerMeasures, PercentileModelFreeAndTuningRules) {
  std::vector<int64_t> none;
  EXPECT_EQ(percentile(none, 0.5), 0);
  // Unsorted input, so percentile() has to order the values itself before it takes the one at
  // index round(q * (n - 1)).
  std::vector<int64_t> two = {300, 100};
  EXPECT_EQ(percentile(two, 0.5), 300);  // round(0.5) is 1
  EXPECT_EQ(percentile(two, 0.49), 100);
  std::vector<int64_t> five = {5, -1, 3, 2, 4};
  EXPECT_EQ(percentile(five, 0.95), 5);  // round(3.8)
  EXPECT_EQ(percentile(five, 0.0), -1);
  // Sorted, the values are -1, 2, 3, 4, 5, and a half is rounded up to index 3, which is 4.
  // Rounding to the even index would give 3.
  EXPECT_EQ(percentile(five, 0.625), 4);  // round(2.5) is 3

  // Names ending in a colon match as prefixes, even with nothing after it, while "learned-route"
  // and "speculative-template" match only as a whole. That is why "learned-routes" and a bare
  // "rule" are refused below, and case matters too.
  for (const char* yes : {"rule:", "rule:x", "cache:big", "plan-route:a", "decision:x", "decision-tool:y",
                          "learned-route", "speculative-template"}) {
    EXPECT_TRUE(is_model_free(yes)) << yes;
  }
  for (const char* no : {"", "Cache:x", "rule", "learned-routes", "big", "speculative-template2"}) {
    EXPECT_FALSE(is_model_free(no)) << no;
  }

  // The result is bounded at both ends: short and even negative latencies give 5 seconds, and 200
  // seconds gives 300.
  EXPECT_EQ(timeout_secs_for_p99(1000), 5u);
  EXPECT_EQ(timeout_secs_for_p99(10400), 21u);
  EXPECT_EQ(timeout_secs_for_p99(200000), 300u);
  EXPECT_EQ(timeout_secs_for_p99(-5), 5u);
  EXPECT_EQ(hedge_ms_for_p90(1234), 1300u);
  EXPECT_EQ(hedge_ms_for_p90(150), 300u);
  EXPECT_EQ(hedge_ms_for_p90(500), 500u);
  // Rounding the largest int64 up to a full hundred gives a number above the signed range, so the
  // result has to be computed and returned unsigned.
  EXPECT_EQ(hedge_ms_for_p90(std::numeric_limits<int64_t>::max()), 9223372036854775900u);

  EXPECT_EQ(window_start_ms(kNow, 2), kNow - 2 * kHour);
  // Hours and days are turned into milliseconds and subtracted from the time; both steps can
  // overflow. The result stops at the smallest int64 instead of wrapping round to a time in the
  // future, which would make a prune delete everything.
  EXPECT_EQ(window_start_ms(kNow, std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(retention_cutoff_ms(kNow, 106'751'991'167'300ull), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(retention_cutoff_ms(0, 0), 0);
}

// Example texts on one side of the split: n held out (hash % 5 == 0) and m
// trained on, alternating between two clearly separable labels.
std::vector<TrainingRow> split_examples(size_t held, size_t trained) {
  std::vector<TrainingRow> rows;
  size_t h = 0;
  size_t t = 0;
  // Runs until both sides are full. Which side a text falls on depends on its hash, so the loop
  // cannot know in advance how many candidates it needs.
  for (int i = 0; h < held || t < trained; ++i) {
    bool even = i % 2 == 0;
    // The number makes each text different, and with it the hash. Without it there would be just
    // two texts, and a side neither of them hashes to would never fill.
    std::string text = fmt::format("{} {} item {}", even ? "weather forecast" : "stock price", even ? "rain" : "shares", i);
    bool out = is_held_out(text);
    // Skips a text whose side already has enough examples; the counter below is raised only for
    // those that are kept.
    if (out ? h >= held : t >= trained) continue;
    (out ? h : t)++;
    rows.push_back(TrainingRow{text, even ? "weather" : "stocks"});
  }
  return rows;
}

// Accuracy is measured on the held-out examples only, and 19 of them are too few to report it. A
// model is trained all the same.
TEST(MinerMeasures, HoldOutNeedsTwentyExamples) {
  auto few = train_with_holdout(split_examples(19, 60), 0.9);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->holdout_accuracy, std::nullopt);
  EXPECT_EQ(few->recommended_threshold, std::nullopt);
  EXPECT_EQ(few->trained_on, 79u);  // the held-out examples are trained on too

  auto enough = train_with_holdout(split_examples(20, 60), 0.9);
  ASSERT_TRUE(enough);
  ASSERT_TRUE(enough->holdout_accuracy);
  EXPECT_EQ(*enough->holdout_accuracy, 1.0);
  EXPECT_TRUE(enough->recommended_threshold);
  // A precision no threshold can reach leaves the threshold out.
  auto strict = train_with_holdout(split_examples(20, 60), 1.5);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->holdout_accuracy);
  EXPECT_EQ(strict->recommended_threshold, std::nullopt);

  // Both examples carry the same label, so there is nothing to tell apart and no model comes back.
  EXPECT_FALSE(train_with_holdout({TrainingRow{"a", "x"}, TrainingRow{"b", "x"}}, 0.9));
  // The split depends on the text alone, so an example stays on the same side from one run to the
  // next.
  EXPECT_EQ(is_held_out("weather forecast rain item 0"), is_held_out(std::string("weather forecast rain item 0")));
}

// Label rows carry the example text in shape and its label in tool. They train a model whatever
// their age: these are 400 days old while run() looks back 24 hours.
TEST_F(MinerTest, NativeModelsFromLabelRowsOfTheWholeStore) {
  std::vector<Row> labels;
  for (const TrainingRow& ex : split_examples(20, 40)) {
    Row r{.served_by = "label", .shape = ex.text, .surface = "label:tool", .tool = ex.label};
    r.age_ms = 400 * kDay;  // far older than the window
    labels.push_back(r);
  }
  // Without a tool this row has no label to learn, so 60 examples are expected below and not 61.
  labels.push_back(Row{.served_by = "label", .shape = "no tool", .surface = "label:tool"});

  // Neither a decisions section nor prompt auto-selection: no native step.
  make();
  insert(labels);
  // Applied, so the missing model is due to the configuration and not to a dry run.
  MineOutcome off = run(true);
  EXPECT_TRUE(off.report.native.empty());
  EXPECT_FALSE(kv("native:tool"));

  make("decisions: {target_precision: 0.9}\n");
  insert(labels);
  MineReport dry = run(false).report;
  ASSERT_EQ(dry.native.size(), 1u);  // plan and skill have no examples
  EXPECT_EQ(dry.native[0].task, "tool");
  EXPECT_EQ(dry.native[0].examples, 60u);
  EXPECT_EQ(dry.native[0].labels, (std::vector<std::string>{"stocks", "weather"}));
  EXPECT_TRUE(dry.native[0].holdout_accuracy);
  // A dry run trains and measures the model as well, but does not store it.
  EXPECT_FALSE(dry.native[0].saved);
  EXPECT_FALSE(kv("native:tool"));

  MineReport applied = run(true).report;
  ASSERT_EQ(applied.native.size(), 1u);
  EXPECT_TRUE(applied.native[0].saved);
  auto stored = kv("native:tool");
  ASSERT_TRUE(stored);
  auto model = parse_native_model(*stored);
  ASSERT_TRUE(model.ok());
  // The stored text has to parse back to the labels and accuracy that the report gave for the same
  // run.
  EXPECT_EQ(model->labels, applied.native[0].labels);
  EXPECT_EQ(model->holdout_accuracy, applied.native[0].holdout_accuracy);
}

TEST_F(MinerTest, ApplyStoresTuningPrunesAndPersists) {
  // A file stands where the persist file's folder would be: the persist fails.
  test::write_file(dir_ + "/plain", "");
  // "plain" is a file, so no folder of that name can be made for routes.json, whatever rights the
  // test runs with.
  make("routing: {learned_routes: {enabled: true, persist_path: " + dir_ + "/plain/routes.json}}\n");
  // store.retention_days stays at its default of 30.
  Row old{.served_by = "big"};
  old.age_ms = 31 * kDay;
  Row young{.served_by = "big"};
  young.age_ms = 29 * kDay;
  Row old_label{.served_by = "label", .surface = "label:tool", .tool = "t"};
  old_label.age_ms = 40 * kDay;
  Row turn{.served_by = "big", .question = kQuestion, .tool = "weather", .tool_args = kArgs, .call_id = "c1"};
  // The ages lie on both sides of the 30-day limit. The label row is past it too, but label rows
  // are kept, so only the 31-day-old trace may go.
  insert({old, young, old_label, turn, result_row("c1", false)});

  // Counts the rows of the three tables a run can write to, so a dry run that adds or deletes
  // anything shows up as a difference.
  auto snapshot = [&] {
    return std::make_tuple(count("SELECT COUNT(*) FROM traces"), count("SELECT COUNT(*) FROM kv"),
                           count("SELECT COUNT(*) FROM heal_log"));
  };
  auto before = snapshot();
  // The window of a year includes all five rows, which shows that a dry run leaves even the
  // prunable one alone.
  MineOutcome dry = run(false, 24 * 365);
  EXPECT_EQ(dry.report.pruned, 0u);
  EXPECT_EQ(snapshot(), before);

  MineOutcome applied = run(true, 24 * 365);
  EXPECT_EQ(applied.report.pruned, 1u);
  EXPECT_FALSE(applied.prune_error);
  ASSERT_TRUE(applied.persist_error);  // the persist file's folder cannot be made
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE surface = 'label:tool'"), 1);
  // Left are the 29-day-old trace, the label row, the turn and its result.
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 4);
  auto tuning = kv("tuning");
  ASSERT_TRUE(tuning);
  EXPECT_EQ(*tuning, tuning_to_json(applied.report.tuning));
  auto routes = kv("learned_routes");
  // The failed file does not take the stored copy with it: the learned routes are in the database
  // even though persist_path could not be written.
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("weather"), std::string::npos);

  // Again, later: nothing left to prune, a newer measurement.
  clock_.set_wall_ms(kNow + 1000);
  MineOutcome again = run(true, 24 * 365);
  EXPECT_EQ(again.report.pruned, 0u);
  // The second run replaces the value under the same key, so the stored time is that of the later
  // run.
  auto later = Tuning::parse(*kv("tuning"));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->measured_at_ms, static_cast<uint64_t>(kNow + 1000));
}

TEST_F(MinerTest, HugeRetentionOrWindowDeletesNothing) {
  // A retention and a window beyond the clock's range keep every trace.
  make("", {}, ", retention_days: 18446744073709551615");
  Row ancient{.served_by = "big"};
  ancient.age_ms = kNow - 1;  // ts_ms 1
  insert({ancient, Row{.served_by = "big"}});
  // Retention and window are both at the largest unsigned value, so both start points would
  // overflow if they were not limited. The ancient row has to be counted and kept.
  MineOutcome r = run(true, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.report.traces, 2u);
  EXPECT_EQ(r.report.pruned, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 2);

  // With retention 0 everything older than now goes, this window's included,
  // label rows kept.
  make("", {}, ", retention_days: 0");
  insert({Row{.served_by = "big"}, Row{.served_by = "label", .surface = "label:plan", .tool = "x"}});
  EXPECT_EQ(run(true).report.pruned, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 1);
}

TEST_F(MinerTest, HealEventsOfTheWindowOnly) {
  make();
  SqliteConnection c = raw();
  // The event 25 hours old is outside the window; the one at exactly kNow is inside, so the end of
  // the window is inclusive and two are expected.
  for (int64_t ts : {kNow - 25 * kHour, kNow - kHour, kNow}) {
    // The statement lives for one pass of the loop, so none is still open when the table is
    // dropped on this connection.
    auto st = c.prepare("INSERT INTO heal_log (ts_ms, kind, subject, detail) VALUES (?1, 'k', 's', 'd')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_int64(1, ts).ok());
    ASSERT_TRUE(st->step().ok());
  }
  EXPECT_EQ(run().report.heal_events, 2u);
  // A store without the table is read as having no events; the run must not fail over it.
  ASSERT_TRUE(c.exec("DROP TABLE heal_log").ok());
  EXPECT_EQ(run().report.heal_events, 0u);
}

// SQLite lets a column hold a value of another type, so the reader has to check each one. The
// error names the store, then the row, then the column, and a run meant to apply changes must stop
// without having written any.
TEST_F(MinerTest, BrokenRowFailsTheRunBeforeAnyWriteAndIsNamed) {
  // The row is named by its id, or by its rowid when the id is what is
  // broken; window rows and label rows alike.
  struct Case {
    std::string update;
    std::string extra;
    std::string names;
    std::string cause;
  };
  // Column numbers count from 0. The byte ff can never occur in UTF-8, and the cast stores it as
  // text without checking. The last case moves its row out of the window, so only the reading of
  // label rows, switched on by the decisions section, can meet it.
  const std::vector<Case> cases = {
      {"UPDATE traces SET latency_ms = 'slow'", "", "trace row id",
       "column 17 (latency_ms): unexpected storage class TEXT"},
      {"UPDATE traces SET question = CAST(x'ff' AS TEXT)", "", "trace row id",
       "column 5 (question) holds text that is not valid UTF-8"},
      {"UPDATE traces SET id = NULL", "", "trace row at rowid 1 (its id is NULL)",
       "column 0 (id): unexpected storage class NULL"},
      {"UPDATE traces SET id = CAST(x'ff' AS TEXT)", "", "trace row at rowid 1 (its id is not valid UTF-8)",
       "column 0 (id) holds text that is not valid UTF-8"},
      {"UPDATE traces SET ts_ms = 1, surface = 'label:tool', tool = 't', cost_usd = 'dear'",
       "decisions: {target_precision: 0.9}\n", "trace row id", "column 20 (cost_usd): unexpected storage class TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    make(c.extra);
    // One row in a new store, which is why the cases with an unusable id expect rowid 1.
    insert({Row{.served_by = "big"}});
    ASSERT_TRUE(raw().exec(c.update).ok());
    MineOptions o;
    o.apply = true;
    o.clock = &clock_;
    auto r = mine(*router_, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading the trace store " + db_);
    ASSERT_EQ(r.error().causes().size(), 2u) << r.error().chain_text();
    // The id counter goes on over the cases, so the first case expects "id1", the second "id2".
    // The expected name is completed here.
    std::string named = c.names == "trace row id" ? "trace row id" + std::to_string(ids_) : c.names;
    EXPECT_EQ(r.error().causes()[0], named);
    EXPECT_EQ(r.error().causes()[1], c.cause);
    EXPECT_FALSE(kv("tuning"));
  }
}

// SQLite checks the file header when it first reads, not when it opens. Creating the Router
// therefore succeeds on the junk file, and the reason comes out of mine().
TEST_F(MinerTest, StoreThatCannotBeOpenedIsNamedWithItsReason) {
  const std::string junk = dir_ + "/junk.db";
  test::write_file(junk, std::string(4096, '\x5a'));
  auto config = parse_config(std::string(kModels) + "store: {path: " + junk + "}\n");
  ASSERT_TRUE(config.ok());
  auto router = Router::create(std::move(config).value(), {}, {}, ioc_.get_executor());
  ASSERT_TRUE(router.ok());
  auto r = mine(**router, MineOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot open the trace store " + junk);
  EXPECT_EQ(r.error().root_cause(), "file is not a database");
}

TEST_F(MinerTest, PruneDeletesInBatchesThatLetAnotherWriterIn) {
  make();
  Row old{.served_by = "big"};
  old.age_ms = 40 * kDay;
  Row old_label{.served_by = "label", .surface = "label:tool", .tool = "t"};
  old_label.age_ms = 40 * kDay;
  std::vector<Row> rows;
  // The labels are at 0, 10, 20 and 30, spread among the prunable rows, so that a batch has to
  // step over them.
  for (int i = 0; i < 35; ++i) rows.push_back(i % 10 == 0 ? old_label : old);  // 4 labels, 31 others
  rows.push_back(Row{.served_by = "big"});
  insert(rows);

  // Between two batches the pruner holds no lock: a writer that does not
  // wait at all gets in.
  SqliteConnection other = raw();
  // With no waiting, a lock still held by the pruner would fail the insert at once instead of
  // being hidden by a delay.
  ASSERT_TRUE(other.set_busy_timeout(0).ok());
  std::vector<uint64_t> seen;
  PruneOptions o;
  o.batch_rows = 10;
  // Keeps the batches at ten rows, on which the exact counts below depend.
  o.adapt = false;
  o.pause = std::chrono::milliseconds(0);
  o.between_batches = [&](uint64_t deleted) {
    seen.push_back(deleted);
    auto st = other.prepare("INSERT INTO traces (id, ts_ms, surface) VALUES (?1, ?2, 'complete')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, "between" + std::to_string(seen.size())).ok());
    // Dated now, so the new rows are younger than the retention and the running prune does not
    // delete them.
    ASSERT_TRUE(st->bind_int64(2, kNow).ok());
    auto done = st->step();
    EXPECT_TRUE(done.ok()) << done.error().chain_text();
  };
  SqliteConnection pruner = raw();
  PruneOutcome pruned = prune_traces(pruner, 30, clock_, o);
  ASSERT_FALSE(pruned.error) << pruned.error->chain_text();
  EXPECT_EQ(pruned.deleted, 31u);
  // The hook gets the running total, and only between batches: after the last one, which deletes
  // the single remaining row, it is not called.
  EXPECT_EQ(seen, (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE id LIKE 'between%'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE surface = 'label:tool'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 4 + 1 + 3);

  // A lock held by another connection fails the batch that meets it; the
  // earlier batches stay deleted, and are counted.
  insert(std::vector<Row>(25, old));
  SqliteConnection holder = raw();
  // BEGIN IMMEDIATE takes the write lock right after the first batch, so the second is sure to
  // meet it.
  o.between_batches = [&](uint64_t) { ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok()); };
  // Otherwise the pruner would wait the five seconds set by raw() before it gave up.
  ASSERT_TRUE(pruner.set_busy_timeout(0).ok());
  PruneOutcome locked = prune_traces(pruner, 30, clock_, o);
  ASSERT_TRUE(locked.error);
  EXPECT_EQ(locked.error->message(), "database is locked");
  EXPECT_EQ(locked.deleted, 10u);
  ASSERT_TRUE(holder.exec("ROLLBACK").ok());
  // Eight rows stood before, 25 were added and one batch of ten was deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 8 + 15);
}

TEST_F(MinerTest, ApplyCommitsItsWritesBeforePruningAndReportsWhatWasLost) {
  make("decisions: {target_precision: 0.9}\n");
  std::vector<Row> rows;
  for (const TrainingRow& ex : split_examples(20, 40)) {
    rows.push_back(Row{.served_by = "label", .shape = ex.text, .surface = "label:tool", .tool = ex.label});
  }
  Row old{.served_by = "big"};
  old.age_ms = 40 * kDay;
  // Three old traces at one row a batch: there has to be a gap between batches, or the hook would
  // never run.
  rows.insert(rows.end(), 3, old);
  insert(rows);

  // The models and the tuning are in the database when the first batch of
  // the delete has run.
  MineOptions o;
  o.apply = true;
  o.clock = &clock_;
  o.prune.batch_rows = 1;
  o.prune.adapt = false;
  o.prune.pause = std::chrono::milliseconds(0);
  // Shows that the hook was reached. Without it, a prune that ran in one go would skip the checks
  // inside and the test would pass.
  bool checked = false;
  o.prune.between_batches = [&](uint64_t) {
    if (checked) return;
    checked = true;
    EXPECT_TRUE(kv("tuning"));
    EXPECT_TRUE(kv("native:tool"));
  };
  auto good = mine(*router_, o);
  ASSERT_TRUE(good.ok()) << good.error().chain_text();
  EXPECT_TRUE(checked);
  EXPECT_EQ(good->report.pruned, 3u);
  EXPECT_TRUE(good->write_back_failures().empty());

  // A store whose commits fail loses the run's writes: the run says how
  // many and why.
  router_->trace_store->close();
  TraceStoreOptions failing;
  failing.path = db_;
  // Fails the commits alone; the other control statements go through, so the writes are made and
  // then lost at the last step.
  failing.hooks.fail_control = [](std::string_view sql) -> std::optional<std::string> {
    if (sql == "COMMIT") return std::string("disk I/O error");
    return std::nullopt;
  };
  auto store = TraceStore::open(std::move(failing));
  ASSERT_TRUE(store.ok());
  // Swaps the store inside the same Router, so the run goes on with its configuration and route
  // memory.
  router_->trace_store.emplace(std::move(store).value());
  auto lost = mine(*router_, o);
  // Lost writes do not fail the run. The report is still returned, and the loss is given beside
  // it.
  ASSERT_TRUE(lost.ok()) << lost.error().chain_text();
  ASSERT_TRUE(lost->write_error);
  // native:tool, tuning and learned_routes
  EXPECT_EQ(lost->write_error->message(), "could not store 3 of the run's 3 writes");
  EXPECT_EQ(lost->write_error->root_cause(), "the store's writer lost 3 of them: disk I/O error");
  EXPECT_FALSE(lost->prune_error);
  // The route snapshot's persist fails on its own as well: its store copy was
  // not committed.
  const std::vector<Error> failures = lost->write_back_failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].message(), "could not persist learned routes");
  EXPECT_EQ(failures[1].root_cause(), "disk I/O error");
}


// Each shadow decision with both a question and a label becomes one JSON line. Of the five rows
// one lacks the question, one the label, and one is an ordinary request, so two are written.
TEST_F(MinerTest, ExportsShadowDecisionsAsTrainingRows) {
  make();
  Row plan{.served_by = "big", .outcome = "agree", .surface = "shadow:plan", .question = "line\nbreak \"q\"",
           .tool_args = "get_weather"};
  // The kind is taken from the end of the surface name, so the doubled prefix still gives "tool".
  Row tool{.served_by = "big", .outcome = "disagree", .surface = "shadow:shadow:tool", .question = "b",
           .tool_args = "{\"x\":1}"};
  // Younger than the plan row, so it comes second in the file.
  tool.age_ms = 10;
  Row no_question = plan;
  no_question.question.reset();
  Row no_label = plan;
  no_label.tool_args.reset();
  Row served{.served_by = "big", .question = "c", .tool_args = "x"};
  insert({plan, tool, no_question, no_label, served});
  const std::string out = dir_ + "/rows.jsonl";
  // The export replaces what is there; anything left of the old content would break the exact
  // comparison.
  test::write_file(out, "old content");
  auto n = export_decision_rows(*router_, 24, out, &clock_);
  ASSERT_TRUE(n.ok()) << n.error().chain_text();
  EXPECT_EQ(*n, 2u);
  // Line breaks and quotes inside a question are escaped, which keeps each row on one line. The
  // kind picks the instructions, and only the plan question offers UNSUPPORTED as an answer.
  EXPECT_EQ(*read_text_file(out),
            "{\"state\":\"line\\nbreak \\\"q\\\"\",\"question\":{\"type\":\"choice\",\"instructions\":"
            "\"Which operation answers this request exactly?\",\"criteria\":{\"UNSUPPORTED\":"
            "\"none of these operations answers it exactly\"}},\"label\":\"get_weather\",\"kind\":\"plan\"}\n"
            "{\"state\":\"b\",\"question\":{\"type\":\"choice\",\"instructions\":"
            "\"Which tool should handle this request?\",\"criteria\":{}},\"label\":\"{\\\"x\\\":1}\",\"kind\":\"tool\"}\n");

  auto none = export_decision_rows(*router_, 0, out, &clock_);  // a window of nothing
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  // No rows is a success and leaves an empty file, so a reader does not find the rows of an
  // earlier export.
  EXPECT_EQ(*read_text_file(out), "");
  // The output goes through a temporary file in the target's own folder, so a missing folder shows
  // up when that file is created.
  auto bad = export_decision_rows(*router_, 24, dir_ + "/missing/rows.jsonl", &clock_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain_text(), "writing " + dir_ + "/missing/rows.jsonl: could not create a temporary file in " +
                                          dir_ + "/missing: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelph
