// What persisting the learned-route memory is built on: the atomic snapshot
// file write, file stamps, and the runner that lets any number of threads
// persist at once (one persist runs at a time; callers that arrive meanwhile
// share the next one). Blocking (file write, sync): call it from the blocking
// pool or from a command's own thread of work. The persist itself, which
// reads the Router, is execution/route_persist.hpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <vector>

#include "learn/route_memory.hpp"
#include "util/error.hpp"

namespace zelph {

// What tells one version of a file from another without reading it: a
// rename onto the path gives a new inode, a rewrite a new size or time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`; none when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::string& path);

// Runs persists one at a time. A caller that arrives while a persist runs
// either waits for it and then runs the next one or, when another caller
// has started it meanwhile, shares that run's result: a persist that starts
// after a change was made writes that change. A blocking caller waits on
// its own thread; an asynchronous one (run_async) holds no thread while it
// waits: the runs it asked for are made on a thread that `start` gives, one
// after the other while more are asked for. Any thread.
class RoutePersister {
 public:
  using Persist = std::function<Result<void>()>;
  using Done = std::function<void(Result<void>)>;
  // Runs something on another thread (the blocking pool).
  using Start = std::function<void(std::function<void()>)>;

  // Runs `persist`, or waits for a run that starts after this call; returns
  // that run's result. Blocking.
  Result<void> run(const Persist& persist);

  // Asks for a run that starts after this call and returns at once; `done`
  // gets that run's result on the thread that made it, right after it. When
  // no run is going on, `start` is given the job that makes runs with
  // `persist` until none is asked for.
  void run_async(Persist persist, Done done, const Start& start);

  // Every wait for the routes file's lock, of a run going on and of later
  // ones, ends by `when` (shutdown must not wait 30 s for another process).
  void give_up_lock_waits_by(std::chrono::steady_clock::time_point when);
  std::chrono::steady_clock::time_point lock_give_up() const;

  // What this process last wrote or read as the stored routes; read and
  // written only inside a run (one at a time), and by the start-up load
  // before anything runs.
  std::optional<FileStamp> own_file;
  std::optional<uint64_t> own_kv_hash;

 private:
  struct Waiter {
    uint64_t ticket = 0;
    Done done;
  };
  // Makes runs with `persist` while asynchronous callers wait for one; the
  // caller has set running_.
  void drain(const Persist& persist);
  // Ends a run that covered the requests up to `covers` (mu_ held); returns
  // the asynchronous waiters it served.
  std::vector<Waiter> finish_locked(uint64_t covers, const Result<void>& result);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;  // guarded by mu_
  uint64_t covered_ = 0;    // guarded by mu_: requests the last finished run covered
  bool running_ = false;    // guarded by mu_
  Result<void> last_;       // guarded by mu_
  std::vector<Waiter> waiters_;             // guarded by mu_: asynchronous callers
  std::optional<Persist> async_persist_;    // guarded by mu_: what their runs call
  std::optional<Start> async_start_;        // guarded by mu_
  std::atomic<int64_t> give_up_ns_{INT64_MAX};  // steady clock, since its epoch
};

// The sibling that earlier versions wrote `path` through, and from which
// the names of the temporary files are made: the file name's extension
// (after its last dot, when that dot is not the first character) replaced by
// "tmp", or ".tmp" appended when there is none: routes.json -> routes.tmp,
// a.b.json -> a.b.tmp, routes -> routes.tmp, .routes -> .routes.tmp. A path
// that would be its own sibling (routes.tmp) gets ".tmp" appended.
std::string snapshot_temp_path(const std::string& path);

// Replaces the file at `path` with `text` as one step: the text goes to a
// temporary file beside the file replaced, made under a fresh name
// ("routes.{16 hex digits}.tmp" for routes.json) with O_EXCL|O_NOFOLLOW, so
// that nothing put at any name beforehand blocks or redirects the write; it
// is synced, renamed over that file, and the directory is synced. The file
// replaced is `path`, or, when `path` is a symbolic link, the file its links
// end at (snapshot_target): the link stays and its target receives the
// text. A name that was free is taken only while it still is. A crash at
// any moment leaves that file absent or whole (old or new), and at most a
// temporary file (remove_leftover_temps). When that file exists and is not
// a regular file (a directory, FIFO, socket or device), nothing is written
// and the error names it ("{file} is a FIFO, not a regular file; ...");
// snapshot_target's refusals are this call's (another uid's file, a
// missing folder: "the folder {F} does not exist; make it with ..."). It is
// util/gateway_files.hpp's write_whole_file, reached through the folder's
// descriptor: otherwise fails with the operating system's error text in the
// context of the step and the file; after any failure the temporary file is
// gone and the target keeps its previous content. The directory is not
// created. When only the sync of the directory fails, the new text is in
// place but may not survive a crash ("written, but its folder {F} could not
// be synced").
// With `written`, the stamp of the new file is put there once it is whole.
Result<void> write_snapshot_file(const std::string& path, std::string_view text, FileStamp* written = nullptr);

// The file a persist to `path` replaces: `path` with every link on the way
// resolved (open_folder_of, whose refusals are this call's: a folder on
// the way that another user may change, or a link of another user's), so
// nothing is read, created, set aside or replaced where another user could
// put, swap or hang a thing. Every reader and writer of the routes file
// goes through here. Fails also when that file exists and is not a regular
// file ("{file} is a FIFO, not a regular file; ..."), or with the system's
// error (a loop of links). With `make_folder` (a persist of `serve`), a
// missing folder is made first, 0700 (those above it 0755, whatever the
// umask), as the trace store's is: what was learned is not lost for a
// folder the gateway could make; without, a missing folder is a refusal
// ("the folder {F} does not exist; ...").
Result<std::string> snapshot_target(const std::string& path, bool make_folder = false);

// Removes the temporary files that persists to `target` (a snapshot_target)
// left behind when their process died: regular files of this uid under the
// names write_snapshot_file makes, and the fixed name earlier versions
// used. Nothing else, and nothing of another user. Call it with the
// SnapshotFileLock of `target` held, so that no persist is writing one.
// Returns how many were removed. Blocking.
size_t remove_leftover_temps(const std::string& target);

// What start-up and `check` say of the routes file at `path` before using
// it. `refused`: snapshot_target's refusal (the file is neither read nor
// written), another uid's file included. `lock_refused`: a lock file that
// is not this uid's regular file, in SnapshotFileLock's words (every
// persist would fail). `warnings`: this uid's file with modes looser than
// 0600, made 0600 when `tighten`. Blocking.
struct RoutesFileCheck {
  std::optional<Error> refused;
  // The first folder on the way to the routes file that does not exist:
  // nothing is read, and `serve` makes it (see snapshot_target). Empty when
  // the way is there.
  std::string folder_to_make;
  std::optional<Error> lock_refused;
  std::vector<std::string> warnings;
};
RoutesFileCheck inspect_routes_file(const std::string& path, bool tighten);

// An exclusive lock, shared by every process, on the stored routes whose
// file is `target` (a snapshot_target): an flock on the lock file beside it,
// "{target}.lock", created when missing and never removed or renamed, so
// that it stays the same file while the routes file is replaced. Held by a
// persist from reading the file to renaming the new one over it, so that
// two gateways (or a gateway and the miner) sharing one file read, merge
// and write it one after the other and neither writes over routes it has
// not read. Released when destroyed. Blocking.
class SnapshotFileLock {
 public:
  // Waits at most 30 s for another holder, and, with `shortened_by`, not
  // past its lock_give_up() (read again while waiting). The lock file is
  // made 0600 and opened read-write, never through a link. Fails with
  // "could not create {target}.lock: {system's text}" when the lock file
  // cannot be made (a missing directory, a read-only file system), else
  // with "could not lock {target}.lock: {why}": a holder that keeps it
  // longer ("another process held it for the 30000 ms this persist could
  // wait"), a lock file that is a link or not a regular file, or one another
  // user owns ("it belongs to uid 65534, not to this gateway's uid 0;
  // ...").
  static Result<SnapshotFileLock> acquire(const std::string& target, const RoutePersister* shortened_by = nullptr);
  SnapshotFileLock(SnapshotFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SnapshotFileLock& operator=(SnapshotFileLock&&) = delete;
  SnapshotFileLock(const SnapshotFileLock&) = delete;
  ~SnapshotFileLock();

 private:
  explicit SnapshotFileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The stored routes file as read by the start-up load and by a persist
// that folds in what another process wrote.
struct StoredSnapshot {
  enum class State {
    Missing,     // no file at the path
    Read,        // `routes` holds what it stored
    SetAside,    // it held no snapshot; it was renamed to `moved_to`
    NoSnapshot,  // it holds no snapshot, and was left where it is
    OverBound,   // a snapshot larger than this gateway reads, left where it is
  };
  State state = State::Missing;
  std::vector<LearnedRoute> routes;
  SnapshotDrops dropped;
  // Read: the stamp of the file read, when it did not change while it was
  // read.
  std::optional<FileStamp> stamp;
  std::string error;     // SetAside, NoSnapshot, OverBound: why it was not read
  std::string moved_to;  // SetAside
};

// What read_stored_snapshot does with a file that holds no snapshot.
enum class NoSnapshotFile { SetAside, Leave };

// Reads the snapshot file at `path` (links followed as snapshot_target
// allows), at most `max_bytes` of it (max_snapshot_bytes: what this
// gateway may write). A larger file whose first bytes open a JSON object is
// a snapshot this gateway will not read (a peer's, with a larger
// max_routes): OverBound, left in place. A file that holds no snapshot
// (larger and not opening an object, not UTF-8 text, or not a snapshot) is
// never left where the next persist would write over it unread: it is
// renamed beside itself to "{file}.bad-{wall_ms}" (never over anything at
// that name) and reported as SetAside (its routes are not taken). Fails,
// leaving the file where it is, with snapshot_target's refusals, when it
// exists but cannot be read for a reason of the system ("could not read
// {file}: Permission denied (os error 13)"), is not a regular file, or
// cannot be set aside ("{file} holds no snapshot of learned routes ({why})
// and could not be set aside as {aside}: {system's text}"). Call it with
// the SnapshotFileLock of the file held, so that a file set aside is the
// one read. With NoSnapshotFile::Leave such a file is only reported
// (NoSnapshot), for a reader that could not take the lock. Blocking.
Result<StoredSnapshot> read_stored_snapshot(const std::string& path, size_t max_bytes, int64_t wall_ms,
                                            NoSnapshotFile no_snapshot = NoSnapshotFile::SetAside);

}  // namespace zelph
