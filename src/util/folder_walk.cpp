#include "util/folder_walk.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "util/json_debug.hpp"
#include "util/os_error.hpp"
#include "util/who_may_write.hpp"

namespace zelph {

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

namespace {

// The fix of a folder (or link) `at` that `st` describes, by cause.
std::string fix_for(const std::string& at, const struct stat& st, const std::string& path, const Trusted& trusted) {
  if (!trusted(st.st_uid)) {
    if (st.st_uid == overflow_uid() && in_partial_user_namespace()) {
      return "the user namespace this gateway runs in maps no owner for it (" + uid_text(st.st_uid) +
             " is the overflow uid); keep " + path + " in a folder made inside the namespace, or run the gateway "
             "where the owners of its folders are mapped";
    }
    return "give it to the gateway with `chown -R " + gateway_user() + " " + at + "`, or run the gateway as " +
           uid_text(st.st_uid);
  }
  if ((st.st_mode & S_ISVTX) != 0) {
    return "keep " + path + " in a folder of the gateway's own there, e.g. one made with `install -d -m 0700 " +
           (at == "/" ? std::string() : at) + "/zelphgw`";
  }
  if ((st.st_mode & S_IWOTH) != 0) return "take the others' write with `chmod o-w " + at + "`";
  return "take the group's write with `chmod g-w " + at + "` (or remove the ACL's entry with `setfacl`), or keep " +
         path + " in a folder of the gateway's own";
}

// The names of `path`, in order, put before `names`; empty names and "."
// left out.
void push_names(std::deque<std::string>& names, std::string_view path) {
  std::deque<std::string> mine;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") mine.emplace_back(name);
    at = end + 1;
  }
  names.insert(names.begin(), mine.begin(), mine.end());
}

Error walk_error(const std::string& what, const std::string& at, int err) {
  return Error(os_error_text(err)).context(what + " " + at);
}

// A folder on the way: its O_PATH descriptor, path and stat.
struct WalkedFolder {
  OwnedFd fd;
  std::string path;
  struct stat st {};
};

enum class Rule { DataFolder, Output, Input };

// One walk from / to the folder of a file.
class Walk {
 public:
  Walk(std::string path, Rule rule, bool create_folders)
      : path_(std::move(path)), rule_(rule), create_(create_folders) {}

  // The folder of the file, judged; `missing` receives the path when a
  // folder on the way does not exist (and none is made).
  Result<OpenedFolder> run(std::optional<std::string>* missing);
  // Input: the one owner of a folder on the way other than root and this
  // uid, if any.
  std::optional<uid_t> other_owner() const { return trusted_.also; }
  // The first folder found missing on the way.
  const std::string& first_missing() const { return first_missing_; }

 private:
  Result<void> start_at_root();
  Result<void> enter(OwnedFd fd, const std::string& at);
  Result<void> judge(const WalkedFolder& f, bool own_folder);
  Result<void> make_folder(const std::string& name, mode_t mode);
  Error refusal(const std::string& at, const struct stat& st, const std::string& why) const;
  // The system's error `err` in the context of what was done to `at` (an
  // output's name quoted briefly: it may be far too long to show).
  Error fail(const std::string& what, const std::string& at, int err) const {
    return Error(os_error_text(err)).context(what + " " + (rule_ == Rule::Output ? shown_value(at) : at));
  }
  std::string kept_only() const;

  std::string path_;
  Rule rule_;
  bool create_;
  Trusted trusted_;
  std::vector<WalkedFolder> stack_;
  std::string first_missing_;
};

std::string Walk::kept_only() const {
  if (rule_ == Rule::Input) {
    return path_ + " is read only where nobody but root, this gateway's uid and the owner of its folder may change it";
  }
  return path_ + " is kept only in a folder no other user may change, reached through no folder or link another "
                 "user may change";
}

Error Walk::refusal(const std::string& at, const struct stat& st, const std::string& why) const {
  const std::string what = S_ISLNK(st.st_mode) ? at + " is a symbolic link of " + uid_text(st.st_uid)
                                               : "the folder " + at + " (owner " + uid_text(st.st_uid) + ", mode " +
                                                     mode_text(st) + ")";
  return Error(what + " " + why + "; " + kept_only() + ": " + fix_for(at, st, path_, trusted_));
}

Result<void> Walk::judge(const WalkedFolder& f, bool own_folder) {
  if (rule_ == Rule::Output) return {};
  if (rule_ == Rule::Input && !trusted_(f.st.st_uid) && !trusted_.also) {
    // The first folder of another user on the way: its owner is the one
    // other who may change the input (it must then own the input's folder).
    trusted_.also = f.st.st_uid;
  }
  std::optional<std::string> why = writers_beside(f.fd.get(), f.st, trusted_);
  if (!why) return {};
  if ((f.st.st_mode & S_ISVTX) != 0 && trusted_(f.st.st_uid)) {
    // Sticky: others may add entries but not rename or remove ours.
    if (!own_folder) return {};
    *why += " (its sticky bit lets a folder of the gateway's own stand in it, not the gateway's files)";
  }
  return refusal(f.path, f.st, *why);
}

Result<void> Walk::enter(OwnedFd fd, const std::string& at) {
  WalkedFolder next{std::move(fd), at, {}};
  if (::fstat(next.fd.get(), &next.st) != 0) return fail("could not examine", at, errno);
  stack_.push_back(std::move(next));
  return {};
}

Result<void> Walk::start_at_root() {
  stack_.clear();
  OwnedFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("could not examine", "/", errno);
  ZELPH_TRY(enter(std::move(fd), "/"));
  return judge(stack_.back(), false);
}

// Makes the folder `name` in the folder on top with `mode` whatever the
// umask; one made meanwhile by another is examined as it is.
Result<void> Walk::make_folder(const std::string& name, mode_t mode) {
  const WalkedFolder& parent = stack_.back();
  const std::string at = joined(parent.path, name);
  if (::mkdirat(parent.fd.get(), name.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    return fail("could not create the folder", at, err);
  }
  OwnedFd fd(::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail("could not open the folder", at, errno);
  if (::fchmod(fd.get(), mode) != 0) return fail("could not set the mode of the folder", at, errno);
  return {};
}

bool in_proc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

Result<OpenedFolder> Walk::run(std::optional<std::string>* missing) {
  if (path_.empty()) return Error("an empty path names no file");
  std::deque<std::string> names;
  push_names(names, path_);
  if (path_.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return fail("could not find the working folder for", path_, errno);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    push_names(names, cwd);
  }
  if (names.empty() || path_.back() == '/' || names.back() == "..") return Error(path_ + " names a folder, not a file");
  ZELPH_TRY(start_at_root());
  int links = 0;
  auto finish = [this](const std::string& name, bool judged = true) -> Result<OpenedFolder> {
    WalkedFolder& here = stack_.back();
    if (judged) ZELPH_TRY(judge(here, true));
    OpenedFolder out;
    out.st = here.st;
    out.folder = here.path;
    out.name = name;
    out.path = joined(here.path, name);
    if (rule_ == Rule::Output) out.others_write = writers_beside(here.fd.get(), here.st, Trusted{}).has_value();
    out.fd = std::move(here.fd);
    return out;
  };
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    if (name == "..") {
      if (stack_.size() > 1) stack_.pop_back();
      continue;
    }
    const WalkedFolder& here = stack_.back();
    const std::string at = joined(here.path, name);
    struct stat st {};
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT) return fail("could not examine", at, err);
      if (last) return finish(name);
      if (!create_) {
        std::string rest = at;
        for (const std::string& n : names) rest = joined(rest, n);
        if (rule_ == Rule::Output) {
          // What the write would meet, in its words.
          return Error(os_error_text(ENOENT)).context("could not create a temporary file in " +
                                                      shown_value(folder_of(rest)));
        }
        first_missing_ = at;
        if (missing != nullptr) {
          *missing = rest;
          return OpenedFolder{};
        }
        return Error("the folder " + at + " does not exist; make it with `install -d -m 0700 " + at + "`");
      }
      ZELPH_TRY(make_folder(name, names.size() == 1 ? 0700 : 0755));
      names.push_front(name);  // examined now that it is there
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (rule_ == Rule::Output && last && in_proc(here.fd.get())) {
        // A descriptor's link (/dev/stdout ends here): what it has open is
        // written, whatever its link says.
        Result<OpenedFolder> out = finish(name);
        if (out.ok()) out->descriptor = true;
        return out;
      }
      const bool followed = rule_ == Rule::Output
                                ? trusted_(st.st_uid) || !writers_beside(here.fd.get(), here.st, Trusted{})
                                : trusted_(st.st_uid);
      if (!followed) {
        if (rule_ == Rule::Output) {
          return Error(at + " is a symbolic link of " + uid_text(st.st_uid) + ", not of " + uid_text(::geteuid()) +
                       " or root, in " + here.path + ", which other users may write; it is not followed");
        }
        return Error(at + " is a symbolic link of " + uid_text(st.st_uid) + ", not of this gateway's " +
                     uid_text(::geteuid()) + " or root; it is not followed, and " + kept_only() +
                     ": name the file it leads to, or make the link as " + uid_text(::geteuid()) + " or root");
      }
      if (++links > kMaxLinks) return fail("could not follow", path_, ELOOP);
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlinkat(here.fd.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return fail("could not read the link", at, errno);
      if (static_cast<size_t>(n) >= target.size()) return fail("could not read the link", at, ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return fail("could not follow", at, ENOENT);
      push_names(names, target);
      if (names.empty()) return Error(path_ + " names a folder, not a file");
      if (target.front() == '/') ZELPH_TRY(start_at_root());
      continue;
    }
    // A folder at the file's name holds no file: whoever reads it is told
    // so in the words of the system, and nothing is kept in the folder
    // holding it.
    if (last) return finish(name, !S_ISDIR(st.st_mode));
    OwnedFd fd(::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      const int err = errno;
      // Swapped for a link since it was examined: examined again.
      if (err == ELOOP || err == ENOENT) {
        names.push_front(name);
        if (++links > kMaxLinks) return fail("could not follow", path_, ELOOP);
        continue;
      }
      return fail("could not examine", at, err);
    }
    ZELPH_TRY(enter(std::move(fd), at));
    ZELPH_TRY(judge(stack_.back(), false));
  }
  return Error(path_ + " names a folder, not a file");
}

// The own uid's file kind refusal for a store or routes file.
Error not_own(const std::string& shown, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return Error(shown + " belongs to " + uid_text(st.st_uid) + ", not to this gateway's " + uid_text(::geteuid()) +
                 ": give the gateway its files with `chown -R " + gateway_user() + " " + folder_of(shown) +
                 "`, or run the gateway as " + uid_text(st.st_uid));
  }
  return Error(shown + " has " + std::to_string(st.st_nlink) +
               " links: another name of it, elsewhere, may be another user's; copy it to a file of one name");
}

}  // namespace

bool own_or_roots(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && st.st_nlink <= 1;
}

std::string_view file_kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string mode_text(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

Result<OpenedFolder> open_folder_of(const std::string& path, FolderRule rule, bool create_folders,
                                    std::string* missing_folder) {
  if (missing_folder != nullptr) missing_folder->clear();
  Walk walk(path, rule == FolderRule::DataFolder ? Rule::DataFolder : Rule::Output, create_folders);
  std::optional<std::string> missing;
  ZELPH_TRY_ASSIGN(OpenedFolder at, walk.run(rule == FolderRule::DataFolder ? &missing : nullptr));
  if (missing) {
    const std::string folder = walk.first_missing();
    if (missing_folder != nullptr) *missing_folder = folder;
    return Error("the folder " + folder + " does not exist; make it with `install -d -m 0700 " + folder + "`");
  }
  return at;
}

Result<std::string> examine_data_path(const std::string& path, bool create_folders) {
  Walk walk(path, Rule::DataFolder, create_folders);
  std::optional<std::string> missing;
  ZELPH_TRY_ASSIGN(OpenedFolder at, walk.run(&missing));
  if (missing) return *missing;
  return at.path;
}

Result<InputFolder> walk_to_input(const std::string& path) {
  Walk walk(path, Rule::Input, false);
  std::optional<std::string> missing;
  InputFolder out;
  ZELPH_TRY_ASSIGN(out.at, walk.run(&missing));
  out.missing = missing.has_value();
  out.other_owner = walk.other_owner();
  return out;
}

// Every file examined here may be one an SQLite connection of this process
// holds open (the store, its -wal, -shm and -journal), and POSIX locks belong
// to the process, not to a descriptor: closing any descriptor of a file
// releases every lock the process holds on it, so another connection may
// then checkpoint and delete the -wal under a live writer, and rows it
// acknowledged are lost ("How To Corrupt An SQLite Database File": a file
// opened and closed beside SQLite's own descriptor). So a file is examined
// by fstatat and through an O_PATH descriptor only: Linux neither opens the
// file for it (a FIFO or device is not waited on) nor counts it for POSIX
// locks, and closing it releases nothing.
Result<void> refuse_unless_regular_at(int folder_fd, const std::string& name, const std::string& shown, bool own,
                                      struct stat* seen_out) {
  if (seen_out != nullptr) *seen_out = {};
  // A file replaced between the two looks (by a persist of this uid's, say)
  // is looked at again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat seen {};
    if (::fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT) return {};
      return walk_error("could not examine", shown, err);
    }
    if (!S_ISREG(seen.st_mode)) {
      return Error(shown + " is " + std::string(file_kind_text(seen.st_mode)) + ", not a regular file");
    }
    OwnedFd fd(::openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ENOENT) return {};
      if (err == ELOOP) continue;  // swapped for a link meanwhile
      return walk_error("could not examine", shown, err);
    }
    struct stat opened {};
    // fd is an O_PATH descriptor: no lock of the process goes with it.
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
        opened.st_ino != seen.st_ino) {
      continue;
    }
    if (own && !own_or_roots(opened)) return not_own(shown, opened);
    if (seen_out != nullptr) *seen_out = opened;
    return {};
  }
  return Error(shown + " was replaced while it was examined");
}

Error not_own_file_error(const std::string& shown, const struct stat& st) { return not_own(shown, st); }

Result<OpenedFolder> examine_data_file(const std::string& path, std::initializer_list<std::string_view> side_suffixes,
                                       bool create_folders, std::string* missing_folder) {
  ZELPH_TRY_ASSIGN(OpenedFolder at, open_folder_of(path, FolderRule::DataFolder, create_folders, missing_folder));
  ZELPH_TRY(refuse_unless_regular_at(at.fd.get(), at.name, at.path, true));
  for (std::string_view suffix : side_suffixes) {
    const std::string side = at.name + std::string(suffix);
    ZELPH_TRY(refuse_unless_regular_at(at.fd.get(), side, joined(at.folder, side), true));
  }
  return at;
}

std::optional<std::string> not_own_file_reason(const struct stat& st) {
  const std::string owner = uid_text(st.st_uid);
  if (st.st_uid != ::geteuid()) return "belongs to " + owner + ", not to this gateway's " + uid_text(::geteuid());
  if (st.st_nlink > 1) {
    return "belongs to " + owner + " but has " + std::to_string(st.st_nlink) +
           " links: another name of it, elsewhere, may be another user's";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "belongs to " + owner + " but group or others may write it (mode " + mode_text(st) + ")";
  }
  return std::nullopt;
}

}  // namespace zelph
