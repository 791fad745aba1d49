#include "util/os_error.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "util/file_owner.hpp"
#include "util/ids.hpp"
#include "util/json_debug.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace zelph {

std::string os_error_text(int err) {
  // strerror_r, not strerror: files are read on several blocking-pool threads
  // at once. Its GNU form returns the text, the XSI form fills the buffer.
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(err, buf, sizeof buf);
#else
  const char* text = ::strerror_r(err, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return fmt::format("{} (os error {})", text, err);
}

namespace {

// Reads `fd` to its end, or fails once more than `max_bytes` came. A right
// `size_hint` saves the copies of a growing buffer (a models file may be
// hundreds of megabytes).
Result<std::string> read_fd(int fd, size_t max_bytes, int* os_error, size_t size_hint = 0) {
  std::string text;
  text.reserve(size_hint);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (os_error) *os_error = err;
      return Error(os_error_text(err));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - text.size()) {
      return Error(fmt::format("file is larger than {} bytes", max_bytes));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<std::string> read_file_bytes(const std::string& path, size_t max_bytes, int* os_error, FileKinds kinds) {
  if (os_error) *os_error = 0;
  auto failed = [os_error](int err) {
    if (os_error) *os_error = err;
    return Error(os_error_text(err));
  };
  const bool regular_only = kinds == FileKinds::RegularOnly;
  // Without O_NONBLOCK, opening a pipe nobody writes to would wait forever;
  // a regular file reads the same either way. A path that may name a pipe
  // is opened to wait for its writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return failed(errno);
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  size_t size_hint = 0;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
      return Error(fmt::format("file is larger than {} bytes", max_bytes));
    }
    size_hint = static_cast<size_t>(st.st_size);
  } else if (regular_only) {
    return Error("not a regular file");
  }
  // The size read above is a hint: the file may grow or shrink meanwhile,
  // and the read stops at the cap all the same.
  return read_fd(fd, max_bytes, os_error, size_hint);
}

Result<std::string> read_file_bytes(const std::string& path) {
  return read_file_bytes(path, std::numeric_limits<size_t>::max(), nullptr, FileKinds::Any);
}

Result<std::string> read_text_file(const std::string& path, size_t max_bytes, int* os_error, FileKinds kinds) {
  ZELPH_TRY_ASSIGN(std::string text, read_file_bytes(path, max_bytes, os_error, kinds));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_text_file(const std::string& path) {
  return read_text_file(path, std::numeric_limits<size_t>::max(), nullptr, FileKinds::Any);
}

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel allows in one path

std::string_view kind_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// The system's words for `err`, after what was done to which file.
Error os_failure(std::string_view what, const std::string& path, int err) {
  return Error(os_error_text(err)).context(std::string(what) + " " + shown_value(path));
}

Result<void> write_all_to(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("could not write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether `st` is a file this uid may not take as its own where `folder`
// lets other users put things: another user's file, or one of ours that
// others could have linked or may write.
bool foreign_where_others_write(const struct stat& st, const std::string& folder) {
  if (S_ISREG(st.st_mode)) return not_own_file_reason(st).has_value() && others_may_write(folder);
  return st.st_uid != ::geteuid() && st.st_uid != 0 && others_may_write(folder);
}

Error refused_entry(const std::string& at, const struct stat& st) {
  const std::string folder = folder_of(at);
  std::string why = S_ISREG(st.st_mode) ? not_own_file_reason(st).value_or("is not this user's own")
                                        : "is " + std::string(kind_name(st.st_mode)) + " of uid " +
                                              std::to_string(st.st_uid);
  return Error(shown_value(at) + " " + why + ", in " + shown_value(folder) +
               ", which other users may write; nothing is written there");
}

// This process's file-creation mask, read without changing it.
mode_t current_umask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 022;
  unsigned mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

// Whether `folder` is of the proc file system, whose links (/proc/self/fd/N)
// name open descriptors rather than paths.
bool in_proc(const std::string& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The number N when `at` is the link of this process's descriptor N
// (/proc/self/fd/N, reached as /dev/stdout or /dev/fd/N).
std::optional<int> own_descriptor(const std::string& at) {
  const size_t slash = at.rfind('/');
  const std::string name = at.substr(slash + 1);
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  struct stat folder {};
  struct stat own {};
  if (::stat(folder_of(at).c_str(), &folder) != 0 || ::stat("/proc/self/fd", &own) != 0) return std::nullopt;
  if (folder.st_dev != own.st_dev || folder.st_ino != own.st_ino) return std::nullopt;
  return std::stoi(name);
}

// Writes to this process's descriptor `fd` as the shell's redirection left
// it: at its offset, nothing cut, the descriptor kept open; the log lines
// written so far (which may share it) come first.
Result<void> write_to_descriptor(int fd, const std::string& at, std::string_view bytes, OutputKind kind) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure("could not examine", at, errno);
  log::flush();
  if (S_ISREG(st.st_mode) && kind == OutputKind::QuotesTraces && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return os_failure("could not make 0600", at, errno);
  }
  return write_all_to(fd, bytes, at);
}

// Writes over what `at` names, without renaming: a pipe, a device, a
// descriptor's file, or a regular file in a folder this uid may not write.
// A regular file is emptied first unless it is another process's
// descriptor's (`follow`: reached through /proc), written at its start.
Result<void> write_in_place(const std::string& at, std::string_view bytes, OutputKind kind, bool follow) {
  OwnedFd fd(::open(at.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return os_failure("could not open", at, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure("could not examine", at, errno);
  const bool regular = S_ISREG(st.st_mode) && !follow;
  if (regular) {
    // What stands at the name may have changed since it was examined.
    if (foreign_where_others_write(st, folder_of(at))) return refused_entry(at, st);
    if (::ftruncate(fd.get(), 0) != 0) return os_failure("could not empty", at, errno);
  }
  if (S_ISREG(st.st_mode) && kind == OutputKind::QuotesTraces && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return os_failure("could not make 0600", at, errno);
  }
  // A regular file cut short would read as a shorter, valid-looking output.
  auto failed = [&](Error e) -> Result<void> {
    if (regular) (void)::ftruncate(fd.get(), 0);
    return e;
  };
  if (Result<void> w = write_all_to(fd.get(), bytes, at); !w.ok()) return failed(std::move(w).error());
  if (regular && ::fsync(fd.get()) != 0) return failed(os_failure("could not sync", at, errno));
  if (int err = fd.close_now(); err != 0) {
    if (regular) (void)::truncate(at.c_str(), 0);
    return os_failure("could not close", at, err);
  }
  return {};
}


// Replaces the regular file `target` (`existing` describes it), or takes
// its free name, through a temporary file beside it.
Result<void> replace_output(const std::string& target, const struct stat* existing, std::string_view bytes,
                            OutputKind kind) {
  const std::string folder = folder_of(target);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = (folder == "/" ? std::string() : folder) + "/.zelphgw." + random_id().substr(0, 16) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    // A folder this uid may not write, holding a file it may.
    if (existing != nullptr && (err == EACCES || err == EPERM || err == EROFS)) {
      return write_in_place(target, bytes, kind, false);
    }
    return Error(os_error_text(err)).context("could not create a temporary file in " + shown_value(folder));
  }
  OwnedFd owned(fd);
  auto failed = [&temp](Error e) -> Result<void> {
    ::unlink(temp.c_str());
    return e;
  };
  mode_t mode = 0600;
  if (kind == OutputKind::Plain) {
    mode = existing != nullptr && existing->st_uid == ::geteuid() ? (existing->st_mode & 0777)
                                                                   : (0666 & ~current_umask());
  }
  if (Result<void> w = write_all_to(fd, bytes, target); !w.ok()) return failed(std::move(w).error());
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return failed(os_failure("could not set the mode of", temp, errno));
  if (::fsync(fd) != 0) return failed(os_failure("could not sync", temp, errno));
  if (int err = owned.close_now(); err != 0) return failed(os_failure("could not close", temp, err));
  // What stands at the name now: whatever another user put there since is
  // neither replaced nor written.
  struct stat now {};
  int renamed = 0;
  if (::lstat(target.c_str(), &now) == 0) {
    if (!S_ISREG(now.st_mode)) {
      return failed(Error(shown_value(target) + " became " + std::string(kind_name(now.st_mode)) +
                          " while it was written; it is not replaced"));
    }
    if (foreign_where_others_write(now, folder)) return failed(refused_entry(target, now));
    renamed = ::rename(temp.c_str(), target.c_str());
  } else if (errno == ENOENT) {
    renamed = rename_no_replace(temp, target);
  } else {
    return failed(os_failure("could not examine", target, errno));
  }
  if (renamed != 0) return failed(os_failure("could not rename a temporary file onto", target, errno));
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir.get() < 0 ? errno : 0;
  if (err == 0 && ::fsync(dir.get()) != 0) err = errno;
  if (err != 0) {
    return Error(os_error_text(err)).context("written, but its folder " + shown_value(folder) + " could not be synced");
  }
  return {};
}

Error foreign_link(const std::string& at, uid_t owner, const std::string& folder) {
  return Error(shown_value(at) + " is a symbolic link of uid " + std::to_string(owner) + " (not uid " +
               std::to_string(::geteuid()) + " or root), in " + shown_value(folder) +
               ", which other users may write; it is not followed");
}

// Whether a link owned by `owner` standing in `folder` may be followed: its
// owner is this process's uid or root, or nobody else may write the folder.
bool link_may_be_followed(uid_t owner, const std::string& folder) {
  if (owner == ::geteuid() || owner == 0) return true;
  return !others_may_write(folder);
}

// Refuses a path whose folders are reached through a link another user may
// have put (a link of theirs in a folder others may write): through it,
// they would choose the folder the output is written in. Each link met is
// followed as the kernel would, its own folders judged alike; a folder
// that cannot be examined is left for the write to report.
Result<void> check_folder_links(const std::string& path) {
  std::vector<std::string> pending;  // components still to walk, the next one last
  auto push_components = [&pending](const std::string& p) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == std::string::npos) slash = p.size();
      if (slash > start) parts.push_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  const size_t last_slash = path.rfind('/');
  if (last_slash == std::string::npos) return {};  // in the working folder
  std::string done = path.front() == '/' ? "/" : ".";
  push_components(path.substr(0, last_slash));
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    const std::string next = done == "/" ? "/" + part : done + "/" + part;
    struct stat st {};
    if (part == ".." || ::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (!link_may_be_followed(st.st_uid, done)) return foreign_link(next, st.st_uid, done);
    if (++hops > kMaxLinkHops) return os_failure("could not follow", next, ELOOP);
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(next.c_str(), link.data(), link.size());
    if (n <= 0) {
      done = next;
      continue;
    }
    link.resize(static_cast<size_t>(n));
    if (link.front() == '/') done = "/";
    push_components(link);
  }
  return {};
}

Result<void> write_output(const std::string& path, std::string_view bytes, OutputKind kind) {
  std::string at = path;
  for (int hop = 0;; ++hop) {
    ZELPH_TRY(check_folder_links(at));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return replace_output(at, nullptr, bytes, kind);
      return os_failure("could not examine", at, errno);
    }
    const std::string folder = folder_of(at);
    if (S_ISLNK(st.st_mode)) {
      if (!link_may_be_followed(st.st_uid, folder)) return foreign_link(at, st.st_uid, folder);
      // A descriptor (/dev/stdout, /dev/fd/N): what it has open is
      // written, whatever its link says; this process's own through the
      // descriptor itself.
      if (in_proc(folder)) {
        if (std::optional<int> fd = own_descriptor(at)) return write_to_descriptor(*fd, at, bytes, kind);
        return write_in_place(at, bytes, kind, true);
      }
      if (hop == kMaxLinkHops) return os_failure("could not follow", at, ELOOP);
      std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
      if (n < 0) return os_failure("could not read the link", at, errno);
      link.resize(static_cast<size_t>(n));
      if (link.empty()) return os_failure("could not follow", at, ENOENT);
      // A relative link counts from the folder it stands in.
      at = link.front() == '/' ? link : folder + "/" + link;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR)).context(shown_value(at));
    if (foreign_where_others_write(st, folder)) return refused_entry(at, st);
    if (!S_ISREG(st.st_mode)) return write_in_place(at, bytes, kind, false);
    return replace_output(at, &st, bytes, kind);
  }
}

}  // namespace

Result<void> write_output_file(const std::string& path, std::string_view bytes, OutputKind kind) {
  Result<void> written = write_output(path, bytes, kind);
  if (!written.ok()) return std::move(written).error().context("writing " + shown_value(path));
  return {};
}

}  // namespace zelph
