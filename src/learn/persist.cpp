#include "learn/persist.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <chrono>
#include <thread>
#include <cstdio>

#include "util/os_error.hpp"

namespace zelph {

namespace {

// The system's own wording, as the persist task logs it.
Error os_error(std::string_view, const std::string&, int err) { return Error(os_error_text(err)); }

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  void release() { fd_ = -1; }
  // Closes now and reports the error of close itself.
  int close_now() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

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

// How long a writer waits for another process that writes the same file
// (its temporary sibling, or the lock beside it).
constexpr auto kTempLockWait = std::chrono::seconds(30);

// Opens the sibling `temp` for writing, emptied, with an exclusive lock on
// it, so that two processes persisting to one path (a gateway and
// `mine --apply`) take turns instead of mixing their bytes. The lock is on
// the file itself: a writer that gets it after the holder renamed that file
// onto the target holds the live file, sees that `temp` names another file
// now, and opens again. A descriptor, or -1 with `errno` set.
int open_locked_temp(const std::string& temp) {
  const auto give_up = std::chrono::steady_clock::now() + kTempLockWait;
  for (;;) {
    // Never through a link, and never waiting on a FIFO that took the
    // sibling's name: only a regular file of our own is written.
    // Only this user may open it, and so hold its lock: another user's
    // process could otherwise keep every persist waiting.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat kind {};
    const bool examined = ::fstat(fd, &kind) == 0;
    if (!examined || !S_ISREG(kind.st_mode) || kind.st_uid != ::geteuid()) {
      const int err = !examined ? errno : S_ISREG(kind.st_mode) ? EPERM : EINVAL;
      ::close(fd);
      errno = err;
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::stat(temp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        if (::ftruncate(fd, 0) == 0) return fd;
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
    } else if (errno != EWOULDBLOCK) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= give_up) {
      errno = EWOULDBLOCK;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel allows in one path

// The directory part of `path` ("." when there is none).
std::string persist_dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string_view file_kind_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

std::string lock_owner_text(uid_t owner) {
  return "it belongs to uid " + std::to_string(owner) + ", not to this gateway's uid " +
         std::to_string(::geteuid()) + "; remove it, or run the gateway as its owner";
}

}  // namespace

// The link stays and its target receives the routes. Renaming over a device
// node or a FIFO would replace it, and a directory cannot take a file's
// place: those are refused.
Result<std::string> snapshot_target(const std::string& path) {
  std::string at = path;
  for (int hop = 0;; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return os_error("could not examine", at, errno);
    }
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) {
      return Error(at + " is " + std::string(file_kind_name(st.st_mode)) +
                   ", not a regular file; learned routes are not written there");
    }
    if (hop == kMaxLinkHops) return os_error("could not follow", at, ELOOP);
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
    if (n < 0) return os_error("could not read link", at, errno);
    link.resize(static_cast<size_t>(n));
    if (link.empty()) return os_error("could not follow", at, ENOENT);
    // A relative link counts from the directory the link stands in.
    at = link.front() == '/' ? link : persist_dir_of(at) + "/" + link;
  }
}

Result<void> write_snapshot_file(const std::string& path, std::string_view text, FileStamp* written) {
  ZELPH_TRY_ASSIGN(const std::string target, snapshot_target(path));
  const std::string temp = snapshot_temp_path(target);
  {
    Fd fd(open_locked_temp(temp));
    if (fd.get() < 0) return os_error("could not create", temp, errno);
    // From here on the sibling is ours (we hold its lock): whatever fails
    // removes it, so a failed persist leaves nothing behind. Removed while
    // the lock is held; a writer waiting for it sees the name gone and
    // opens afresh.
    auto fail = [&temp](Result<void> r) {
      ::unlink(temp.c_str());
      return r;
    };
    if (auto w = write_all(fd.get(), text, temp); !w.ok()) return fail(std::move(w));
    if (::fsync(fd.get()) != 0) return fail(os_error("could not sync", temp, errno));
    // Taken from the open file: the rename keeps inode and times, and a
    // stat of the path afterwards could see another writer's file.
    struct stat st {};
    if (written != nullptr && ::fstat(fd.get(), &st) == 0) *written = stamp_of(st);
    // The target may have become something else since it was examined.
    struct stat now {};
    if (::lstat(target.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
      if (written != nullptr) *written = FileStamp{};
      return fail(Error(target + " is " + std::string(file_kind_name(now.st_mode)) +
                        ", not a regular file; learned routes are not written there"));
    }
    // Renamed while the lock is held: another writer waiting for it must
    // not empty the file between our last write and the rename.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      if (written != nullptr) *written = FileStamp{};
      return fail(os_error("could not rename onto", target, errno));
    }
    if (int err = fd.close_now(); err != 0) return os_error("could not close", temp, err);
  }

  // The rename is durable only once the directory entry is. The snapshot is
  // in place by now, so a failure here says so rather than that the write
  // failed.
  Fd dfd(::open(persist_dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dfd.get() < 0 ? errno : 0;
  if (err == 0 && ::fsync(dfd.get()) != 0) err = errno;
  if (err != 0) return written_but_not_synced(path, err);
  return {};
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
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat kind {};
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EACCES && ::lstat(lock_path.c_str(), &kind) == 0 && kind.st_uid != ::geteuid()) {
      return Error(lock_owner_text(kind.st_uid)).context("could not lock " + lock_path);
    }
    return os_error("could not create", lock_path, err);
  }
  if (::fstat(fd.get(), &kind) != 0) return failed(errno);
  if (!S_ISREG(kind.st_mode)) return failed(EINVAL);
  if (kind.st_uid != ::geteuid()) return Error(lock_owner_text(kind.st_uid)).context("could not lock " + lock_path);
  // One made 0644 by an earlier version becomes this user's alone.
  if ((kind.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
  const auto give_up = std::chrono::steady_clock::now() + kTempLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(errno);
    const auto now = std::chrono::steady_clock::now();
    // Read on every turn: shutdown may shorten a wait already going on.
    if (now >= give_up || (shortened_by != nullptr && now >= shortened_by->lock_give_up())) {
      return failed(EWOULDBLOCK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int held = fd.get();
  fd.release();
  return SnapshotFileLock(held);
}

Result<StoredSnapshot> read_stored_snapshot(const std::string& path, size_t max_bytes, int64_t wall_ms,
                                            NoSnapshotFile no_snapshot) {
  StoredSnapshot out;
  ZELPH_TRY_ASSIGN(const std::string file, snapshot_target(path));
  struct stat before {};
  if (::stat(file.c_str(), &before) != 0) {
    if (errno == ENOENT) return out;
    return Error(os_error_text(errno)).context("could not read " + file);
  }
  // snapshot_target refused every other kind.
  std::string why;
  if (static_cast<uint64_t>(before.st_size) > max_bytes) {
    // Not read at all: a file of gigabytes (or a sparse one that claims to
    // be) would take the memory and the time of a persist.
    why = std::to_string(before.st_size) + " bytes, over the " + std::to_string(max_bytes) +
          " bytes a snapshot of routing.learned_routes.max_routes routes may take";
  } else {
    // Read a piece at a time: a file that is no snapshot is known by its
    // first bytes, and no more than about one route's text is held beside
    // the routes read.
    int err = 0;
    Result<std::vector<LearnedRoute>> routes = RouteSnapshot::read_file(file, max_bytes, &out.dropped, &err);
    if (routes.ok()) {
      out.state = StoredSnapshot::State::Read;
      out.routes = std::move(routes).value();
      const std::optional<FileStamp> after = file_stamp(file);
      if (after && *after == stamp_of(before)) out.stamp = after;
      return out;
    }
    if (err == ENOENT) return out;  // renamed away since it was examined
    if (err != 0) return Error(os_error_text(err)).context("could not read " + file);
    why = routes.error().message();  // grew past the bound, or no snapshot
  }
  if (no_snapshot == NoSnapshotFile::Leave) {
    out.state = StoredSnapshot::State::NoSnapshot;
    out.error = std::move(why);
    return out;
  }
  // The only copy of whatever it holds: kept beside it under a name no
  // persist writes.
  const std::string aside = file + ".bad-" + std::to_string(wall_ms);
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return Error(os_error_text(errno))
        .context(file + " holds no snapshot of learned routes (" + why + ") and could not be set aside");
  }
  out.state = StoredSnapshot::State::SetAside;
  out.error = std::move(why);
  out.moved_to = aside;
  return out;
}

}  // namespace zelph
