#include "learn/persist.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

Result<void> RoutePersister::run(const std::function<Result<void>()>& persist) {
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
  Result<void> result = Error("persist did not finish");
  try {
    result = persist();
  } catch (...) {
    lk.lock();
    running_ = false;
    cv_.notify_all();
    throw;
  }
  lk.lock();
  running_ = false;
  covered_ = covers;
  last_ = result;
  cv_.notify_all();
  return result;
}

bool RoutePersister::queue_background() {
  std::lock_guard lk(mu_);
  if (queued_) return false;
  queued_ = true;
  return true;
}

void RoutePersister::background_started() {
  std::lock_guard lk(mu_);
  queued_ = false;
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

// How long a writer waits for another process's write of the same sibling.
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
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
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

Result<void> write_snapshot_file(const std::string& path, std::string_view text, FileStamp* written) {
  const std::string temp = snapshot_temp_path(path);
  {
    Fd fd(open_locked_temp(temp));
    if (fd.get() < 0) return os_error("could not create", temp, errno);
    if (auto w = write_all(fd.get(), text, temp); !w.ok()) return w;
    if (::fsync(fd.get()) != 0) return os_error("could not sync", temp, errno);
    // Taken from the open file: the rename keeps inode and times, and a
    // stat of the path afterwards could see another writer's file.
    struct stat st {};
    if (written != nullptr && ::fstat(fd.get(), &st) == 0) *written = stamp_of(st);
    // Renamed while the lock is held: another writer waiting for it must
    // not empty the file between our last write and the rename.
    if (::rename(temp.c_str(), path.c_str()) != 0) return os_error("could not rename onto", path, errno);
    if (int err = fd.close_now(); err != 0) return os_error("could not close", temp, err);
  }

  // The rename is durable only once the directory entry is. The snapshot is
  // in place by now, so a failure here says so rather than that the write
  // failed.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dfd.get() < 0 ? errno : 0;
  if (err == 0 && ::fsync(dfd.get()) != 0) err = errno;
  if (err != 0) return written_but_not_synced(path, err);
  return {};
}

}  // namespace zelph
