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

#include "util/gateway_files.hpp"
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

// What a refusal of the routes file's folder or name says follows.
constexpr const char* kNotWritten = "learned routes are not written there";

std::string name_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }  // whole when no slash

// The routes file's folder, judged by the rule of the data folder and held
// open, and what stands at its name (`st`; st_ino 0 when nothing): nothing,
// or a regular file of this uid's own with one link. Everything the
// persist opens, creates, renames or removes is reached through the
// folder's descriptor.
// With `make_folder`, a missing folder is made as the store's is (0700,
// those above it 0755).
Result<OpenedFolder> routes_folder(const std::string& path, struct stat* st, std::string* missing_folder = nullptr,
                                   bool make_folder = false) {
  ZELPH_TRY_ASSIGN(OpenedFolder at, open_folder_of(path, FolderRule::DataFolder, make_folder, missing_folder));
  if (Result<void> regular = refuse_unless_regular_at(at.fd.get(), at.name, at.path, true, st); !regular.ok()) {
    if (!regular.error().causes().empty()) return std::move(regular).error();
    return Error(regular.error().message() + "; " + kNotWritten);
  }
  return at;
}

// Why the lock file `st` describes cannot be used, if so: another user's
// file (or link), something other than a regular file, or a file of other
// names.
std::optional<Error> lock_file_problem(const std::string& lock_path, const struct stat& st) {
  auto failed = [&lock_path](std::string why) { return Error(std::move(why)).context("could not lock " + lock_path); };
  if (st.st_uid != ::geteuid()) {
    return failed("it belongs to " + uid_text(st.st_uid) + ", not to this gateway's " + uid_text(::geteuid()) +
                  "; remove it, or run the gateway as its owner");
  }
  if (S_ISLNK(st.st_mode)) return failed("it is a symbolic link; remove it");
  if (!S_ISREG(st.st_mode)) return failed(std::string("it is ") + std::string(file_kind_text(st.st_mode)) + "; remove it");
  if (st.st_nlink > 1) {
    return failed("it has " + std::to_string(st.st_nlink) +
                  " links: another name of it, elsewhere, may be another user's; remove it");
  }
  return std::nullopt;
}

// "{stem}." of the temporary files of `target`: routes.json -> "routes.".
std::string temp_stem(const std::string& target) {
  std::string legacy = snapshot_temp_path(target);
  legacy.resize(legacy.size() - 3);  // keeps the dot before "tmp"
  return legacy;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Opens the routes file in its folder for reading, never through a link
// (nor waiting on a FIFO), and compares it with what was judged: what is
// read, set aside or tightened is the file examined. -1 when nothing is
// there.
Result<int> open_examined(const OpenedFolder& at, const struct stat& judged, struct stat& st) {
  if (judged.st_ino == 0) return -1;
  OwnedFd fd(::openat(at.fd.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return -1;
    return os_error("could not read", at.path, err);
  }
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return os_error("could not examine", at.path, err);
  }
  if (st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
    return Error(at.path + " was replaced while it was examined; " + kNotWritten);
  }
  const int opened = fd.get();
  fd.release();
  return opened;
}

}  // namespace

// The link stays and its target receives the routes. Renaming over a device
// node or a FIFO would replace it, and a directory cannot take a file's
// place: those are refused, as is another user's file. The way to the file
// is examined first (the rule of the data folder), so that the lock, the
// temporary files and the file itself stand where no other user may put,
// rename or remove a thing.
Result<std::string> snapshot_target(const std::string& path, bool make_folder) {
  struct stat st {};
  ZELPH_TRY_ASSIGN(const OpenedFolder at, routes_folder(path, &st, nullptr, make_folder));
  return at.path;
}

Result<void> write_snapshot_file(const std::string& path, std::string_view text, FileStamp* written) {
  if (written != nullptr) *written = FileStamp{};
  struct stat st {};
  ZELPH_TRY_ASSIGN(const OpenedFolder at, routes_folder(path, &st));
  WriteOptions options;
  options.temp_prefix = name_of(temp_stem(at.path));
  options.mode = 0600;
  options.own_only = true;
  options.refusal_tail = kNotWritten;
  // Once renamed the file is this gateway's, also when only the folder's
  // sync failed: the next persist must not take it for another's.
  struct stat renamed {};
  Result<struct stat> done = write_whole_file(at, text, options, &renamed);
  if (written != nullptr && renamed.st_ino != 0) *written = stamp_of(renamed);
  if (!done.ok()) return std::move(done).error();
  return {};
}

size_t remove_leftover_temps(const std::string& target) {
  Result<OpenedFolder> at = open_folder_of(target, FolderRule::DataFolder);
  if (!at.ok()) return 0;
  const std::string stem = name_of(temp_stem(at->path));
  const std::string legacy = name_of(snapshot_temp_path(at->path));
  const int dfd = ::openat(at->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  struct stat judged {};
  std::string missing_folder;
  Result<OpenedFolder> at = routes_folder(path, &judged, &missing_folder);
  if (!at.ok()) {
    if (missing_folder.empty()) {
      out.refused = std::move(at).error();
    } else {
      out.folder_to_make = std::move(missing_folder);
    }
    return out;
  }
  // Root's file is replaced by the next persist with one of 0600.
  if (judged.st_ino != 0 && judged.st_uid == ::geteuid() && (judged.st_mode & 077) != 0) {
    // Judged on the opened file, which is the one whose mode is changed.
    struct stat st {};
    Result<int> opened = open_examined(*at, judged, st);
    OwnedFd fd(opened.ok() ? *opened : -1);
    if (tighten) {
      const bool tightened = fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0;
      out.warnings.push_back(at->path + " had mode " + mode_text(judged) + ", open to other users; " +
                             (tightened ? std::string("made 0600") : std::string("it should be 0600")));
    } else {
      out.warnings.push_back(at->path + " has mode " + mode_text(judged) +
                             ", open to other users; it should be 0600 (left as it is)");
    }
  }
  const std::string lock_name = at->name + ".lock";
  struct stat st {};
  if (::fstatat(at->fd.get(), lock_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    out.lock_refused = lock_file_problem(at->path + ".lock", st);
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
  ZELPH_TRY_ASSIGN(const OpenedFolder at, open_folder_of(target, FolderRule::DataFolder));
  const std::string lock_name = at.name + ".lock";
  // In the folder judged, never through a link, and never waiting on a
  // FIFO that took its name. Read-write and 0600, so that no other user
  // can open it, and a lock file another user owns is refused: a process
  // of theirs that held it would keep every persist of this gateway
  // waiting. A lock file that cannot be made says what the snapshot beside
  // it would meet (a read-only file system) in the system's own words, as a
  // write does.
  OwnedFd fd(::openat(at.fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat kind {};
  if (fd.get() < 0) {
    const int err = errno;
    if (::fstatat(at.fd.get(), lock_name.c_str(), &kind, AT_SYMLINK_NOFOLLOW) == 0) {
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
  struct stat judged {};
  std::string missing_folder;
  Result<OpenedFolder> opened_folder = routes_folder(path, &judged, &missing_folder);
  if (!opened_folder.ok() && !missing_folder.empty()) return out;  // nothing stored yet
  ZELPH_TRY_ASSIGN(const OpenedFolder at, std::move(opened_folder));
  const std::string& file = at.path;
  // What is read is compared on its descriptor with what was judged, so
  // that nothing put at the name since (a link, another user's file, a
  // name of theirs for a file elsewhere) is read or set aside.
  struct stat before {};
  ZELPH_TRY_ASSIGN(const int opened, open_examined(at, judged, before));
  if (opened < 0) return out;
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
      struct stat now {};
      const std::optional<FileStamp> after =
          ::fstatat(at.fd.get(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 ? std::optional(stamp_of(now))
                                                                                 : std::nullopt;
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
  const std::string aside_name = at.name + ".bad-" + std::to_string(wall_ms);
  const std::string aside = file + ".bad-" + std::to_string(wall_ms);
  // Only the file read goes aside: one that took its name meanwhile stays.
  struct stat now {};
  if (::fstatat(at.fd.get(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != before.st_dev ||
      now.st_ino != before.st_ino) {
    return Error(file + " holds no snapshot of learned routes (" + why +
                 ") and was replaced while it was read; it was not set aside");
  }
  if (rename_no_replace_at(at.fd.get(), at.name, aside_name) != 0) {
    const int err = errno;
    return Error(os_error_text(err))
        .context(file + " holds no snapshot of learned routes (" + why + ") and could not be set aside as " + aside);
  }
  out.state = StoredSnapshot::State::SetAside;
  out.error = std::move(why);
  out.moved_to = aside;
  return out;
}

}  // namespace zelph
