// Mining a large trace store: one run over 1,000,000 rows (or
// ZELPHGW_MINE_BENCH_ROWS) of mixed lanes
// (models, cache hits, learned routes with their tool results, shadow
// decisions), without and with a `decisions` section (then 1 row in 100 is
// a tool label and the native models are trained from the label rows of the
// whole store). Reports the run's time and the growth of the process's peak
// resident memory during it.
#include "miner/miner.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "router/router.hpp"
#include "store/sqlite.hpp"

namespace {

// ZELPHGW_MINE_BENCH_ROWS overrides the size of the store (up to the
// miner's read limit, 5,000,000).
int64_t bench_rows() {
  // An unset or non-numeric variable gives 0 and so the default. A value above the limit is not
  // clamped but also falls back: 6000000 yields 1,000,000 rows.
  const char* v = std::getenv("ZELPHGW_MINE_BENCH_ROWS");
  int64_t n = v != nullptr ? std::atoll(v) : 0;
  return n > 0 && n <= 5'000'000 ? n : 1'000'000;
}
// Read once at program start, so the fill of either benchmark writes the same number of rows.
const int64_t kRows = bench_rows();

// VmHWM of /proc/self/status in kB.
long peak_rss_kb() {
  // The kernel's high-water mark does not fall when memory is freed, so a difference of two
  // readings shows only growth beyond the earlier peak.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The label is six characters long; stol skips the blanks after it and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Where the file or the entry does not exist, both readings are 0 and the memory counters come
  // out as 0.
  return 0;
}

// With `labels`, every hundredth row is a tool label instead of its lane's
// row.
bool fill(const std::string& path, int64_t now_ms, bool labels) {
  // Opened without the create flag, so the database and its traces table must already exist. One
  // transaction spans all rows; otherwise each insert would commit by itself.
  auto conn = zelph::SqliteConnection::open(path, SQLITE_OPEN_READWRITE);
  if (!conn.ok() || !conn->exec("BEGIN").ok()) return false;
  auto st = conn->prepare(
      "INSERT INTO traces (id, ts_ms, surface, scope, question, shape, served_by, intent, tier, phase, tool, "
      "tool_args, call_id, result_for, result_error, outcome, latency_ms, input_tokens, output_tokens, cost_usd, "
      "confidence) VALUES (?1,?2,?3,0,?4,?5,?6,'lookup','fast','',?7,?8,?9,?10,?11,?12,?13,10,5,?14,?15)");
  if (!st.ok()) return false;
  const char* models[] = {"fast-1", "fast-2", "big-1"};
  const char* cities[] = {"Paris", "Rome", "Berlin", "Madrid", "Lisbon", "Vienna", "Prague", "Oslo"};
  bool good = true;
  // Collects bind failures in one flag, which is tested before the row is stepped, so a row with a
  // failed bind is not inserted.
  auto chk = [&good](const zelph::Result<void>& r) { good = good && r.ok(); };
  for (int64_t i = 0; i < kRows; ++i) {
    chk(st->bind_text(1, fmt::format("{:032x}", i)));
    // Timestamps rise by 1 ms per row and end 1 ms before now_ms; 1,000,000 rows cover 1,000
    // seconds.
    chk(st->bind_int64(2, now_ms - kRows + i));
    // The row number modulo 20 picks the lane: 0 to 11 models, 12 to 15 cache hits, 16 and 17
    // learned routes, 18 a tool result, 19 a shadow decision.
    int kind = static_cast<int>(i % 20);
    // The city changes every 20 rows, so a tool result has the same city as its call. Row 45 gives
    // 45 / 20 = 2, Berlin.
    std::string city = cities[(i / 20) % 8];
    std::string question = fmt::format("Weather in {} for {} days near Acme{}", city, i % 7, i % 5000);
    // Shapes repeat every 500 rows while the questions' Acme numbers run to 4999, so different
    // questions share a shape: rows 12 and 512 both have acme12.
    std::string shape = fmt::format("weather in <text> for <num> days near acme{}", i % 500);
    std::string served = kind < 12 ? models[i % 3] : kind < 16 ? "cache:exact" : kind < 18 ? "learned-route" : "";
    std::string surface = kind == 19 ? "shadow:plan" : "complete";
    std::string call = fmt::format("call_{}", i);
    bool tool_turn = kind < 4 || kind == 16 || kind == 17;
    // These rows always fall in lane 5, a model lane without a tool call, so no call or result is
    // displaced. Row 5 is labelled get_weather, row 105 get_time.
    if (labels && i % 100 == 5) {
      served = "label";
      surface = "label:tool";
      shape = fmt::format("{} in <text> for <num> days near acme{}", i % 200 < 100 ? "weather" : "time", i % 500);
    }
    chk(st->bind_text(3, surface));
    chk(st->bind_text(4, question));
    chk(st->bind_text(5, shape));
    chk(st->bind_text(6, served));
    if (surface == "label:tool") {
      chk(st->bind_text(7, i % 200 < 100 ? "get_weather" : "get_time"));
      chk(st->bind_null(8));
      chk(st->bind_null(9));
    } else if (tool_turn) {
      chk(st->bind_text(7, "get_weather"));
      // Doubled braces are fmt's escape for literal ones: row 21 stores {"city":"Rome","days":0}.
      chk(st->bind_text(8, fmt::format(R"({{"city":"{}","days":{}}})", city, i % 7)));
      chk(st->bind_text(9, call));
    } else {
      chk(st->bind_null(7));
      chk(st->bind_null(8));
      chk(st->bind_null(9));
    }
    // Two rows back is lane 16, a learned route with a call id: row 18 answers call_16. Calls of
    // lane 17 get no result row.
    if (kind == 18) {  // the result of the turn two rows back
      chk(st->bind_text(10, fmt::format("call_{}", i - 2)));
      chk(st->bind_int64(11, i % 3 == 0 ? 1 : 0));
    } else {
      chk(st->bind_null(10));
      chk(st->bind_null(11));
    }
    chk(st->bind_text(12, kind == 19 ? (i % 4 == 0 ? "disagree" : "agree") : (i % 50 == 0 ? "error" : "ok")));
    // 7919 shares no factor with 3000, so 3000 consecutive rows take each latency from 50 to 3049
    // once, in scattered order.
    chk(st->bind_int64(13, 50 + (i * 7919) % 3000));
    chk(st->bind_double(14, kind < 12 ? 0.0004 : 0.0));
    chk(st->bind_double(15, 0.5 + static_cast<double>(i % 50) / 100.0));
    if (!good || !st->step().ok()) return false;
    // The next row binds into a new statement that has not been stepped. Its parameter numbers
    // must match those of the first one, since the same binds serve both.
    st = conn->prepare(
        "INSERT INTO traces (id, ts_ms, surface, scope, question, shape, served_by, intent, tier, phase, tool, "
        "tool_args, call_id, result_for, result_error, outcome, latency_ms, input_tokens, output_tokens, "
        "cost_usd, confidence) VALUES (?1,?2,?3,0,?4,?5,?6,'lookup','fast','',?7,?8,?9,?10,?11,?12,?13,10,5,?14,?15)");
    if (!st.ok()) return false;
  }
  return conn->exec("COMMIT").ok();
}

void run_mine_bench(benchmark::State& state, bool decisions) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zelph-mine-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "traces.db").string();
  {
    // This scope ends the router and its store before the directory is removed below.
    boost::asio::io_context ioc;
    auto config = zelph::parse_config(
        "providers: {p: {kind: openai}}\n"
        "models:\n"
        "  - {name: fast-1, provider: p, model: a, tier: fast, context_window: 8000}\n"
        "  - {name: fast-2, provider: p, model: b, tier: fast, context_window: 8000}\n"
        "  - {name: big-1, provider: p, model: c, tier: balanced, context_window: 8000}\n"
        "routing: {learned_routes: {enabled: true}}\n" +
        std::string(decisions ? "decisions: {target_precision: 0.9}\n" : "") + "store: {path: '" + db + "'}\n");
    if (!config.ok()) {
      state.SkipWithError(config.error().chain_text().c_str());
      return;
    }
    // Must come before the fill, which opens the store's file without creating it.
    auto router = zelph::Router::create(std::move(config).value(), {}, {}, ioc.get_executor());
    if (!router.ok()) {
      state.SkipWithError("no router");
      return;
    }
    const int64_t now = zelph::system_clock().wall_ms();
    if (!fill(db, now, decisions)) {
      state.SkipWithError("could not fill the store");
      return;
    }
    // Read after the fill, so the memory that took counts towards the baseline and not towards the
    // growth.
    long before = peak_rss_kb();
    uint64_t traces = 0;
    size_t models = 0;
    for (auto _ : state) {
      auto r = zelph::mine(**router, zelph::MineOptions{});
      if (!r.ok()) {
        state.SkipWithError(r.error().chain_text().c_str());
        // Leaving the loop rather than the function still closes the store and removes the
        // directory.
        break;
      }
      traces = r->report.traces;
      models = r->report.native.size();
    }
    state.counters["traces"] = static_cast<double>(traces);
    if (decisions) state.counters["native_models"] = static_cast<double>(models);
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
    (*router)->trace_store->close();
  }
  std::filesystem::remove_all(dir);
}

void BM_MineMillionRows(benchmark::State& state) { run_mine_bench(state, false); }
// A single iteration, since a repeated run over the same store would hardly raise the peak
// further.
BENCHMARK(BM_MineMillionRows)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same store with a `decisions` section: the window's pass and one read
// of the label rows for all three models.
void BM_MineMillionRowsWithDecisions(benchmark::State& state) { run_mine_bench(state, true); }
BENCHMARK(BM_MineMillionRowsWithDecisions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
