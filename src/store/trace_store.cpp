#include "store/trace_store.hpp"

#include "store/sqlite.hpp"
#include "store/store_reader.hpp"
#include "util/char_codes.hpp"
#include "util/gateway_files.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

#include <fmt/format.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelph {

namespace {

constexpr std::string_view kTargetStore = "zelphgw::store";

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS traces (id TEXT PRIMARY KEY, ts_ms INTEGER NOT NULL, surface TEXT, "
    "scope INTEGER, user_hash TEXT, question TEXT, shape TEXT, served_by TEXT, intent TEXT, tier TEXT, "
    "phase TEXT, tool TEXT, tool_args TEXT, call_id TEXT, result_for TEXT, result_error INTEGER, "
    "outcome TEXT, latency_ms INTEGER, input_tokens INTEGER, output_tokens INTEGER, cost_usd REAL, "
    "confidence REAL, error TEXT);\n"
    "CREATE INDEX IF NOT EXISTS traces_ts ON traces(ts_ms);\n"
    "CREATE INDEX IF NOT EXISTS traces_shape ON traces(shape);\n"
    "CREATE INDEX IF NOT EXISTS traces_call ON traces(call_id);\n"
    "CREATE INDEX IF NOT EXISTS traces_result_for ON traces(result_for);\n"
    "CREATE TABLE IF NOT EXISTS heal_log (ts_ms INTEGER, kind TEXT, subject TEXT, detail TEXT);\n"
    "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB, updated_ms INTEGER);\n";

constexpr std::string_view kInsertTrace =
    "INSERT OR REPLACE INTO traces (id, ts_ms, surface, scope, user_hash, question, shape, served_by, "
    "intent, tier, phase, tool, tool_args, call_id, result_for, result_error, outcome, latency_ms, "
    "input_tokens, output_tokens, cost_usd, confidence, error)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23)";
constexpr std::string_view kInsertHeal = "INSERT INTO heal_log (ts_ms, kind, subject, detail) VALUES (?1,?2,?3,?4)";
constexpr std::string_view kInsertKv = "INSERT OR REPLACE INTO kv (k, v, updated_ms) VALUES (?1,?2,?3)";

int64_t wall_ms_not_before_epoch(const Clock& clock) { return std::max<int64_t>(clock.wall_ms(), 0); }

// The unsigned fields keep their 64 bits; SQLite has only signed integers.
int64_t as_signed(uint64_t v) { return static_cast<int64_t>(v); }

Result<void> bind_trace(SqliteStatement& st, const TraceRow& r) {
  ZELPH_TRY(st.bind_text(1, r.id));
  ZELPH_TRY(st.bind_int64(2, r.ts_ms));
  ZELPH_TRY(st.bind_text(3, r.surface));
  ZELPH_TRY(st.bind_int64(4, as_signed(r.scope)));
  ZELPH_TRY(st.bind_optional_text(5, r.user_hash));
  ZELPH_TRY(st.bind_optional_text(6, r.question));
  ZELPH_TRY(st.bind_text(7, r.shape));
  ZELPH_TRY(st.bind_text(8, r.served_by));
  ZELPH_TRY(st.bind_text(9, r.intent));
  ZELPH_TRY(st.bind_text(10, r.tier));
  ZELPH_TRY(st.bind_text(11, r.phase));
  ZELPH_TRY(st.bind_optional_text(12, r.tool));
  ZELPH_TRY(st.bind_optional_text(13, r.tool_args));
  ZELPH_TRY(st.bind_optional_text(14, r.call_id));
  ZELPH_TRY(st.bind_optional_text(15, r.result_for));
  if (r.result_error) {
    ZELPH_TRY(st.bind_int64(16, *r.result_error ? 1 : 0));
  } else {
    ZELPH_TRY(st.bind_null(16));
  }
  ZELPH_TRY(st.bind_text(17, r.outcome));
  ZELPH_TRY(st.bind_int64(18, as_signed(r.latency_ms)));
  ZELPH_TRY(st.bind_int64(19, as_signed(r.input_tokens)));
  ZELPH_TRY(st.bind_int64(20, as_signed(r.output_tokens)));
  ZELPH_TRY(st.bind_double(21, r.cost_usd));
  ZELPH_TRY(st.bind_double(22, r.confidence));
  ZELPH_TRY(st.bind_optional_text(23, r.error));
  return {};
}

Result<void> run_once(SqliteStatement& st) {
  ZELPH_TRY_ASSIGN(bool row, st.step());
  (void)row;
  return {};
}

}  // namespace

struct TraceStore::Shared {
  Shared(size_t capacity, const Clock* c, std::chrono::milliseconds flush_limit)
      : channel(capacity), clock(c), flush_timeout(flush_limit) {}
  StoreChannel channel;
  const Clock* clock;
  const std::chrono::milliseconds flush_timeout;
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> lost{0};
  mutable std::mutex loss_mu;
  std::string last_loss;  // guarded by loss_mu
  // Set by close() past its deadline: the writer abandons its batch after
  // the statement in progress.
  std::atomic<bool> stopping{false};
  std::shared_future<void> exited;
  std::mutex close_mu;
  std::thread writer;          // guarded by close_mu; joined by close()
  std::optional<bool> closed;  // guarded by close_mu; the answer of the first close()
};

namespace {

// The writer thread's state: the only read-write connection and the
// receiving side of the queue.
class StoreWriter {
 public:
  StoreWriter(SqliteConnection db, std::shared_ptr<TraceStore::Shared> shared, TraceStoreHooks hooks)
      : db_(std::move(db)), shared_(std::move(shared)), hooks_(std::move(hooks)) {}

  void run() {
    std::vector<StoreMessage> batch;
    batch.reserve(kStoreBatchMax);
    // One wait for the first message, then whatever else is queued at that
    // moment, up to a full batch.
    while (shared_->channel.recv_batch(batch, kStoreBatchMax) > 0) {
      write_batch(batch);
      // Flush requests are answered in order once their batch is over,
      // whether or not it was committed.
      for (auto& m : batch) {
        if (auto* f = std::get_if<store_msg::Flush>(&m)) f->answer();
      }
      batch.clear();
    }
    batch_losses_.say_pending();
    write_losses_.say_pending();
    abandon();
  }

  // Closes the receiving side (discarding what is queued) and the connection.
  void abandon() {
    shared_->channel.close_receiver();
    db_ = SqliteConnection();
  }

 private:
  Result<void> control(const char* sql) {
    if (hooks_.fail_control) {
      if (auto reason = hooks_.fail_control(sql)) return Error(*reason);
    }
    return db_.exec(sql);
  }

  Result<void> write_message(const StoreMessage& m) {
    if (auto* t = std::get_if<store_msg::Trace>(&m)) {
      if (!t->row) return Error("empty trace message");
      ZELPH_TRY_ASSIGN(auto st, db_.prepare(kInsertTrace));
      ZELPH_TRY(bind_trace(st, *t->row));
      return run_once(st);
    }
    if (auto* h = std::get_if<store_msg::HealLog>(&m)) {
      ZELPH_TRY_ASSIGN(auto st, db_.prepare(kInsertHeal));
      ZELPH_TRY(st.bind_int64(1, h->ts_ms));
      ZELPH_TRY(st.bind_text(2, h->kind));
      ZELPH_TRY(st.bind_text(3, h->subject));
      ZELPH_TRY(st.bind_text(4, h->detail));
      return run_once(st);
    }
    if (auto* kv = std::get_if<store_msg::Kv>(&m)) {
      ZELPH_TRY_ASSIGN(auto st, db_.prepare(kInsertKv));
      ZELPH_TRY(st.bind_text(1, kv->k));
      ZELPH_TRY(st.bind_blob(2, kv->v));
      ZELPH_TRY(st.bind_int64(3, wall_ms_not_before_epoch(*shared_->clock)));
      return run_once(st);
    }
    return {};
  }

  // One transaction over the batch. A failing statement loses only its own
  // message (counted in `failed`); a failing BEGIN or COMMIT fails the
  // attempt as a whole, and so does a statement whose failure made SQLite
  // roll the transaction back (a full disk or an I/O error can): the
  // statements after it would otherwise commit one by one outside the batch.
  // `outcome` gets one entry per write message: kNotReached, kWritten or
  // kFailed.
  Result<void> attempt(const std::vector<StoreMessage>& batch, size_t& failed, std::optional<Error>& reason,
                       std::vector<uint8_t>& outcome) {
    failed = 0;
    reason.reset();
    std::fill(outcome.begin(), outcome.end(), kNotReached);
    ZELPH_TRY(control("BEGIN DEFERRED"));
    size_t index = 0;
    for (const auto& m : batch) {
      if (shared_->stopping.load(std::memory_order_relaxed)) break;
      if (std::holds_alternative<store_msg::Flush>(m)) continue;
      auto written = write_message(m);
      if (hooks_.after_message) hooks_.after_message(index, written.ok());
      outcome[index] = written.ok() ? kWritten : kFailed;
      ++index;
      if (written.ok()) continue;
      if (!db_.in_transaction()) return written;
      ++failed;
      if (!reason) reason = std::move(written).error();
    }
    auto committed = control("COMMIT");
    if (!committed.ok() && db_.in_transaction()) (void)db_.exec("ROLLBACK");
    return committed;
  }

  static const std::shared_ptr<StoreWriteTally>* tally_of(const StoreMessage& m) {
    if (const auto* t = std::get_if<store_msg::Trace>(&m)) return &t->tally;
    if (const auto* kv = std::get_if<store_msg::Kv>(&m)) return &kv->tally;
    return nullptr;
  }

  void write_batch(const std::vector<StoreMessage>& batch) {
    StoreBatchReport report;
    report.messages = batch.size();
    report.writes = static_cast<size_t>(std::count_if(batch.begin(), batch.end(), [](const StoreMessage& m) {
      return !std::holds_alternative<store_msg::Flush>(m);
    }));
    std::vector<uint8_t> outcome(report.writes, kNotReached);
    // A batch that cannot be committed gets one more try (a transient lock
    // or I/O failure often clears); if that fails too, its loss is logged
    // and counted instead of vanishing.
    Result<void> r = Error("not attempted");
    size_t failed = 0;
    std::optional<Error> failed_reason;
    for (int i = 0; i < 2 && !r.ok(); ++i) {
      if (i > 0 && shared_->stopping.load(std::memory_order_relaxed)) break;
      ++report.attempts;
      r = attempt(batch, failed, failed_reason, outcome);
    }
    report.committed = r.ok();
    // Writes of a committed batch that a close past its deadline kept from
    // running are lost as well.
    const size_t skipped =
        r.ok() ? static_cast<size_t>(std::count(outcome.begin(), outcome.end(), kNotReached)) : 0;
    if (!r.ok() && report.writes > 0) {
      note_loss(r.error());
      shared_->lost.fetch_add(report.writes, std::memory_order_relaxed);
      batch_losses_.report("trace store batch lost", r.error(), report.writes);
    } else if (r.ok() && failed > 0) {
      report.failed = failed;
      note_loss(*failed_reason);
      shared_->lost.fetch_add(failed, std::memory_order_relaxed);
      write_losses_.report("trace store writes failed", *failed_reason, failed);
    }
    if (skipped > 0) {
      shared_->lost.fetch_add(skipped, std::memory_order_relaxed);
      write_losses_.report("trace store writes failed", Error(std::string(kClosedUnwritten)), skipped);
    }
    tell_tallies(batch, r, outcome, failed_reason);
    if (hooks_.after_batch) hooks_.after_batch(report);
  }

  // Tells each write's tally, when it has one, what became of it.
  static void tell_tallies(const std::vector<StoreMessage>& batch, const Result<void>& committed,
                           const std::vector<uint8_t>& outcome, const std::optional<Error>& failed_reason) {
    size_t index = 0;
    for (const auto& m : batch) {
      if (std::holds_alternative<store_msg::Flush>(m)) continue;
      const uint8_t state = outcome[index++];
      const std::shared_ptr<StoreWriteTally>* tally = tally_of(m);
      if (tally == nullptr || !*tally) continue;
      if (!committed.ok()) {
        (*tally)->add_lost(committed.error().chain_text());
      } else if (state == kWritten) {
        (*tally)->add_committed();
      } else if (state == kFailed) {
        (*tally)->add_lost(failed_reason ? failed_reason->chain_text() : std::string("write failed"));
      } else {
        (*tally)->add_lost(kClosedUnwritten);
      }
    }
  }

  static constexpr uint8_t kNotReached = 0;
  static constexpr uint8_t kWritten = 1;
  static constexpr uint8_t kFailed = 2;
  static constexpr std::string_view kClosedUnwritten = "trace store closed before its queue was written";

  // Set before the count grows, so that a reader who sees the count also
  // sees a reason.
  void note_loss(const Error& reason) {
    std::lock_guard<std::mutex> lock(shared_->loss_mu);
    shared_->last_loss = reason.chain_text();
  }

  // Warnings about lost writes: the first at once, then at most one per
  // interval carrying the count since the previous line, so that a store
  // that fails every write (a full disk, a file that became read-only)
  // cannot flood the log.
  class LossLog {
   public:
    void report(std::string_view message, const Error& reason, size_t lost) {
      pending_ += lost;
      message_ = std::string(message);
      reason_ = reason.chain_text();
      const auto now = std::chrono::steady_clock::now();
      if (last_ && now - *last_ < kStoreLossLogInterval) return;
      last_ = now;
      log::warn(kTargetStore, message, {{"reason", reason_}, {"lost", std::exchange(pending_, 0)}});
    }
    // Says the losses still waiting for their line: the writer is ending,
    // and no later line would carry them.
    void say_pending() {
      if (pending_ == 0) return;
      log::warn(kTargetStore, message_, {{"reason", reason_}, {"lost", std::exchange(pending_, 0)}});
    }

   private:
    std::optional<std::chrono::steady_clock::time_point> last_;
    uint64_t pending_ = 0;
    std::string message_;  // of the latest report
    std::string reason_;   // of the latest report
  };

  SqliteConnection db_;
  std::shared_ptr<TraceStore::Shared> shared_;
  TraceStoreHooks hooks_;
  LossLog batch_losses_;
  LossLog write_losses_;
};

}  // namespace

Error store_write_failure(const TraceStore& store, const StoreWriteTally& tally, bool flushed) {
  if (std::optional<std::string> reason = tally.first_reason()) return Error(std::move(*reason));
  if (!flushed) {
    return Error(fmt::format("trace store did not write its queue within {} ms", store.flush_timeout().count()));
  }
  return Error("trace store is closed");
}

Result<TraceStore> TraceStore::open(const std::string& path, uint64_t queue) {
  TraceStoreOptions options;
  options.path = path;
  options.queue = queue;
  return open(std::move(options));
}

Result<TraceStore> TraceStore::open(TraceStoreOptions options) {
  std::string path = options.path;

  // The folders the store needs are made (0700 its own, 0755 above it),
  // and its file 0600, before the examination judges them.
  ZELPH_TRY(refuse_ambiguous_uri(path));
  const std::string named = store_file_path(path);
  if (!names_no_file(named)) {
    Result<std::string> file = examine_data_path(named, true);
    // The system's error (a folder that cannot be made) is said as it is;
    // a refusal of the rule is the examination's below, logged as one.
    if (!file.ok() && !file.error().causes().empty()) return std::move(file).error();
    if (file.ok()) create_private_store_file(*file);
  }
  StoreFilesCheck checked = inspect_store_files(path, options.tighten_modes);
  for (const std::string& why : checked.warnings) {
    log::warn(kTargetStore, "check the trace store's files", {{"path", named}, {"reason", why}});
  }
  if (checked.refused) {
    log::error(kTargetStore, "the trace store is not opened: its folder or files are not the gateway's own",
               {{"path", named}, {"error", checked.refused->message()}});
    return std::move(*checked.refused);
  }
  // Nobody but this uid and root may change the folders the examination
  // walked: what SQLite opens by name there is what was examined.
  ZELPH_TRY_ASSIGN(SqliteConnection db,
                   open_examined_store(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                 SQLITE_OPEN_NOMUTEX));
  ZELPH_TRY(db.set_busy_timeout(options.busy_timeout_ms));
  ZELPH_TRY(db.exec(kSchema));
  // SQLite opens a file it may not write (a read-only file or mount) for
  // reading only, and the schema of an existing store then still succeeds;
  // every later write would fail. Such a store is refused here, so that the
  // gateway says at start that it runs without one.
  if (sqlite3_db_readonly(db.handle(), "main") == 1) return read_only_store(named);

  size_t capacity = store_queue_capacity(options.queue);
  if (options.queue > kStoreQueueMax) {
    log::warn(kTargetStore, "store queue capped",
              {{"configured", options.queue}, {"capacity", static_cast<uint64_t>(capacity)}});
  }
  const Clock* clock = options.clock != nullptr ? options.clock : &system_clock();
  auto shared = std::make_shared<Shared>(capacity, clock, options.flush_timeout);
  if (options.start_paused) shared->channel.set_paused(true);

  std::promise<void> exited;
  shared->exited = exited.get_future().share();
  auto writer = std::make_unique<StoreWriter>(std::move(db), shared, std::move(options.hooks));
  try {
    shared->writer = std::thread([w = std::move(writer), done = std::move(exited)]() mutable {
      pthread_setname_np(pthread_self(), "zelph-store");
      try {
        w->run();
      } catch (const std::exception& e) {
        // Out of memory or a throwing hook: end like a writer that is gone
        // (producers then drop their messages) instead of ending the process.
        log::error(kTargetStore, "trace store writer stopped", {{"error", e.what()}});
        w->abandon();
      }
      w.reset();
      done.set_value();
    });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return TraceStore(std::move(shared), std::move(path));
}

TraceStore& TraceStore::operator=(TraceStore&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    path_ = std::move(o.path_);
  }
  return *this;
}

TraceStore::~TraceStore() { release(); }

void TraceStore::release() noexcept {
  if (shared_) {
    (void)close();
    shared_.reset();
  }
}

bool TraceStore::close(std::chrono::milliseconds timeout) {
  if (!shared_) return true;
  Shared& sh = *shared_;
  std::lock_guard<std::mutex> lock(sh.close_mu);
  if (sh.closed) return *sh.closed;
  sh.channel.close_sender();
  bool drained = sh.exited.wait_until(std::chrono::steady_clock::now() + timeout) == std::future_status::ready;
  if (!drained) {
    sh.stopping.store(true, std::memory_order_relaxed);
    size_t discarded = sh.channel.close_receiver();
    log::warn(kTargetStore, "trace store closed before its queue was written",
              {{"discarded", static_cast<uint64_t>(discarded)}});
  }
  if (sh.writer.joinable()) sh.writer.join();
  sh.closed = drained;
  return drained;
}

void TraceStore::record(TraceRow row) {
  if (!shared_) return;
  StoreMessage msg = store_msg::Trace{std::make_unique<TraceRow>(std::move(row)), nullptr};
  if (shared_->channel.try_send(msg) == SendStatus::Full) shared_->dropped.fetch_add(1, std::memory_order_relaxed);
}

Result<void> TraceStore::record_waiting(TraceRow row, std::chrono::milliseconds wait,
                                       std::shared_ptr<StoreWriteTally> tally) {
  if (!shared_) return Error("trace store is closed");
  StoreMessage msg = store_msg::Trace{std::make_unique<TraceRow>(std::move(row)), std::move(tally)};
  switch (shared_->channel.send_until(msg, std::chrono::steady_clock::now() + wait)) {
    case SendStatus::Sent: return {};
    case SendStatus::Full: return Error(fmt::format("trace store queue stayed full for {} ms", wait.count()));
    case SendStatus::Closed: break;
  }
  return Error("trace store is closed");
}

bool TraceStore::heal(std::string_view kind, std::string_view subject, std::string_view detail) {
  if (!shared_) return false;
  StoreMessage msg = store_msg::HealLog{std::string(kind), std::string(subject), std::string(detail),
                                        wall_ms_not_before_epoch(*shared_->clock)};
  return shared_->channel.try_send(msg) == SendStatus::Sent;
}

void TraceStore::put_kv(std::string_view key, std::string value, std::shared_ptr<StoreWriteTally> tally) {
  if (!shared_) return;
  StoreMessage msg = store_msg::Kv{std::string(key), std::move(value), std::move(tally)};
  (void)shared_->channel.send(msg);
}

bool TraceStore::flush() {
  if (!shared_) return true;
  auto reply = std::make_shared<FlushReply>();
  StoreMessage msg = store_msg::Flush(reply);
  // A closed store has nothing more to write: the writes are gone.
  if (shared_->channel.send(msg) != SendStatus::Sent) return true;
  return reply->wait_until(std::chrono::steady_clock::now() + shared_->flush_timeout);
}

std::chrono::milliseconds TraceStore::flush_timeout() const {
  return shared_ ? shared_->flush_timeout : std::chrono::milliseconds(0);
}

bool TraceStore::flush_confirmed() {
  if (!shared_) return false;
  auto reply = std::make_shared<FlushReply>();
  StoreMessage msg = store_msg::Flush(reply);
  if (shared_->channel.send(msg) != SendStatus::Sent) return false;
  if (!reply->wait_until(std::chrono::steady_clock::now() + shared_->flush_timeout)) return false;
  // A writer that ended discards its queue, answering the flush unhandled.
  return shared_->exited.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

size_t TraceStore::capacity() const { return shared_ ? shared_->channel.capacity() : 0; }
uint64_t TraceStore::dropped() const { return shared_ ? shared_->dropped.load(std::memory_order_relaxed) : 0; }
uint64_t TraceStore::lost() const { return shared_ ? shared_->lost.load(std::memory_order_relaxed) : 0; }
std::string TraceStore::last_loss_reason() const {
  if (!shared_) return {};
  std::lock_guard<std::mutex> lock(shared_->loss_mu);
  return shared_->last_loss;
}

size_t TraceStore::queued() const { return shared_ ? shared_->channel.size() : 0; }

void TraceStore::pause_writer() {
  if (shared_) shared_->channel.set_paused(true);
}
void TraceStore::resume_writer() {
  if (shared_) shared_->channel.set_paused(false);
}
std::shared_future<void> TraceStore::writer_exited() const { return shared_ ? shared_->exited : std::shared_future<void>(); }
void TraceStore::stop_writer_for_testing() {
  if (shared_) shared_->channel.close_receiver();
}

}  // namespace zelph
