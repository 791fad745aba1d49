/*
 * Runs apply_miner_tuning against small stores on disk and checks which configuration fields it
 * changes. store_with_tuning writes the optional "tuning" value, flushes and closes the store
 * before handing back its path. Each case then applies that path to its own copy of a base
 * configuration and compares hedging, timeouts, decision confidence and the captured log lines.
 */
#include "router/startup_loading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "store/trace_store.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

// A store at a fresh path holding "tuning" = `value` (or nothing).
std::string store_with_tuning(const std::string& dir, const std::string& name, std::optional<std::string> value) {
  std::string db = dir + "/" + name;
  auto store = TraceStore::open(db, 1000);
  EXPECT_TRUE(store.ok());
  if (value) store->put_kv("tuning", *value);
  store->flush();
  // The future has to be taken while the store exists, because the next line moves the store out
  // and destroys it. Waiting on it afterwards gives the writer up to ten seconds to finish before
  // the path is opened again.
  auto exited = store->writer_exited();
  { TraceStore gone = std::move(store).value(); }
  exited.wait_for(10s);
  return db;
}

TEST(ApplyMinerTuning, Cases) {
  std::string dir = test::make_temp_dir();
  Config base;
  ModelConfig a, b;
  a.name = "a";
  a.timeout_secs = 99;
  b.name = "b";
  base.models = {a, b};

  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool hedge_configured;
    bool decisions;
    bool logged;
    std::optional<uint64_t> hedge_after;
    std::optional<uint64_t> a_timeout;
    double min_confidence;  // when `decisions`
  };
  // "nobody" is not a configured model, so its timeout must be passed over without an error. Model
  // "a" goes from 99 to 7, and "b", which is not listed, stays unset.
  const std::string full = R"({"hedge_after_ms": 300, "decision_min_confidence": 0.5,)"
                           R"( "timeouts_secs": {"a": 7, "nobody": 1}, "measured_at_ms": 1})";
  const std::vector<Case> cases = {
      {"applied", full, true, true, true, 300, 7, 0.5},
      {"never switches hedging on", full, false, false, true, std::nullopt, 7, 0},
      {"nothing stored", std::nullopt, true, true, false, 1000, 99, 0.85},
      {"not json", std::string("{"), true, true, false, 1000, 99, 0.85},
      {"no timeouts", std::string(R"({"measured_at_ms": 1})"), true, true, false, 1000, 99, 0.85},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = store_with_tuning(dir, "t" + std::to_string(n++) + ".db", c.stored);
    Config cfg = base;
    if (c.hedge_configured) cfg.routing.hedge.after_ms = 1000;
    if (c.decisions) cfg.decisions = DecisionConfig{};
    // The capture starts after the store was built, so the records counted below come from the
    // tuning call alone.
    log::ScopedCapture cap("trace");
    apply_miner_tuning(cfg, db);
    EXPECT_EQ(cfg.routing.hedge.after_ms, c.hedge_after);
    EXPECT_EQ(cfg.models[0].timeout_secs, c.a_timeout);
    EXPECT_EQ(cfg.models[1].timeout_secs, std::nullopt);
    if (c.decisions) {
      EXPECT_DOUBLE_EQ(cfg.decisions->min_confidence, c.min_confidence);
    }
    auto lines = cap.sink().find("applied miner tuning");
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    EXPECT_EQ(cap.sink().records().size(), lines.size());
    if (c.logged) {
      EXPECT_EQ(lines[0].target, "zelphgw::router");
      EXPECT_EQ(lines[0].fields.size(), c.hedge_after ? 1u : 0u);  // no hedge value when hedging is off
    }
  }
  Config untouched = base;
  apply_miner_tuning(untouched, dir + "/does-not-exist.db");
  EXPECT_EQ(untouched, base);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelph
