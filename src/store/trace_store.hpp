// TraceStore: the handle of the SQLite trace store. Opening creates the
// schema and starts the "zelph-store" writer thread, which owns the only
// write connection; producers on any thread hand it work through a bounded
// queue. record/heal never wait; put_kv/flush/close may block the calling
// thread (from a coroutine, go through store_async.hpp). The handle owns the
// writer thread and joins it in close().
#pragma once

#include "config/store_heal.hpp"
#include "store/store_channel.hpp"
#include "store/store_files.hpp"
#include "store/trace_row.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// Smallest and largest writer queue. The upper bound keeps an absurd
// configured value from reserving more memory than the process can have.
inline constexpr size_t kStoreQueueMin = 64;
inline constexpr size_t kStoreQueueMax = 1'048'576;
// Most messages the writer puts in one transaction.
inline constexpr size_t kStoreBatchMax = 1000;
// How long record_waiting waits for room in the queue.
inline constexpr std::chrono::milliseconds kStoreRecordWait{10'000};
// How long close() lets the writer work through the queue by default.
inline constexpr std::chrono::milliseconds kStoreCloseTimeout{10'000};
// Least time between two warnings about lost writes of one kind.
inline constexpr std::chrono::seconds kStoreLossLogInterval{10};


// What the writer did with one batch; reported to TraceStoreHooks::after_batch.
struct StoreBatchReport {
  size_t messages = 0;  // all messages of the batch, flush requests included
  size_t writes = 0;    // trace, heal-log and kv messages
  int attempts = 0;     // 1, or 2 when the first attempt could not commit
  bool committed = false;
  size_t failed = 0;    // writes of a committed batch whose statement failed
};

// Seams for tests. Every hook runs on the writer thread; unset hooks are
// skipped.
struct TraceStoreHooks {
  // Called before the writer runs "BEGIN DEFERRED" or "COMMIT"; returning a
  // text makes that statement fail with it as the reason, as if SQLite had
  // refused it.
  std::function<std::optional<std::string>(std::string_view sql)> fail_control;
  // Called after each write message of a batch with its position and whether
  // its statement succeeded.
  std::function<void(size_t index, bool ok)> after_message;
  std::function<void(const StoreBatchReport&)> after_batch;
};

struct TraceStoreOptions {
  // The database path exactly as configured; SQLite URI file names
  // ("file:...") are accepted.
  std::string path;
  // The configured `store.queue`; see store_queue_capacity.
  uint64_t queue = 50000;
  // The gateway's own store files whose modes let other users in are made
  // 0600 (serve's start); false: only reported (`check`, which changes no
  // file). See inspect_store_files.
  bool tighten_modes = true;
  // The following are fixed in production and changed only by tests.
  int busy_timeout_ms = 5000;
  std::chrono::milliseconds flush_timeout{10'000};
  bool start_paused = false;  // the writer takes nothing until resume_writer()
  const Clock* clock = nullptr;  // wall clock for heal and kv stamps; null: system
  TraceStoreHooks hooks;
};

class TraceStore {
 public:
  // Makes the folders of the path that are missing (the store's own 0700,
  // those above it 0755, whatever the umask), creates the store's file with
  // mode 0600 whatever the umask when there is none (SQLite gives its side
  // files the main file's mode), examines the files (inspect_store_files
  // with options.tighten_modes; its warnings are logged, its refusal is
  // logged as an error and is the error), opens the read-write connection,
  // runs the schema and starts the writer thread. The error's message is
  // that of the failing step. Nothing stays open on failure.
  static Result<TraceStore> open(TraceStoreOptions options);
  static Result<TraceStore> open(const std::string& path, uint64_t queue);

  TraceStore(TraceStore&&) noexcept = default;
  TraceStore& operator=(TraceStore&& o) noexcept;
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;
  // close() with the default deadline, when it was not called before.
  ~TraceStore();

  // Shuts the store down: stops accepting messages (later record, heal,
  // put_kv and flush on this handle drop theirs silently), lets the writer
  // commit everything queued, and joins the writer thread. Returns true when
  // the writer had ended, or ended within `timeout`, having handled the whole
  // queue. Past the timeout the writer is told to stop: the queued messages
  // are discarded (logged as a warning with their number), the batch in
  // progress ends after its current statement and commits what it wrote,
  // and the join waits for that. Later calls return the first call's answer
  // at once. Blocks the calling thread; safe to call from any thread except
  // the writer's, also concurrently with producers.
  bool close(std::chrono::milliseconds timeout = kStoreCloseTimeout);

  // Queues one trace row; never waits. A full queue drops the row and counts
  // it in dropped(); a gone writer drops it silently.
  void record(TraceRow row);
  // Queues one trace row, waiting at most `wait` for room: for offline
  // commands whose rows must not be lost (training labels). Fails with
  // "trace store queue stayed full for {} ms" or, when the writer is gone or
  // the store closed, "trace store is closed". Blocks the calling thread.
  // Being queued is not being stored: `tally`, when given, learns whether
  // the row was committed (read it after flush()).
  Result<void> record_waiting(TraceRow row, std::chrono::milliseconds wait = kStoreRecordWait,
                              std::shared_ptr<StoreWriteTally> tally = nullptr);
  // Queues one heal-log entry stamped with the wall clock; never waits. A
  // full queue or a gone writer drops it without counting; returns whether
  // it was queued.
  bool heal(std::string_view kind, std::string_view subject, std::string_view detail);
  // Queues a key/value write (the writer stamps updated_ms); waits while the
  // queue is full. A gone writer drops it silently. Blocks the calling thread.
  // `tally`, when given, learns whether the write was committed (read it
  // after flush()); a dropped write counts as neither committed nor lost.
  void put_kv(std::string_view key, std::string value, std::shared_ptr<StoreWriteTally> tally = nullptr);
  // Waits until everything queued before this call is committed or has
  // failed, the writer is gone, or the flush timeout (10 s) has passed since
  // the request entered the queue. False only past the timeout; true when
  // the writer answered, the queue was thrown away or the store is closed.
  // Whether the writes were stored is for their tally to tell.
  // Blocks the calling thread.
  bool flush();
  std::chrono::milliseconds flush_timeout() const;
  // Like flush(), but true only when the writer answered: everything queued
  // before the call was handled (committed, or counted in lost()); false when
  // the wait timed out or the writer is gone (what was queued may then be
  // lost without being counted). Blocks the calling thread.
  bool flush_confirmed();

  // The path as configured; readers open their connections here.
  const std::string& path() const { return path_; }
  size_t capacity() const;
  // Trace rows refused because the queue was full.
  uint64_t dropped() const;
  // Write messages lost: those of batches that could not be committed even
  // on a second attempt, and those whose own statement failed in a batch
  // that was committed. Losses are also logged as warnings ("trace store
  // batch lost", "trace store writes failed"), at most one of each kind per
  // kStoreLossLogInterval.
  uint64_t lost() const;
  // The reason of the most recent loss counted in lost() (SQLite's message),
  // or empty when nothing was lost.
  std::string last_loss_reason() const;

  // Test seams: pause/resume the writer's taking of messages, and a future
  // that becomes ready once the writer thread has closed its connection.
  void pause_writer();
  // Messages waiting in the queue right now.
  size_t queued() const;
  void resume_writer();
  std::shared_future<void> writer_exited() const;
  // Ends the writer as if it had died: queued messages are discarded. The
  // thread is still joined by close().
  void stop_writer_for_testing();

  struct Shared;

 private:
  TraceStore(std::shared_ptr<Shared> shared, std::string path) : shared_(std::move(shared)), path_(std::move(path)) {}
  void release() noexcept;

  std::shared_ptr<Shared> shared_;  // null once moved from
  std::string path_;
};

// Why writes that carried `tally` were not all committed, for a caller that
// flushed after them (`flushed`: what flush() answered): the first lost
// write's reason; else, when the flush did not end in time, "trace store
// did not write its queue within {} ms"; else "trace store is closed" (the
// writes were thrown away unwritten).
Error store_write_failure(const TraceStore& store, const StoreWriteTally& tally, bool flushed);

}  // namespace zelph
