#include "learn/persist.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <thread>

#include "util/file_owner.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

// The system's wording, in the context of what was done to which file; the
// file's owner is named when it is not this process's uid.
Error os_error(std::string_view what, const std::string& path, int err) {
  std::string context = std::string(what) + " " + path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    context += " (it belongs to uid " + std::to_string(st.st_uid) + ", not to this gateway's uid " +
               std::to_string(::geteuid()) + ")";
  }
  return Error(os_error_text(err)).context(std::move(context));
}

Result<void> write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("could not write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

namespace {

Result<void> run_guarded(const RoutePersister::Persist& persist) {
  try {
    return persist();
  } catch (const std::exception& e) {
    return Error(std::string("persist failed: ") + e.what());
  } catch (...) {
    return Error("persist failed");
  }
}

}  // namespace

std::vector<RoutePersister::Waiter> RoutePersister::finish_locked(uint64_t covers, const Result<void>& result) {
  covered_ = covers;
  last_ = result;
  std::vector<Waiter> served;
  std::vector<Waiter> still;
  for (Waiter& w : waiters_) (w.ticket <= covers ? served : still).push_back(std::move(w));
  waiters_ = std::move(still);
  cv_.notify_all();
  return served;
}

Result<void> RoutePersister::run(const Persist& persist) {
  std::unique_lock lk(mu_);
  const uint64_t ticket = ++requested_;
  for (;;) {
    if (covered_ >= ticket) return last_;
    if (!running_) break;
    cv_.wait(lk);
  }
  running_ = true;
  const uint64_t covers = requested_;
  lk.unlock();
  Result<void> result = run_guarded(persist);
  lk.lock();
  std::vector<Waiter> served = finish_locked(covers, result);
  // Asynchronous callers that came during this run get one of their own.
  std::optional<Start> start;
  std::optional<Persist> again;
  if (!waiters_.empty() && async_start_ && async_persist_) {
    start = async_start_;
    again = async_persist_;
  } else {
    running_ = false;
  }
  lk.unlock();
  for (Waiter& w : served) w.done(result);
  if (start) (*start)([this, again = std::move(*again)] { drain(again); });
  return result;
}

void RoutePersister::run_async(Persist persist, Done done, const Start& start) {
  std::unique_lock lk(mu_);
  waiters_.push_back(Waiter{++requested_, std::move(done)});
  async_persist_ = persist;
  async_start_ = start;
  if (running_) return;  // the run going on, or the next, serves it
  running_ = true;
  lk.unlock();
  start([this, persist = std::move(persist)] { drain(persist); });
}

void RoutePersister::drain(const Persist& persist) {
  std::unique_lock lk(mu_);
  for (;;) {
    const uint64_t covers = requested_;
    lk.unlock();
    Result<void> result = run_guarded(persist);
    lk.lock();
    std::vector<Waiter> served = finish_locked(covers, result);
    const bool more = !waiters_.empty();
    if (!more) running_ = false;
    lk.unlock();
    for (Waiter& w : served) w.done(result);
    if (!more) return;
    lk.lock();
  }
}

void RoutePersister::give_up_lock_waits_by(std::chrono::steady_clock::time_point when) {
  give_up_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

std::chrono::steady_clock::time_point RoutePersister::lock_give_up() const {
  const int64_t ns = give_up_ns_.load();
  if (ns == INT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

Error written_but_not_synced(const std::string& path, int err) {
  return Error(os_error_text(err)).context("snapshot written to " + path + ", but its directory could not be synced");
}

std::string snapshot_temp_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > name_start;
  std::string temp(path, 0, has_extension ? dot : path.size());
  temp.append(".tmp");
  if (temp == path) temp.append(".tmp");
  return temp;
}

namespace {

// How long a persist waits for another process that holds the lock beside
// the routes file.
constexpr auto kLockWait = std::chrono::seconds(30);
// Random hex digits in the name of a temporary file.
constexpr size_t kTempRandomDigits = 16;

Error not_regular(const std::string& at, mode_t mode) {
  return Error(at + " is " + std::string(file_kind_text(mode)) +
               ", not a regular file; learned routes are not written there");
}

std::string lock_owner_text(uid_t owner) {
  return "it belongs to uid " + std::to_string(owner) + ", not to this gateway's uid " +
         std::to_string(::geteuid()) + "; remove it, or run the gateway as its owner";
}

// Why the lock file `st` describes cannot be used, if so: another user's
// file (or link), something other than a regular file, or, in a folder
// other users may write, a file of other names or open to their writes.
std::optional<Error> lock_file_problem(const std::string& lock_path, const struct stat& st) {
  auto failed = [&lock_path](std::string why) { return Error(std::move(why)).context("could not lock " + lock_path); };
  if (st.st_uid != ::geteuid()) return failed(lock_owner_text(st.st_uid));
  if (S_ISLNK(st.st_mode)) return failed("it is a symbolic link; remove it");
  if (!S_ISREG(st.st_mode)) return failed(std::string("it is ") + std::string(file_kind_text(st.st_mode)) + "; remove it");
  if (std::optional<std::string> why = not_own_file_reason(st); why && others_may_write(folder_of(lock_path))) {
    return failed("it " + *why + ", in " + folder_of(lock_path) + ", which other users may write; remove it");
  }
  return std::nullopt;
}

// "{stem}." of the temporary files of `target`: routes.json -> "routes.".
std::string temp_stem(const std::string& target) {
  std::string legacy = snapshot_temp_path(target);
  legacy.resize(legacy.size() - 3);  // keeps the dot before "tmp"
  return legacy;
}

// A fresh name for the temporary file of `target`, beside it:
// routes.json -> routes.{16 hex digits}.tmp.
std::string fresh_temp_path(const std::string& target) {
  return temp_stem(target) + random_id().substr(0, kTempRandomDigits) + ".tmp";
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Creates a temporary file for `target` under a fresh name, never through
// a link and never opening what stands there already: nothing planted at a
// name blocks or redirects the write. A descriptor with its name in `temp`,
// or -1 with `errno` set.
int open_fresh_temp(const std::string& target, std::string& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = fresh_temp_path(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}


// Refuses a file that is not this uid's own (not_own_file_reason) in a
// folder other users may write: it is neither read nor replaced (nor set
// aside, nor its mode changed).
Result<void> refuse_foreign_file(const std::string& file, const struct stat& st) {
  if (!not_own_file_reason(st) || !others_may_write(folder_of(file))) return {};
  return Error(foreign_file_text(file, st, "it is neither read nor replaced"));
}

// Opens the regular file at `file` for reading, never through a link (nor
// waiting on a FIFO), and examines it on the descriptor: what is judged is
// what is then read, set aside or tightened. -1 with `*missing` when there
// is nothing at the name. Fails for what is not a regular file and for
// another user's file where others may write (refuse_foreign_file), with
// `*refused` set, and with the system's error.
Result<int> open_examined(const std::string& file, struct stat& st, bool* missing, bool* refused) {
  *missing = false;
  *refused = true;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      *missing = true;
      return -1;
    }
    // A file this uid may not open may still be one to name as another's.
    if (::lstat(file.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return not_regular(file, st.st_mode);
      if (S_ISREG(st.st_mode)) ZELPH_TRY(refuse_foreign_file(file, st));
    }
    *refused = false;
    return os_error("could not read", file, err);
  }
  OwnedFd owned(fd);
  if (::fstat(fd, &st) != 0) {
    *refused = false;
    return os_error("could not examine", file, errno);
  }
  if (!S_ISREG(st.st_mode)) return not_regular(file, st.st_mode);
  ZELPH_TRY(refuse_foreign_file(file, st));
  *refused = false;
  owned.release();
  return fd;
}

}  // namespace

// The link stays and its target receives the routes. Renaming over a device
// node or a FIFO would replace it, and a directory cannot take a file's
// place: those are refused. The way to the file is examined first (the
// rule of the data folder), so that the lock, the temporary files and the
// file itself stand where no other user may put, rename or remove a thing.
Result<std::string> snapshot_target(const std::string& path) {
  ZELPH_TRY_ASSIGN(const std::string at, examine_data_path(path));
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) {
    if (errno == ENOENT) return at;
    return os_error("could not examine", at, errno);
  }
  if (!S_ISREG(st.st_mode)) return not_regular(at, st.st_mode);
  ZELPH_TRY(refuse_foreign_file(at, st));
  return at;
}

Result<void> write_snapshot_file(const std::string& path, std::string_view text, FileStamp* written) {
  ZELPH_TRY_ASSIGN(const std::string target, snapshot_target(path));
  std::string temp;
  {
    OwnedFd fd(open_fresh_temp(target, temp));
    if (fd.get() < 0) return os_error("could not create a temporary file", temp, errno);
    // Whatever fails removes it, so a failed persist leaves nothing behind.
    auto fail = [&temp, written](Result<void> r) {
      if (written != nullptr) *written = FileStamp{};
      ::unlink(temp.c_str());
      return r;
    };
    if (auto w = write_all(fd.get(), text, temp); !w.ok()) return fail(std::move(w));
    if (::fsync(fd.get()) != 0) return fail(os_error("could not sync", temp, errno));
    // Taken from the open file: the rename keeps inode and times, and a
    // stat of the path afterwards could see another writer's file.
    struct stat st {};
    if (written != nullptr && ::fstat(fd.get(), &st) == 0) *written = stamp_of(st);
    if (int err = fd.close_now(); err != 0) return fail(os_error("could not close", temp, err));
    // The target may have become something else since it was examined. A
    // name still free is taken only while it is: whatever another user put
    // there meanwhile is not replaced.
    struct stat now {};
    int renamed = 0;
    if (::lstat(target.c_str(), &now) == 0) {
      if (!S_ISREG(now.st_mode)) return fail(not_regular(target, now.st_mode));
      if (Result<void> mine = refuse_foreign_file(target, now); !mine.ok()) return fail(std::move(mine));
      renamed = ::rename(temp.c_str(), target.c_str());
    } else if (errno == ENOENT) {
      renamed = rename_no_replace(temp, target);
    } else {
      return fail(os_error("could not examine", target, errno));
    }
    if (renamed != 0) return fail(os_error("could not rename " + temp + " onto", target, errno));
  }

  // The rename is durable only once the directory entry is. The snapshot is
  // in place by now, so a failure here says so rather than that the write
  // failed.
  OwnedFd dfd(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dfd.get() < 0 ? errno : 0;
  if (err == 0 && ::fsync(dfd.get()) != 0) err = errno;
  if (err != 0) return written_but_not_synced(path, err);
  return {};
}

size_t remove_leftover_temps(const std::string& target) {
  const std::string folder = folder_of(target);
  auto name_of = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };  // whole when no slash
  const std::string stem = name_of(temp_stem(target));
  const std::string legacy = name_of(snapshot_temp_path(target));
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::vector<std::string> leftovers;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const bool fresh = name.size() == stem.size() + kTempRandomDigits + 4 && name.starts_with(stem) &&
                       name.ends_with(".tmp") && is_lower_hex(name.substr(stem.size(), kTempRandomDigits));
    if (fresh || name == legacy) leftovers.emplace_back(name);
  }
  size_t removed = 0;
  for (const std::string& name : leftovers) {
    // Only a regular file of this uid: never another user's, never a link.
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

RoutesFileCheck inspect_routes_file(const std::string& path, bool tighten) {
  RoutesFileCheck out;
  Result<std::string> target = snapshot_target(path);
  if (!target.ok()) {
    out.refused = std::move(target).error();
    return out;
  }
  // Judged on the opened file, which is the one whose mode is changed.
  struct stat st {};
  bool missing = false;
  bool refused = false;
  Result<int> opened = open_examined(*target, st, &missing, &refused);
  if (!opened.ok() && refused) {
    // Another user's file (or one of other names) where others may write,
    // or what is no regular file any more.
    out.refused = std::move(opened).error();
    return out;
  }
  // A file that cannot be opened is what every persist then says; its
  // owner is still named.
  const bool examined = opened.ok() ? !missing : ::lstat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  OwnedFd fd(opened.ok() ? *opened : -1);
  if (examined) {
    if (st.st_uid != ::geteuid()) {
      // Outside a folder others may write (there it was refused above).
      out.warnings.push_back(*target + " belongs to uid " + std::to_string(st.st_uid) +
                             ", not to this gateway's uid " + std::to_string(::geteuid()) +
                             "; it is read and replaced by this gateway's own file");
    } else if ((st.st_mode & 077) != 0) {
      if (tighten) {
        const bool tightened = fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0;
        out.warnings.push_back(*target + " had mode " + mode_text(st) + ", open to other users; " +
                               (tightened ? std::string("made 0600") : std::string("it should be 0600")));
      } else {
        out.warnings.push_back(*target + " has mode " + mode_text(st) +
                               ", open to other users; it should be 0600 (left as it is)");
      }
    }
  }
  const std::string lock_path = *target + ".lock";
  if (::lstat(lock_path.c_str(), &st) == 0) {
    out.lock_refused = lock_file_problem(lock_path, st);
  }
  return out;
}

SnapshotFileLock::~SnapshotFileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Result<SnapshotFileLock> SnapshotFileLock::acquire(const std::string& target, const RoutePersister* shortened_by) {
  const std::string lock_path = target + ".lock";
  auto failed = [&lock_path](int err) {
    return Error(os_error_text(err)).context("could not lock " + lock_path);
  };
  // Never through a link, and never waiting on a FIFO that took its name.
  // Read-write and 0600, so that no other user can open it, and a lock file
  // another user owns is refused: a process of theirs that held it would
  // keep every persist of this gateway waiting. A lock file that cannot be
  // made says what the snapshot beside it would meet (a missing directory,
  // a read-only file system) in the system's own words, as a write does.
  OwnedFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat kind {};
  if (fd.get() < 0) {
    const int err = errno;
    if (::lstat(lock_path.c_str(), &kind) == 0) {
      if (std::optional<Error> problem = lock_file_problem(lock_path, kind)) return std::move(*problem);
    }
    return os_error("could not create", lock_path, err);
  }
  if (::fstat(fd.get(), &kind) != 0) return failed(errno);
  if (std::optional<Error> problem = lock_file_problem(lock_path, kind)) return std::move(*problem);
  // One made 0644 by an earlier version becomes this user's alone.
  if ((kind.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
  const auto began = std::chrono::steady_clock::now();
  const auto give_up = began + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(errno);
    const auto now = std::chrono::steady_clock::now();
    // Read on every turn: shutdown may shorten a wait already going on.
    if (now >= give_up || (shortened_by != nullptr && now >= shortened_by->lock_give_up())) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
      return Error(os_error_text(EWOULDBLOCK))
          .context("could not lock " + lock_path + ": another process held it for the " + std::to_string(waited) +
                   " ms this persist could wait");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int held = fd.get();
  fd.release();
  return SnapshotFileLock(held);
}

namespace {

// Whether the file's first bytes open a JSON object, as every snapshot
// does: what tells a snapshot too large for this gateway (a peer's, with a
// larger max_routes) from a file that holds no snapshot, without reading it.
Result<bool> opens_like_a_snapshot(int fd, const std::string& file) {
  char head[256];
  ssize_t n = 0;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error("could not read", file, errno);
  for (ssize_t i = 0; i < n; ++i) {
    const char c = head[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

Result<StoredSnapshot> read_stored_snapshot(const std::string& path, size_t max_bytes, int64_t wall_ms,
                                            NoSnapshotFile no_snapshot) {
  StoredSnapshot out;
  ZELPH_TRY_ASSIGN(const std::string file, snapshot_target(path));
  // Examined by snapshot_target a moment ago; what is read is examined
  // again on its descriptor, so that nothing put at the name since (a link,
  // another user's file, a name of theirs for a file elsewhere) is read or
  // set aside.
  struct stat before {};
  bool missing = false;
  bool refused = false;
  ZELPH_TRY_ASSIGN(const int opened, open_examined(file, before, &missing, &refused));
  if (missing) return out;
  OwnedFd fd(opened);
  std::string why;
  if (static_cast<uint64_t>(before.st_size) > max_bytes) {
    // Not read at all: a file of gigabytes (or a sparse one that claims to
    // be) would take the memory and the time of a persist.
    why = std::to_string(before.st_size) + " bytes, over the " + std::to_string(max_bytes) +
          " bytes a snapshot of routing.learned_routes.max_routes routes may take";
    ZELPH_TRY_ASSIGN(const bool snapshot_like, opens_like_a_snapshot(fd.get(), file));
    if (snapshot_like) {
      // A peer with a larger max_routes may have answered for what it
      // holds: it stays for its owner.
      out.state = StoredSnapshot::State::OverBound;
      out.error = "a snapshot of " + why + "; it was left in place";
      return out;
    }
  } else {
    // Read a piece at a time: a file that is no snapshot is known by its
    // first bytes, and no more than about one route's text is held beside
    // the routes read.
    int err = 0;
    Result<std::vector<LearnedRoute>> routes = RouteSnapshot::read_descriptor(fd.get(), max_bytes, &out.dropped, &err);
    if (routes.ok()) {
      out.state = StoredSnapshot::State::Read;
      out.routes = std::move(routes).value();
      const std::optional<FileStamp> after = file_stamp(file);
      if (after && *after == stamp_of(before)) out.stamp = after;
      return out;
    }
    if (err != 0) return os_error("could not read", file, err);
    why = routes.error().message();  // grew past the bound, or no snapshot
  }
  if (no_snapshot == NoSnapshotFile::Leave) {
    out.state = StoredSnapshot::State::NoSnapshot;
    out.error = std::move(why);
    return out;
  }
  // The only copy of whatever it holds: kept beside it under a name no
  // persist writes, and never over something another user put there.
  const std::string aside = file + ".bad-" + std::to_string(wall_ms);
  // Only the file read goes aside: one that took its name meanwhile stays.
  struct stat now {};
  if (::lstat(file.c_str(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
    return Error(file + " holds no snapshot of learned routes (" + why +
                 ") and was replaced while it was read; it was not set aside");
  }
  if (rename_no_replace(file, aside) != 0) {
    return Error(os_error_text(errno))
        .context(file + " holds no snapshot of learned routes (" + why + ") and could not be set aside as " + aside);
  }
  out.state = StoredSnapshot::State::SetAside;
  out.error = std::move(why);
  out.moved_to = aside;
  return out;
}

}  // namespace zelph
