#include "store/store_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "store/store_files.hpp"
#include "util/gateway_files.hpp"
#include "util/text.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace zelph {

namespace {

constexpr int kReaderBusyTimeoutMs = 5000;

// The 23 columns in table order, then the rowid, which names a row whose id
// cannot be read.
constexpr std::string_view kSelectTraces =
    "SELECT id, ts_ms, surface, scope, user_hash, question, shape, served_by, intent, tier, phase, tool, "
    "tool_args, call_id, result_for, result_error, outcome, latency_ms, input_tokens, output_tokens, "
    "cost_usd, confidence, error, rowid\n"
    "FROM traces WHERE ts_ms >= ?1 ORDER BY ts_ms ASC LIMIT ?2";
constexpr int kRowidColumn = 23;
// The label rows of the whole store, with the same columns. There is no
// index on surface: one sequential scan of the table (NOT INDEXED keeps the
// planner from walking the ts_ms index, a random read per row, to save
// sorting the few label rows), and only the label rows become records.
constexpr std::string_view kSelectLabelTraces =
    "SELECT id, ts_ms, surface, scope, user_hash, question, shape, served_by, intent, tier, phase, tool, "
    "tool_args, call_id, result_for, result_error, outcome, latency_ms, input_tokens, output_tokens, "
    "cost_usd, confidence, error, rowid\n"
    "FROM traces NOT INDEXED WHERE surface GLOB 'label:*' ORDER BY ts_ms ASC LIMIT ?1";

// Longest id quoted in an error; longer ones are named by their rowid.
constexpr size_t kMaxQuotedId = 64;

constexpr const char* kColumns[] = {
    "id",         "ts_ms",        "surface",     "scope",         "user_hash", "question",   "shape",   "served_by",
    "intent",     "tier",         "phase",       "tool",          "tool_args", "call_id",    "result_for",
    "result_error", "outcome",    "latency_ms",  "input_tokens",  "output_tokens", "cost_usd", "confidence", "error"};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));

// Reads the columns of one row in order; the first failure sticks.
class RowReader {
 public:
  explicit RowReader(const SqliteStatement& st) : st_(st) {}

  std::string required_text() {
    auto t = column_text();
    if (t && !*t && !failed()) fail_null();
    return t && *t ? std::move(**t) : std::string();
  }
  std::string text_or_empty() {
    auto t = column_text();
    return t && *t ? std::move(**t) : std::string();
  }
  std::optional<std::string> optional_text() {
    auto t = column_text();
    return t && *t ? std::move(*t) : std::nullopt;
  }
  int64_t required_int() {
    auto v = column_int();
    if (v && !*v && !failed()) fail_null();
    return v && *v ? **v : 0;
  }
  int64_t int_or_zero() {
    auto v = column_int();
    return v && *v ? **v : 0;
  }
  std::optional<bool> optional_bool() {
    auto v = column_int();
    if (v && *v) return **v != 0;
    return std::nullopt;
  }
  double real_or_zero() {
    int col = next();
    if (col < 0) return 0.0;
    switch (st_.column_type(col)) {
      case SqlType::Real:
      case SqlType::Integer: return st_.column_double(col);
      case SqlType::Null: return 0.0;
      default: wrong_class(col); return 0.0;
    }
  }

  bool failed() const { return error_.has_value(); }
  Error take_error() { return std::move(*error_); }

 private:
  // Outer none: the column failed. Inner none: NULL.
  std::optional<std::optional<std::string>> column_text() {
    int col = next();
    if (col < 0) return std::nullopt;
    switch (st_.column_type(col)) {
      case SqlType::Null: return std::optional<std::string>();
      case SqlType::Text: {
        std::string_view bytes = st_.column_bytes(col);
        if (!is_valid_utf8(bytes)) {
          error_ = Error(fmt::format("column {} ({}) holds text that is not valid UTF-8", col, kColumns[col]));
          return std::nullopt;
        }
        return std::optional<std::string>(std::string(bytes));
      }
      default: wrong_class(col); return std::nullopt;
    }
  }
  std::optional<std::optional<int64_t>> column_int() {
    int col = next();
    if (col < 0) return std::nullopt;
    switch (st_.column_type(col)) {
      case SqlType::Null: return std::optional<int64_t>();
      case SqlType::Integer: return std::optional<int64_t>(st_.column_int64(col));
      default: wrong_class(col); return std::nullopt;
    }
  }
  int next() {
    int col = index_++;
    if (failed()) return -1;
    if (col >= st_.column_count() || col >= kColumnCount) {
      error_ = Error(fmt::format("column index {} out of range", col));
      return -1;
    }
    return col;
  }
  void wrong_class(int col) {
    error_ = Error(fmt::format("column {} ({}): unexpected storage class {}", col, kColumns[col],
                               sql_type_name(st_.column_type(col))));
  }
  void fail_null() {
    int col = index_ - 1;
    error_ = Error(fmt::format("column {} ({}): unexpected storage class NULL", col, kColumns[col]));
  }

  const SqliteStatement& st_;
  int index_ = 0;
  std::optional<Error> error_;
};

// Names the statement's current row for an error: by its id when that is a
// short printable text, otherwise by its rowid and what is wrong with the id.
std::string row_name(const SqliteStatement& st) {
  const SqlType type = st.column_type(0);
  std::string_view id = st.column_bytes(0);
  if (type == SqlType::Text && !id.empty() && id.size() <= kMaxQuotedId &&
      std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return fmt::format("trace row {}", id);
  }
  std::string why;
  if (type != SqlType::Text) {
    why = fmt::format("its id is {}", sql_type_name(type));
  } else if (id.empty()) {
    why = "its id is empty";
  } else if (!is_valid_utf8(id)) {
    why = "its id is not valid UTF-8";
  } else {
    why = fmt::format("its id is {} bytes of text that are not printed", id.size());
  }
  if (st.column_count() > kRowidColumn && st.column_type(kRowidColumn) == SqlType::Integer) {
    return fmt::format("trace row at rowid {} ({})", st.column_int64(kRowidColumn), why);
  }
  return fmt::format("trace row ({})", why);
}

// Steps `st` to its end, handing each converted row to `visit`; a row that
// does not convert ends the read with an error that names it.
Result<uint64_t> visit_rows(SqliteStatement& st, const std::function<void(TraceRow&&)>& visit) {
  uint64_t n = 0;
  for (;;) {
    ZELPH_TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) break;
    Result<TraceRow> row = trace_row_from_sql(st);
    if (!row.ok()) return std::move(row).error().context(row_name(st));
    visit(std::move(row).value());
    ++n;
  }
  return n;
}

}  // namespace

namespace {

// After SQLite opened the store at `configured` by name: the file at the
// name (`examined`) is still the one judged (`before`; st_ino 0 when it did
// not exist yet) and this uid's.
Result<void> confirm_store_file(const std::string& configured, const std::string& examined, const struct stat& before) {
  if (examined.empty()) return {};
  // What SQLite opened by name is what the examination judged: the same
  // device and inode at the name now, looked at through the folder held
  // open and by the name SQLite resolved, never by opening the file (its
  // locks would go with the close).
  Result<OpenedFolder> at = open_folder_of(examined, FolderRule::DataFolder);
  struct stat now {};
  struct stat named {};
  const bool same = at.ok() && ::fstatat(at->fd.get(), at->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    ::stat(store_file_path(configured).c_str(), &named) == 0 && S_ISREG(now.st_mode) &&
                    now.st_dev == named.st_dev && now.st_ino == named.st_ino &&
                    (before.st_ino == 0 || (now.st_dev == before.st_dev && now.st_ino == before.st_ino)) &&
                    (now.st_uid == ::geteuid() || now.st_uid == 0);
  if (!same) return Error(examined + " was replaced while the store was opened; the trace store is not opened");
  return {};
}

}  // namespace

Result<SqliteConnection> open_examined_store(const std::string& configured, int flags) {
  ZELPH_TRY_ASSIGN(const std::string examined, examine_store(configured));
  struct stat before {};
  if (!examined.empty()) (void)::stat(examined.c_str(), &before);
  ZELPH_TRY_ASSIGN(SqliteConnection conn, SqliteConnection::open(configured, flags));
  ZELPH_TRY(confirm_store_file(configured, examined, before));
  return conn;
}

Result<SqliteConnection> open_store_readonly(const std::string& path) {
  ZELPH_TRY_ASSIGN(SqliteConnection conn,
                   open_examined_store(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  ZELPH_TRY(conn.set_busy_timeout(kReaderBusyTimeoutMs));
  return conn;
}

std::optional<std::string> kv_get(const std::string& path, const std::string& key) {
  auto conn = open_store_readonly(path);
  if (!conn.ok()) return std::nullopt;
  auto st = conn->prepare("SELECT v FROM kv WHERE k = ?1");
  if (!st.ok()) return std::nullopt;
  if (!st->bind_text(1, key).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  if (st->column_type(0) != SqlType::Blob) return std::nullopt;
  return std::string(st->column_bytes(0));
}

Result<TraceRow> trace_row_from_sql(const SqliteStatement& st) {
  RowReader r(st);
  TraceRow row;
  row.id = r.required_text();
  row.ts_ms = r.required_int();
  row.surface = r.text_or_empty();
  row.scope = static_cast<uint64_t>(r.int_or_zero());
  row.user_hash = r.optional_text();
  row.question = r.optional_text();
  row.shape = r.text_or_empty();
  row.served_by = r.text_or_empty();
  row.intent = r.text_or_empty();
  row.tier = r.text_or_empty();
  row.phase = r.text_or_empty();
  row.tool = r.optional_text();
  row.tool_args = r.optional_text();
  row.call_id = r.optional_text();
  row.result_for = r.optional_text();
  row.result_error = r.optional_bool();
  row.outcome = r.text_or_empty();
  row.latency_ms = static_cast<uint64_t>(r.int_or_zero());
  row.input_tokens = static_cast<uint64_t>(r.int_or_zero());
  row.output_tokens = static_cast<uint64_t>(r.int_or_zero());
  row.cost_usd = r.real_or_zero();
  row.confidence = r.real_or_zero();
  row.error = r.optional_text();
  if (r.failed()) return r.take_error();
  return row;
}

Result<std::vector<TraceRow>> query_traces(SqliteConnection& conn, int64_t since_ms, int64_t limit) {
  ZELPH_TRY_ASSIGN(SqliteStatement st, conn.prepare(kSelectTraces));
  ZELPH_TRY(st.bind_int64(1, since_ms));
  ZELPH_TRY(st.bind_int64(2, limit));
  std::vector<TraceRow> rows;
  ZELPH_TRY(visit_rows(st, [&rows](TraceRow&& row) { rows.push_back(std::move(row)); }));
  return rows;
}

Result<uint64_t> for_each_trace(SqliteConnection& conn, int64_t since_ms, int64_t limit,
                                const std::function<void(TraceRow&&)>& visit) {
  ZELPH_TRY_ASSIGN(SqliteStatement st, conn.prepare(kSelectTraces));
  ZELPH_TRY(st.bind_int64(1, since_ms));
  ZELPH_TRY(st.bind_int64(2, limit));
  return visit_rows(st, visit);
}

Result<uint64_t> for_each_label_trace(SqliteConnection& conn, int64_t limit,
                                      const std::function<void(TraceRow&&)>& visit) {
  ZELPH_TRY_ASSIGN(SqliteStatement st, conn.prepare(kSelectLabelTraces));
  ZELPH_TRY(st.bind_int64(1, limit));
  return visit_rows(st, visit);
}

}  // namespace zelph
