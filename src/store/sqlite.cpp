/*
 * Wraps SQLite's C calls so that destructors release the handles and failing result codes become
 * Error values. A connection comes from open and hands out statements through prepare; a statement
 * takes its binds, then step, then column reads while a row is current. Each statement also
 * borrows the connection's handle to fetch the message of a failed bind or step.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace zelph {

std::string_view sql_type_name(SqlType t) {
  switch (t) {
    case SqlType::Integer: return "INTEGER";
    case SqlType::Real: return "REAL";
    case SqlType::Text: return "TEXT";
    case SqlType::Blob: return "BLOB";
    case SqlType::Null: return "NULL";
  }
  return "NULL";
}

namespace {

Error sqlite_error(sqlite3* db, int rc) {
  // The handle keeps the message of its latest failed call, so callers fetch it before making
  // another call on that handle.
  if (db != nullptr) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

}  // namespace

SqliteConnection::SqliteConnection(SqliteConnection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() {
  // sqlite3_close_v2 defers the close until every statement is finalized, so
  // an order mistake elsewhere cannot leave the handle half-closed.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<SqliteConnection> SqliteConnection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which has to be closed. The message is taken
    // first because closing frees its text.
    Error e = sqlite_error(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return e;
  }
  // Later failures then report the detailed code; SQLITE_OK, SQLITE_ROW and SQLITE_DONE keep their
  // values, so the comparisons here still hold.
  sqlite3_extended_result_codes(db, 1);
  return SqliteConnection(db);
}

Result<void> SqliteConnection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return {};
}

Result<void> SqliteConnection::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // Built before sqlite3_free releases the buffer. When msg is null, the generic text for rc
    // stands in.
    Error e(msg != nullptr ? std::string(msg) : std::string(sqlite3_errstr(rc)));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db_, rc);
    sqlite3_finalize(stmt);
    return e;
  }
  // Text holding only spaces or comments compiles successfully to no statement. Refusing it here
  // means a prepared SqliteStatement starts with a non-null handle.
  if (stmt == nullptr) return Error("empty SQL statement");
  return SqliteStatement(stmt, db_);
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, including a
// rollback it performs itself after some errors.
bool SqliteConnection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }


SqliteStatement::SqliteStatement(SqliteStatement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
  if (this != &o) {
    // Releases the statement being replaced; finalizing null does nothing, so a moved-from target
    // can be assigned again.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

Result<void> SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return {};
}

Result<void> SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before step runs.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> SqliteStatement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a BLOB (not NULL) when the pointer is
  // not null, so an empty value reads back as an empty byte string.
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Result<void> SqliteStatement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> SqliteStatement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> SqliteStatement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> SqliteStatement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

SqlType SqliteStatement::column_type(int col) const { return static_cast<SqlType>(sqlite3_column_type(stmt_, col)); }

int64_t SqliteStatement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double SqliteStatement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view SqliteStatement::column_bytes(int col) const {
  // Ask for the pointer first, then the size, as SQLite's documentation says.
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // NULL and a zero-length value both come back as an empty view; column_type, asked before this
  // call, tells them apart.
  if (p == nullptr || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace zelph
