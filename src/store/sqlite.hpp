// A small RAII layer over the system SQLite 3 library for the trace store:
// one owning connection type and one owning statement type, with failures
// turned into Error values that carry SQLite's own message. A connection is
// used by one thread at a time (its owner); nothing here locks.
#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zelph {

// SQLite's storage classes, as sqlite3_column_type reports them.
enum class SqlType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

// "INTEGER", "REAL", "TEXT", "BLOB" or "NULL".
std::string_view sql_type_name(SqlType t);

class SqliteStatement;

// One open connection; closed when destroyed. Move-only.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  SqliteConnection(SqliteConnection&& o) noexcept;
  SqliteConnection& operator=(SqliteConnection&& o) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Opens `path` with the given sqlite3_open_v2 flags. On failure nothing
  // stays open and the error carries SQLite's message.
  static Result<SqliteConnection> open(const std::string& path, int flags);

  // Sets the busy handler to wait up to `ms` for a lock.
  Result<void> set_busy_timeout(int ms);
  // Runs one or more statements without results (sqlite3_exec).
  Result<void> exec(const std::string& sql);
  // Prepares one statement.
  Result<SqliteStatement> prepare(std::string_view sql);
  // True while an explicit transaction is open.
  bool in_transaction() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalized when destroyed. Move-only. Must not
// outlive its connection. Parameter and column indexes are as in SQLite
// (parameters from 1, columns from 0).
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& o) noexcept;
  SqliteStatement& operator=(SqliteStatement&& o) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_int64(int index, int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();

  int column_count() const;
  SqlType column_type(int col) const;
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  // Text or blob bytes of the column (empty for NULL); valid until the next
  // step or the statement's end.
  std::string_view column_bytes(int col) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Result<void> check_bind(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace zelph
