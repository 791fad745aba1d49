/*
 * Reads a trace store back from its file, through the blocking readers and through their coroutine
 * forms. Most tests let a writer lay down the schema and end, put rows in by raw SQL, which can
 * store values the writer would not produce, and then read them; the others write through a live
 * store. Reads go by path and not through the store object, so they see what has been committed,
 * not what is still queued. That is why the tests that write through a store flush it before they
 * expect to find a row.
 */
#include "store/store_async.hpp"
#include "store/store_reader.hpp"
#include "store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>

namespace zelph::test {
namespace {

class StoreReaderTest : public StoreTest {
 protected:
  // A store file with the schema and no writer left running.
  void make_store() {
    // Opening creates the schema; closing also waits for the writer to end, so later raw inserts
    // do not compete with it for the write lock.
    open(options());
    close_all();
  }
  // Inserts one row from raw SQL values, in column order after id and ts_ms.
  void insert(const std::string& columns, const std::string& values) {
    auto c = raw();
    // The values go in as SQL text, so the caller picks the storage class by the literal (5, '5',
    // x'35', NULL), subject to the column's affinity.
    auto r = c.exec("INSERT INTO traces (" + columns + ") VALUES (" + values + ")");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
  }
  // The defaults read everything: the lowest possible start time and a negative limit, which means
  // no limit. Each call opens a new connection, and a failure to open comes back the same way as a
  // failed query.
  Result<std::vector<TraceRow>> read_all(int64_t since = INT64_MIN, int64_t limit = -1) {
    auto conn = open_store_readonly(path());
    if (!conn.ok()) return std::move(conn).error();
    return query_traces(*conn, since, limit);
  }
};

TEST_F(StoreReaderTest, MissingFileIsAnErrorAndNothingIsCreated) {
  EXPECT_FALSE(open_store_readonly(path("none.db")).ok());
  EXPECT_FALSE(kv_get(path("none.db"), "tuning").has_value());
  // Checked after both readers have tried, so it covers either of them creating the file.
  EXPECT_FALSE(std::filesystem::exists(path("none.db")));
}

TEST_F(StoreReaderTest, KvGetReadsBlobsOnly) {
  make_store();
  auto c = raw();
  ASSERT_TRUE(c.exec("INSERT INTO kv VALUES ('text', 'abc', 1), ('int', 5, 1), ('null', NULL, 1), "
                     "('empty', x'', 1), ('blob', x'00ff41', 1)")
                  .ok());
  // The explicit length keeps the leading zero byte, at which a plain C string would end. The
  // literal is split because "\xffA" would take the A as another hex digit.
  EXPECT_EQ(kv_get(path(), "blob"), std::optional<std::string>(std::string("\0\xff" "A", 3)));
  // An empty blob is a present value, unlike NULL. SQLite gives a null pointer for both, so the
  // storage class has to tell them apart.
  EXPECT_EQ(kv_get(path(), "empty"), std::optional<std::string>(""));
  for (const char* key : {"text", "int", "null", "absent"}) EXPECT_FALSE(kv_get(path(), key).has_value()) << key;
  // A file that is not a database reads as absent too.
  write_file(path("junk.db"), std::string(2048, 'j'));
  EXPECT_FALSE(kv_get(path("junk.db"), "blob").has_value());
}

TEST_F(StoreReaderTest, NullsReadAsDefaultsAndUnsignedFieldsKeepTheirBits) {
  make_store();
  insert("id, ts_ms", "'bare', 1");
  insert("id, ts_ms, question, scope, result_error, cost_usd, confidence", "'full', 2, '', -1, 7, 3, 0.5");
  insert("id, ts_ms, result_error", "'zero', 3, 0");
  insert("id, ts_ms, result_error, latency_ms", "'one', 4, 1, -2");
  auto rows = read_all();
  ASSERT_TRUE(rows.ok()) << rows.error().chain_text();
  ASSERT_EQ(rows->size(), 4u);
  const TraceRow& bare = (*rows)[0];
  // Comparing with a default-constructed row checks all the NULL columns at once, including those
  // not named here.
  TraceRow expected_bare;
  expected_bare.id = "bare";
  expected_bare.ts_ms = 1;
  EXPECT_EQ(bare, expected_bare);
  const TraceRow& full = (*rows)[1];
  EXPECT_EQ(full.question, std::optional<std::string>(""));
  // Unsigned fields are stored as signed 64-bit integers: -1 reads back as 2^64 - 1, and the -2
  // below as 2^64 - 2.
  EXPECT_EQ(full.scope, UINT64_MAX);
  // Any non-zero integer reads as true, here 7.
  EXPECT_EQ(full.result_error, std::optional<bool>(true));
  EXPECT_EQ(full.cost_usd, 3.0);
  EXPECT_EQ(full.confidence, 0.5);
  EXPECT_EQ((*rows)[2].result_error, std::optional<bool>(false));
  EXPECT_EQ((*rows)[3].result_error, std::optional<bool>(true));
  EXPECT_EQ((*rows)[3].latency_ms, UINT64_MAX - 1);
}

TEST_F(StoreReaderTest, WrittenRowsReadBackEqual) {
  auto& s = open(options());
  TraceRow r = sample_row("0123456789abcdef0123456789abcdef", 1'700'000'000'000);
  // Above the signed range, so the column holds -9223372036854775807 and the reader must turn it
  // back.
  r.scope = (uint64_t{1} << 63) + 1;
  r.user_hash = "00000000000000ff";
  r.question = "wie spät ist es?";
  r.served_by = "cache:exact";
  r.intent = "code";
  r.tier = "small";
  r.phase = "toolselect";
  r.tool = "get_time";
  r.tool_args = "{\"tz\":\"UTC\"}";
  r.call_id = "call_1";
  r.result_for = "call_0";
  r.result_error = false;
  r.latency_ms = 123;
  r.input_tokens = 4'294'967'295;
  r.output_tokens = 7;
  r.cost_usd = 0.00125;
  r.confidence = 0.9;
  r.error = "boom";
  s.record(r);
  s.flush();
  auto rows = read_all();
  ASSERT_TRUE(rows.ok()) << rows.error().chain_text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], r);
}

TEST_F(StoreReaderTest, StorageClassesOutsideTheTableFailTheWholeQuery) {
  struct Case {
    std::string column;
    std::string value;
    std::string message;  // empty: the row converts
  };
  // Affinity decides what reaches the reader: 1.5 stays REAL in an INTEGER column because
  // converting would lose the fraction, and 'abc' stays TEXT because it is no number. The CAST
  // makes text of a lone 0xff byte, which SQLite does not check.
  const std::vector<Case> cases = {
      {"id", "NULL", "column 0 (id): unexpected storage class NULL"},
      {"id", "x'61'", "column 0 (id): unexpected storage class BLOB"},
      {"surface", "x'61'", "column 2 (surface): unexpected storage class BLOB"},
      {"question", "x''", "column 5 (question): unexpected storage class BLOB"},
      {"question", "CAST(x'ff' AS TEXT)", "column 5 (question) holds text that is not valid UTF-8"},
      {"scope", "1.5", "column 3 (scope): unexpected storage class REAL"},
      {"latency_ms", "'abc'", "column 17 (latency_ms): unexpected storage class TEXT"},
      {"result_error", "'yes'", "column 15 (result_error): unexpected storage class TEXT"},
      {"cost_usd", "'1'", ""},  // REAL affinity turns numeric text into a number
      {"cost_usd", "'cheap'", "column 20 (cost_usd): unexpected storage class TEXT"},
      {"confidence", "x'00'", "column 21 (confidence): unexpected storage class BLOB"},
      {"cost_usd", "2", ""},
      {"error", "''", ""},
  };
  make_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.value);
    // In an emptied table rowids start at 1 again, so the second row has rowid 2 in every case, as
    // the expected message needs.
    ASSERT_TRUE(raw().exec("DELETE FROM traces").ok());
    // A valid row beside the probe shows that one bad row fails the query instead of being
    // skipped.
    insert("id, ts_ms", "'good', 1");
    // The id column is already in the insert, so its bad value takes the place of the id instead
    // of being added as another column.
    if (c.column == "id") {
      insert("id, ts_ms", c.value + ", 2");
    } else {
      insert("id, ts_ms, " + c.column, "'probe', 2, " + c.value);
    }
    auto rows = read_all();
    if (c.message.empty()) {
      ASSERT_TRUE(rows.ok()) << rows.error().chain_text();
      EXPECT_EQ(rows->size(), 2u);
    } else {
      ASSERT_FALSE(rows.ok());
      // The row is named by its id, or by its rowid (the second row) when
      // the id is what cannot be read.
      EXPECT_EQ(rows.error().message(), c.column == "id" ? "trace row at rowid 2 (its id is " +
                                                               std::string(c.value == "NULL" ? "NULL" : "BLOB") + ")"
                                                         : "trace row probe");
      EXPECT_EQ(rows.error().root_cause(), c.message);
    }
  }
}

TEST_F(StoreReaderTest, SinceAndLimit) {
  make_store();
  // Inserted out of time order, so the ascending results below cannot come from insertion order.
  for (int ts : {30, 10, 20}) insert("id, ts_ms", "'r" + std::to_string(ts) + "', " + std::to_string(ts));
  auto ids = [&](int64_t since, int64_t limit) {
    std::vector<std::string> out;
    auto rows = read_all(since, limit);
    // EXPECT, because ASSERT returns without a value and cannot be used in a lambda that returns
    // one.
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (auto& r : *rows) out.push_back(r.id);
    return out;
  };
  // The start time is inclusive: 20 keeps r20.
  EXPECT_EQ(ids(20, -1), (std::vector<std::string>{"r20", "r30"}));
  EXPECT_EQ(ids(0, -5), (std::vector<std::string>{"r10", "r20", "r30"}));
  // The limit counts in time order: r30 went in first but is the one cut off.
  EXPECT_EQ(ids(0, 2), (std::vector<std::string>{"r10", "r20"}));
  // Zero means no rows, not no limit.
  EXPECT_TRUE(ids(0, 0).empty());
  EXPECT_TRUE(ids(31, 10).empty());
}

TEST_F(StoreReaderTest, UnflushedRowsAreNotSeenFlushedOnesAre) {
  auto o = options();
  // Without the pause the writer could commit the row before the first read.
  o.start_paused = true;
  auto& s = open(o);
  s.record(sample_row("pending", 1));
  auto rows = read_all();
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  // Must come before the flush, which a paused writer would leave unanswered until its time limit.
  s.resume_writer();
  s.flush();
  rows = read_all();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(StoreReaderTest, CoroutineWrappersGiveTheBlockingResults) {
  auto& s = open(options());
  asio::io_context ctx;
  auto fut = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<std::pair<std::optional<std::string>, size_t>> {
        s.record(sample_row("a", 1));
        co_await put_kv_async(s, "learned_routes", "[1]");
        // Waits for the queued row as well as the key, so both reads below find them.
        co_await flush_async(s);
        auto value = co_await kv_get_async(path(), "learned_routes");
        auto rows = co_await read_traces_async(path(), 0, -1);
        // A missing file arrives as an error in the result, as with the blocking reader, not as an
        // exception out of co_await.
        auto missing = co_await read_traces_async(path("none.db"), 0, -1);
        EXPECT_FALSE(missing.ok());
        co_return std::make_pair(value, rows.ok() ? rows->size() : 0);
      },
      asio::use_future);
  // Runs the coroutine on this thread until it ends; without it, get() below would wait for ever.
  ctx.run();
  auto [value, count] = fut.get();
  EXPECT_EQ(value, std::optional<std::string>("[1]"));
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace zelph::test
