#include "util/file_owner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "util/os_error.hpp"

namespace zelph {

namespace {

// The most links one examination follows, as the kernel allows in one path.
constexpr int kMaxLinks = 40;

// A POSIX access ACL as the kernel stores it in its extended attribute:
// a little-endian header of 4 bytes (version 2), then entries of a 16-bit
// tag, 16-bit permissions and a 32-bit id.
constexpr const char* kAclAttribute = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;

uint32_t little_endian(const unsigned char* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = bytes; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

std::string uid_text(uid_t uid) { return std::to_string(uid); }

// Whether this process holds `gid` (its effective or a supplementary group).
bool process_holds_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

bool trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why the group `gid` may hold a user other than root and this process's,
// as far as the user and group databases say; none when it holds none. A
// group this process does not hold is not its own whoever is in it.
std::optional<std::string> group_holds_others(gid_t gid) {
  const std::string named = "group " + std::to_string(gid);
  if (!process_holds_group(gid)) return named + ", which this gateway does not hold,";
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  int rc = 0;
  while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  // A group the database does not know (a container's supplementary group,
  // say) lists no member; the users whose primary group it is are still
  // looked for.
  const bool listed = rc == 0 && found != nullptr;
  for (char** member = listed ? gr.gr_mem : nullptr; member != nullptr && *member != nullptr; ++member) {
    std::vector<char> pbuf(16384);
    struct passwd pw {};
    struct passwd* user = nullptr;
    if (::getpwnam_r(*member, &pw, pbuf.data(), pbuf.size(), &user) != 0 || user == nullptr ||
        !trusted_uid(user->pw_uid)) {
      return named + ", which lists the member " + std::string(*member) + ",";
    }
  }
  // Primary groups: the user database is read whole, one reader at a time
  // (its enumeration is the process's own state).
  static std::mutex enumeration;
  std::lock_guard<std::mutex> lock(enumeration);
  std::optional<std::string> other;
  ::setpwent();
  for (;;) {
    struct passwd pw {};
    struct passwd* user = nullptr;
    std::vector<char> pbuf(16384);
    if (::getpwent_r(&pw, pbuf.data(), pbuf.size(), &user) != 0 || user == nullptr) break;
    if (user->pw_gid == gid && !trusted_uid(user->pw_uid)) {
      other = named + ", the primary group of uid " + uid_text(user->pw_uid) + ",";
      break;
    }
  }
  ::endpwent();
  return other;
}

// The access ACL of the folder open at `fd`, as its attribute's bytes;
// empty when it has none (or the file system keeps none).
std::string access_acl(int fd) {
  std::string bytes(4096, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::getxattr(proc.c_str(), kAclAttribute, bytes.data(), bytes.size());
  if (n < 0 && errno == ENOENT) {
    // No /proc: the folder opened for reading, where this uid may.
    const int rfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rfd >= 0) {
      n = ::fgetxattr(rfd, kAclAttribute, bytes.data(), bytes.size());
      ::close(rfd);
    }
  }
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// Who other than root and this uid may create, rename or remove entries of
// the folder `st` describes, open at `fd`; none when nobody may. The mode's
// group bits are an ACL's mask when it has one, so without group write no
// entry of an ACL may write either, and the ACL need not be read.
std::optional<std::string> other_writers(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return std::string("every user may write it");
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
  const std::string acl = access_acl(fd);
  const auto* p = reinterpret_cast<const unsigned char*>(acl.data());
  if (acl.size() < 4 || little_endian(p, 4) != kAclVersion) {
    if (std::optional<std::string> who = group_holds_others(st.st_gid)) return *who + " may write it";
    return std::nullopt;
  }
  uint16_t mask = 07;
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    if (little_endian(p + at, 2) == kAclMask) mask = static_cast<uint16_t>(little_endian(p + at + 2, 2));
  }
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    const uint16_t tag = static_cast<uint16_t>(little_endian(p + at, 2));
    const uint16_t perm = static_cast<uint16_t>(little_endian(p + at + 2, 2));
    const uint32_t id = little_endian(p + at + 4, 4);
    if ((perm & mask & kAclWrite) == 0) continue;
    if (tag == kAclUser && !trusted_uid(static_cast<uid_t>(id))) {
      return "its access ACL lets uid " + std::to_string(id) + " write it";
    }
    if (tag == kAclGroup || tag == kAclGroupObj) {
      const gid_t gid = tag == kAclGroup ? static_cast<gid_t>(id) : st.st_gid;
      if (std::optional<std::string> who = group_holds_others(gid)) {
        return "its access ACL lets " + *who + " write it";
      }
    }
  }
  return std::nullopt;
}

// Why the folder `st` describes, open at `fd`, is not one the gateway may
// keep its files in or below (`data_folder`: in); none when it may.
std::optional<std::string> folder_problem(int fd, const struct stat& st, bool data_folder) {
  if (!trusted_uid(st.st_uid)) {
    return "belongs to uid " + uid_text(st.st_uid) + ", not to this gateway's uid " + uid_text(::geteuid()) +
           " or root";
  }
  std::optional<std::string> who = other_writers(fd, st);
  if (!who) return std::nullopt;
  if ((st.st_mode & S_ISVTX) == 0) return who;
  // Sticky: others may add entries but not rename or remove this gateway's.
  if (!data_folder) return std::nullopt;
  return *who + " (its sticky bit lets a folder of the gateway's own stand in it, not the gateway's files)";
}

std::string kept_only_text(const std::string& path) {
  return path + " is kept only in a folder no other user may change, reached through no folder or link another "
                "user may change: use a folder of the gateway's own, e.g. a subfolder made with `install -d -m "
                "0700`";
}

Error folder_refusal(const std::string& folder, const struct stat& st, const std::string& why, const std::string& path) {
  return Error("the folder " + folder + " (owner uid " + uid_text(st.st_uid) + ", mode " + mode_text(st) + ") " + why +
               "; " + kept_only_text(path));
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The names of `path`, in order; empty names and "." left out.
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

// A folder on the way: its descriptor (opened with O_PATH), path and stat.
struct WalkedFolder {
  int fd = -1;
  std::string path;
  struct stat st {};
};

class FolderStack {
 public:
  FolderStack() = default;
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;
  ~FolderStack() { clear(); }
  void clear() {
    for (WalkedFolder& f : folders_) ::close(f.fd);
    folders_.clear();
  }
  void push(WalkedFolder f) { folders_.push_back(std::move(f)); }
  void pop() {
    ::close(folders_.back().fd);
    folders_.pop_back();
  }
  size_t size() const { return folders_.size(); }
  const WalkedFolder& top() const { return folders_.back(); }

 private:
  std::vector<WalkedFolder> folders_;
};

Error walk_error(const std::string& what, const std::string& at, int err) {
  return Error(os_error_text(err)).context(what + " " + at);
}

// Opens the root folder and judges it.
Result<void> start_at_root(FolderStack& stack, const std::string& path) {
  stack.clear();
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return walk_error("could not examine", "/", errno);
  WalkedFolder root{fd, "/", {}};
  if (::fstat(fd, &root.st) != 0) {
    const int err = errno;
    ::close(fd);
    return walk_error("could not examine", "/", err);
  }
  stack.push(root);
  if (std::optional<std::string> why = folder_problem(fd, root.st, false)) {
    return folder_refusal("/", root.st, *why, path);
  }
  return {};
}

// Makes the folder `name` in `parent` with `mode` whatever the umask. True
// when it is there now (made here or meanwhile by another).
Result<void> make_folder(const WalkedFolder& parent, const std::string& name, mode_t mode) {
  const std::string at = joined(parent.path, name);
  if (::mkdirat(parent.fd, name.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return walk_error("could not create the folder", at, errno);
  }
  const int fd = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return walk_error("could not open the folder", at, errno);
  const int changed = ::fchmod(fd, mode);
  const int err = errno;
  ::close(fd);
  if (changed != 0) return walk_error("could not set the mode of the folder", at, err);
  return {};
}

}  // namespace

std::string_view file_kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

Result<std::string> examine_data_path(const std::string& path, bool create_folders) {
  if (path.empty()) return Error("an empty path names no file");
  std::deque<std::string> names;
  push_names(names, path);
  if (path.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return walk_error("could not find the working folder for", path, errno);
    cwd.resize(std::strlen(cwd.c_str()));
    push_names(names, cwd);
  }
  if (names.empty() || path.back() == '/' || names.back() == "..") {
    return Error(path + " names a folder, not a file");
  }
  FolderStack stack;
  ZELPH_TRY(start_at_root(stack, path));
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    if (name == "..") {
      if (stack.size() > 1) stack.pop();
      continue;
    }
    const WalkedFolder& here = stack.top();
    const std::string at = joined(here.path, name);
    struct stat st {};
    if (::fstatat(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT) return walk_error("could not examine", at, err);
      if (last) {
        if (std::optional<std::string> why = folder_problem(here.fd, here.st, true)) {
          return folder_refusal(here.path, here.st, *why, path);
        }
        return at;
      }
      if (!create_folders) {
        // Nothing below a missing folder exists: what is there is what
        // the gateway makes.
        std::string rest = at;
        for (const std::string& n : names) rest = joined(rest, n);
        return rest;
      }
      ZELPH_TRY(make_folder(here, name, names.size() == 1 ? 0700 : 0755));
      names.push_front(name);  // examined now that it is there
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_uid(st.st_uid)) {
        return Error(at + " is a symbolic link of uid " + uid_text(st.st_uid) + ", not of this gateway's uid " +
                     uid_text(::geteuid()) + " or root; it is not followed, and " + kept_only_text(path));
      }
      if (++links > kMaxLinks) return walk_error("could not follow", path, ELOOP);
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlinkat(here.fd, name.c_str(), target.data(), target.size());
      if (n < 0) return walk_error("could not read the link", at, errno);
      if (static_cast<size_t>(n) >= target.size()) return walk_error("could not read the link", at, ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return walk_error("could not follow", at, ENOENT);
      push_names(names, target);
      if (target.front() == '/') ZELPH_TRY(start_at_root(stack, path));
      continue;
    }
    // A folder at the file's name holds no file: whoever reads it is told
    // so in the words of the system.
    if (last && S_ISDIR(st.st_mode)) return at;
    if (last) {
      if (std::optional<std::string> why = folder_problem(here.fd, here.st, true)) {
        return folder_refusal(here.path, here.st, *why, path);
      }
      return at;
    }
    const int fd = ::openat(here.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Swapped for a link since it was examined: examined again.
      if (err == ELOOP || err == ENOENT) {
        names.push_front(name);
        if (++links > kMaxLinks) return walk_error("could not follow", path, ELOOP);
        continue;
      }
      return walk_error("could not examine", at, err);
    }
    WalkedFolder next{fd, at, {}};
    if (::fstat(fd, &next.st) != 0) {
      const int err = errno;
      ::close(fd);
      return walk_error("could not examine", at, err);
    }
    stack.push(next);
    if (std::optional<std::string> why = folder_problem(fd, next.st, false)) {
      return folder_refusal(at, next.st, *why, path);
    }
  }
  return Error(path + " names a folder, not a file");
}

// Every file examined here may be one an SQLite connection of this process
// holds open (the store, its -wal, -shm and -journal), and POSIX locks belong
// to the process, not to a descriptor: closing any descriptor of a file
// releases every lock the process holds on it, so another connection may
// then checkpoint and delete the -wal under a live writer, and rows it
// acknowledged are lost ("How To Corrupt An SQLite Database File": a file
// opened and closed beside SQLite's own descriptor). So a file is examined
// by lstat and through an O_PATH descriptor only: Linux neither opens the
// file for it (a FIFO or device is not waited on) nor counts it for POSIX
// locks, and closing it releases nothing.
Result<void> refuse_unless_regular(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return {};
    return walk_error("could not examine", path, errno);
  }
  if (!S_ISREG(seen.st_mode)) return Error(path + " is " + std::string(file_kind_text(seen.st_mode)) + ", not a regular file");
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return walk_error("could not examine", path, err);
  }
  struct stat opened {};
  const bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == seen.st_dev &&
                    opened.st_ino == seen.st_ino;
  ::close(fd);  // an O_PATH descriptor: no lock of the process goes with it
  if (!same) return Error(path + " was replaced while it was examined");
  return {};
}

Result<std::string> examine_data_file(const std::string& path, std::initializer_list<std::string_view> side_suffixes,
                                      bool create_folders) {
  ZELPH_TRY_ASSIGN(std::string file, examine_data_path(path, create_folders));
  ZELPH_TRY(refuse_unless_regular(file));
  for (std::string_view suffix : side_suffixes) ZELPH_TRY(refuse_unless_regular(file + std::string(suffix)));
  return file;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool others_may_write(const struct stat& folder) {
  if (!trusted_uid(folder.st_uid)) return true;
  if ((folder.st_mode & S_IWOTH) != 0) return true;
  return (folder.st_mode & S_IWGRP) != 0 && group_holds_others(folder.st_gid).has_value();
}

bool others_may_write(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return others_may_write(st);
}

std::string mode_text(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

std::optional<std::string> not_own_file_reason(const struct stat& st) {
  const std::string owner = std::to_string(st.st_uid);
  if (st.st_uid != ::geteuid()) {
    return "belongs to uid " + owner + ", not to this gateway's uid " + std::to_string(::geteuid());
  }
  if (st.st_nlink > 1) {
    return "belongs to uid " + owner + " but has " + std::to_string(st.st_nlink) +
           " links: another name of it, elsewhere, may be another user's";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "belongs to uid " + owner + " but group or others may write it (mode " + mode_text(st) + ")";
  }
  return std::nullopt;
}

std::string foreign_file_text(const std::string& path, const struct stat& st, const std::string& consequence) {
  return path + " " + not_own_file_reason(st).value_or("is not this gateway's own") + ", in " + folder_of(path) +
         ", which other users may write; " + consequence;
}

int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  if (others_may_write(folder_of(to))) return -1;
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace zelph
