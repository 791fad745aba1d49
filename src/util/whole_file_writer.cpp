#include "util/whole_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "util/ids.hpp"
#include "util/json_debug.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/who_may_write.hpp"

namespace zelph {

int rename_no_replace_at(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that cannot rename so: a hard link fails on a taken name.
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) == 0) {
    ::unlinkat(folder_fd, from.c_str(), 0);
    return 0;
  }
  return -1;
}

namespace {

Error os_failure(std::string_view what, const std::string& path, int err) {
  return Error(os_error_text(err)).context(std::string(what) + " " + shown_value(path));
}

Result<void> write_all_to(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return os_failure("could not write", path, err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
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

// Whether what `st` describes may not be taken as this uid's own in `at`.
bool refused_there(const struct stat& st, const OpenedFolder& at, const WriteOptions& options) {
  if (S_ISREG(st.st_mode)) {
    if (options.own_only) return !own_or_roots(st);
    return not_own_file_reason(st).has_value() && at.others_write;
  }
  return st.st_uid != ::geteuid() && st.st_uid != 0 && at.others_write;
}

Error refused_entry(const std::string& shown, const struct stat& st, const OpenedFolder& at,
                    const WriteOptions& options) {
  if (S_ISREG(st.st_mode) && options.own_only) return not_own_file_error(shown, st);
  const std::string why = S_ISREG(st.st_mode)
                              ? not_own_file_reason(st).value_or("is not this user's own")
                              : "is " + std::string(file_kind_text(st.st_mode)) + " of " + uid_text(st.st_uid);
  return Error(shown_value(shown) + " " + why + ", in " + shown_value(at.folder) + ", which other users may write; " +
               options.refusal_tail);
}

void make_private(int fd, const struct stat& st, const WriteOptions& options) {
  if (S_ISREG(st.st_mode) && options.mode == 0600 && !options.keep_own_mode && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, 0600);
  }
}

// This process's descriptor N when the descriptor link `at` is
// /proc/self/fd/N (reached as /dev/stdout or /dev/fd/N).
std::optional<int> own_descriptor(const OpenedFolder& at) {
  if (at.name.empty() || at.name.size() > 9 || at.name.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  struct stat own {};
  if (::stat("/proc/self/fd", &own) != 0) return std::nullopt;
  if (at.st.st_dev != own.st_dev || at.st.st_ino != own.st_ino) return std::nullopt;
  return std::stoi(at.name);
}

// Writes over what stands at the name, without renaming: a pipe, a FIFO,
// a device, a descriptor's file, or a regular file in a folder this uid
// may not write (emptied first, unless another process's descriptor's).
Result<struct stat> write_in_place(const OpenedFolder& at, std::string_view bytes, const WriteOptions& options) {
  const bool through = at.descriptor;  // the descriptor's link is what is followed
  OwnedFd fd(::openat(at.fd.get(), at.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (through ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return os_failure("could not open", at.path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure("could not examine", at.path, errno);
  const bool regular = S_ISREG(st.st_mode) && !through;
  if (regular) {
    // What stands at the name may have changed since it was examined.
    if (refused_there(st, at, options)) return refused_entry(at.path, st, at, options);
    if (::ftruncate(fd.get(), 0) != 0) return os_failure("could not empty", at.path, errno);
  }
  make_private(fd.get(), st, options);
  // A regular file cut short would read as a shorter, valid-looking output;
  // it is emptied through its descriptor, never by name.
  OwnedFd spare(regular ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  auto failed = [&](Error e) -> Result<struct stat> {
    if (regular) (void)::ftruncate(spare.get() >= 0 ? spare.get() : fd.get(), 0);
    return e;
  };
  if (Result<void> w = write_all_to(fd.get(), bytes, at.path); !w.ok()) return failed(std::move(w).error());
  if (regular && ::fsync(fd.get()) != 0) return failed(os_failure("could not sync", at.path, errno));
  (void)::fstat(fd.get(), &st);
  if (const int err = fd.close_now(); err != 0) return failed(os_failure("could not close", at.path, err));
  return st;
}

Result<struct stat> write_to_descriptor(int fd, const OpenedFolder& at, std::string_view bytes,
                                        const WriteOptions& options) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure("could not examine", at.path, errno);
  log::flush();  // the log lines written so far, which may share it, first
  make_private(fd, st, options);
  ZELPH_TRY(write_all_to(fd, bytes, at.path));
  return st;
}

}  // namespace

Result<struct stat> write_whole_file(const OpenedFolder& at, std::string_view bytes, const WriteOptions& options,
                                     struct stat* renamed_file) {
  if (renamed_file != nullptr) *renamed_file = {};
  if (at.descriptor) {
    if (std::optional<int> fd = own_descriptor(at)) return write_to_descriptor(*fd, at, bytes, options);
    return write_in_place(at, bytes, options);
  }
  struct stat existing {};
  bool exists = false;
  if (::fstatat(at.fd.get(), at.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    if (S_ISDIR(existing.st_mode)) return Error(os_error_text(EISDIR)).context(shown_value(at.path));
    if (refused_there(existing, at, options)) return refused_entry(at.path, existing, at, options);
    if (!S_ISREG(existing.st_mode)) {
      if (options.own_only) {
        return Error(at.path + " is " + std::string(file_kind_text(existing.st_mode)) + ", not a regular file; " +
                     options.refusal_tail);
      }
      return write_in_place(at, bytes, options);
    }
  } else if (const int err = errno; err != ENOENT) {
    return os_failure("could not examine", at.path, err);
  }
  std::string temp;
  OwnedFd fd;
  int create_err = EEXIST;
  for (int attempt = 0; attempt < 8 && fd.get() < 0 && create_err == EEXIST; ++attempt) {
    temp = options.temp_prefix + random_id().substr(0, 16) + ".tmp";
    fd = OwnedFd(::openat(at.fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    create_err = fd.get() < 0 ? errno : 0;
  }
  const std::string temp_path = joined(at.folder, temp);
  if (fd.get() < 0) {
    // A folder this uid may not write, holding a file it may.
    if (exists && options.in_place_when_folder_closed &&
        (create_err == EACCES || create_err == EPERM || create_err == EROFS)) {
      return write_in_place(at, bytes, options);
    }
    return Error(os_error_text(create_err)).context("could not create a temporary file in " + shown_value(at.folder));
  }
  auto failed = [&](Error e) -> Result<struct stat> {
    ::unlinkat(at.fd.get(), temp.c_str(), 0);
    return e;
  };
  mode_t mode = options.mode;
  if (options.keep_own_mode) {
    // A new file is never writable by group or others, whatever the umask.
    mode = exists && existing.st_uid == ::geteuid() ? (existing.st_mode & 0777) : (0644 & ~current_umask());
  }
  if (Result<void> w = write_all_to(fd.get(), bytes, temp_path); !w.ok()) return failed(std::move(w).error());
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    return failed(os_failure("could not set the mode of", temp_path, err));
  }
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    return failed(os_failure("could not sync", temp_path, err));
  }
  // Taken from the open file: the rename keeps inode and times, and a stat
  // of the name afterwards could see another writer's file.
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) {
    const int err = errno;
    return failed(os_failure("could not examine", temp_path, err));
  }
  if (const int err = fd.close_now(); err != 0) return failed(os_failure("could not close", temp_path, err));
  // What stands at the name now: whatever another user put there since is
  // neither replaced nor written through. All of it relative to the folder
  // judged, so no link swapped in on the way can move the rename elsewhere.
  struct stat now {};
  int renamed = 0;
  if (::fstatat(at.fd.get(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(now.st_mode)) {
      return failed(Error(shown_value(at.path) + " became " + std::string(file_kind_text(now.st_mode)) +
                          " while it was written; " + options.refusal_tail));
    }
    if (refused_there(now, at, options)) return failed(refused_entry(at.path, now, at, options));
    renamed = ::renameat(at.fd.get(), temp.c_str(), at.fd.get(), at.name.c_str());
  } else if (const int err = errno; err == ENOENT) {
    renamed = rename_no_replace_at(at.fd.get(), temp, at.name);
    // Where the file system can neither rename so nor link, a plain rename
    // only where no other user may put a thing at the name.
    if (renamed != 0 && errno == EPERM && !at.others_write) {
      renamed = ::renameat(at.fd.get(), temp.c_str(), at.fd.get(), at.name.c_str());
    }
  } else {
    return failed(os_failure("could not examine", at.path, err));
  }
  if (renamed != 0) {
    const int err = errno;
    return failed(os_failure("could not rename " + shown_value(temp_path) + " onto", at.path, err));
  }
  if (renamed_file != nullptr) *renamed_file = written;
  // The rename is durable only once the folder's entry is.
  OwnedFd dir(::openat(at.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir.get() < 0 ? errno : 0;
  if (err == 0 && ::fsync(dir.get()) != 0) err = errno;
  if (err != 0) {
    return Error(os_error_text(err)).context("written, but its folder " + shown_value(at.folder) + " could not be synced");
  }
  return written;
}

Result<void> write_output_file(const std::string& path, std::string_view bytes, OutputKind kind) {
  auto write = [&]() -> Result<void> {
    ZELPH_TRY_ASSIGN(OpenedFolder at, open_folder_of(path, FolderRule::Output));
    WriteOptions options;
    options.mode = 0600;
    options.keep_own_mode = kind == OutputKind::Plain;
    options.in_place_when_folder_closed = true;
    ZELPH_TRY(write_whole_file(at, bytes, options));
    return {};
  };
  Result<void> written = write();
  if (!written.ok()) return std::move(written).error().context("writing " + shown_value(path));
  return {};
}

}  // namespace zelph
