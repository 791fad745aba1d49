#include "util/input_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "util/folder_walk.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/who_may_write.hpp"

namespace zelph {

Result<OwnedFd> open_input_file(const std::string& path) {
  ZELPH_TRY_ASSIGN(InputFolder walked, walk_to_input(path));
  if (walked.missing) return Error(os_error_text(ENOENT));
  const OpenedFolder& at = walked.at;
  if (std::optional<uid_t> other = walked.other_owner; other && *other != at.st.st_uid) {
    return Error("a folder on the way to " + path + " belongs to " + uid_text(*other) + ", who does not own " +
                 at.folder + "; " + path + " is read only where nobody but root, this gateway's uid and the owner "
                 "of its folder may change it");
  }
  // Without O_NONBLOCK a FIFO nobody writes to would be waited on forever.
  OwnedFd fd(::openat(at.fd.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Error(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fd;  // the reader says what it is
  // Whoever owns the input's folder may have written it: its owner, root
  // and this uid are the ones who may. Where only root or this uid may
  // change the folder, only they can have put the file there, and its
  // owner is one they chose.
  Trusted trusted;
  trusted.also = at.st.st_uid;
  if (!trusted(st.st_uid) && Trusted{}(at.st.st_uid) && !writers_beside(at.fd.get(), at.st, Trusted{})) {
    trusted.also = st.st_uid;
  }
  std::optional<std::string> why;
  std::string fix;
  if (!trusted(st.st_uid)) {
    why = "belongs to " + uid_text(st.st_uid) + ", neither root, this gateway's " + uid_text(::geteuid()) +
          " nor " + uid_text(at.st.st_uid) + ", the owner of its folder";
    fix = "give it to one of them, e.g. `chown " + user_name(at.st.st_uid).value_or(std::to_string(at.st.st_uid)) +
          " " + path + "`, or keep it in a folder only root or this gateway's uid may change";
  } else if ((st.st_mode & S_IWOTH) != 0) {
    why = "may be written by every user (mode " + mode_text(st) + ")";
    fix = "`chmod o-w " + path + "`";
  } else if ((st.st_mode & S_IWGRP) != 0) {
    if (std::optional<std::string> who = group_holds_others(st.st_gid, trusted)) {
      why = "may be written by " + *who + " (mode " + mode_text(st) + ")";
      fix = "`chmod g-w " + path + "`";
    }
  }
  if (why) {
    return Error(path + " " + *why + "; it is read only when nobody but root, this gateway's uid, the owner of its "
                                     "folder and, in a folder only root or this gateway's uid may change, its own "
                                     "owner may change it: " + fix);
  }
  return fd;
}

Result<std::string> read_input_file(const std::string& path, size_t max_bytes, bool utf8) {
  auto read = [&]() -> Result<std::string> {
    ZELPH_TRY_ASSIGN(const OwnedFd fd, open_input_file(path));
    ZELPH_TRY_ASSIGN(std::string bytes, read_open_file(fd.get(), max_bytes));
    if (utf8 && !is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8");
    return bytes;
  };
  Result<std::string> bytes = read();
  if (!bytes.ok()) return std::move(bytes).error().context("reading " + utf8_lossy(path));
  return bytes;
}

}  // namespace zelph
