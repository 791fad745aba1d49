// Reading the trace store: short-lived read-only connections, key/value
// reads and trace queries. Callable from any thread; every call blocks its
// thread while SQLite works, so coroutines use store_async.hpp instead.
#pragma once

#include "store/sqlite.hpp"
#include "store/trace_row.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelph {

// Opens the store file read-only (never creating it) with a 5000 ms busy
// timeout, once examine_store has passed it: every reader after start (the
// fold-in of routes, /v1/traces, the miner, export, the identity key,
// tuning, native models) goes through here. Accepts the same names as the
// writer, SQLite URI names ("file:...") included. Fails with examine_store's
// refusal or SQLite's message when the file cannot be opened. The
// connection belongs to the caller.
Result<SqliteConnection> open_store_readonly(const std::string& path);

// The one open of the trace store by name, the writer's, every reader's and
// the miner's pruning's: examine_store, then SQLite's open of `configured`
// with `flags`, then a look at the file now at the name: the one examined
// (device and inode, compared through the folder's descriptor and by the
// name SQLite resolved, without opening it: no lock of the process is
// dropped) and this uid's. Fails with examine_store's refusal, SQLite's
// message, or "{file} was replaced while the store was opened; the trace
// store is not opened".
Result<SqliteConnection> open_examined_store(const std::string& configured, int flags);

// The kv value of `key` as raw bytes. Absent when the file, the key or a
// BLOB value is missing, or on any failure; never logs.
std::optional<std::string> kv_get(const std::string& path, const std::string& key);

// The trace rows with ts_ms >= since_ms in ascending ts_ms, at most `limit`
// (a negative limit means no limit). The first error (statement, step or a
// column that does not convert) fails the whole call; there are no partial
// results. A row that does not convert is named in the error's outer
// message: "trace row {id}", or by its rowid when the id cannot be read.
Result<std::vector<TraceRow>> query_traces(SqliteConnection& conn, int64_t since_ms, int64_t limit);

// The same rows as query_traces, handed to `visit` one at a time in the same
// order instead of being collected; the same first error ends the read (the
// rows visited before it were seen by `visit`). Returns the number of rows
// visited.
Result<uint64_t> for_each_trace(SqliteConnection& conn, int64_t since_ms, int64_t limit,
                                const std::function<void(TraceRow&&)>& visit);

// The label rows (surface "label:" and a task) of the whole store, oldest
// first, at most `limit`, handed to `visit` one at a time: the training rows
// of every native model in one read. Errors as for_each_trace.
Result<uint64_t> for_each_label_trace(SqliteConnection& conn, int64_t limit,
                                      const std::function<void(TraceRow&&)>& visit);

// One result row of the trace query (the 23 columns in table order) as a
// TraceRow, or an error naming the first column that does not convert.
Result<TraceRow> trace_row_from_sql(const SqliteStatement& row);

}  // namespace zelph
