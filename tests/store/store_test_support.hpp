// Shared helpers of the trace store tests: a temporary directory, stores that
// are drained and waited for at the end of each test, and direct SQL access.
#pragma once

#include "store/sqlite.hpp"
#include "store/trace_store.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelph::test {

inline TraceRow sample_row(std::string id, int64_t ts_ms) {
  TraceRow r;
  r.id = std::move(id);
  r.ts_ms = ts_ms;
  r.surface = "complete";
  r.shape = "q";
  r.outcome = "ok";
  return r;
}

// How long tests let a writer work through its queue: far more than it
// needs, so that only a writer that stopped working runs into it.
inline constexpr std::chrono::seconds kDrainTimeout{60};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    for (auto& s : stores_) close_and_wait(s);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name = "traces.db") const { return dir_ + "/" + name; }

  TraceStoreOptions options(const std::string& name = "traces.db") const {
    TraceStoreOptions o;
    o.path = path(name);
    return o;
  }

  // Opens a store that the fixture drains and waits for at the end.
  TraceStore& open(TraceStoreOptions o) {
    auto r = TraceStore::open(std::move(o));
    if (!r.ok()) ADD_FAILURE() << r.error().chain_text();
    stores_.push_back(std::make_unique<TraceStore>(std::move(*r)));
    return *stores_.back();
  }

  // Closes the store, giving its writer up to a minute (sanitizer builds on
  // a busy machine are slow) to commit what was queued, and releases it.
  static void close_and_wait(std::unique_ptr<TraceStore>& s) {
    if (!s) return;
    auto exited = s->writer_exited();
    s->resume_writer();
    s->close(kDrainTimeout);
    s.reset();
    if (exited.valid()) {
      ASSERT_EQ(exited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
  }
  void close_all() {
    for (auto& s : stores_) close_and_wait(s);
  }

  // A plain read-write connection for inspecting or preparing the file.
  SqliteConnection raw(const std::string& name = "traces.db") const {
    auto c = SqliteConnection::open(path(name), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  // The first column of each result row as text.
  std::vector<std::string> column(const std::string& sql, const std::string& name = "traces.db") const {
    auto c = raw(name);
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().chain_text());
    std::vector<std::string> out;
    if (!st.ok()) return out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      out.emplace_back(st->column_bytes(0));
    }
    return out;
  }

  std::string dir_;
  std::vector<std::unique_ptr<TraceStore>> stores_;
};

}  // namespace zelph::test
