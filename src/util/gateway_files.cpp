#include "util/gateway_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "util/ids.hpp"
#include "util/json_debug.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

int OwnedFd::close_now() {
  const int r = ::close(fd_);
  const int err = r == 0 ? 0 : errno;
  fd_ = -1;
  return err;
}

namespace {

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
// Far above what any file system keeps (ext4 a block, XFS 64 KiB).
constexpr size_t kMaxAclBytes = 1u << 20;

uint32_t little_endian(const unsigned char* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = bytes; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

// The system's user and group databases are read whole, one reader at a
// time: their enumeration is the process's own state.
std::mutex& database_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

// The kernel's overflow uid: what a user namespace shows for an owner it
// does not map.
uid_t overflow_uid() {
  std::ifstream in("/proc/sys/kernel/overflowuid");
  unsigned long v = 65534;
  in >> v;
  return static_cast<uid_t>(v);
}

// Whether this process runs in a user namespace that maps only part of the
// uids (an unprivileged container): owners outside it show as the overflow
// uid.
bool in_partial_user_namespace() {
  std::ifstream in("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  if (!(in >> inside >> outside >> count)) return false;
  return !(inside == 0 && outside == 0 && count == 4294967295ul);
}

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

// Root, this process's uid, and, for a configured input, the owner of the
// input's own folder (`also`).
struct Trusted {
  std::optional<uid_t> also;
  bool operator()(uid_t uid) const { return uid == 0 || uid == ::geteuid() || (also && uid == *also); }
};

// Whether `name` names a user outside `trusted` (or no user at all).
bool names_other_user(const std::string& name, const Trusted& trusted) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &user) != 0 || user == nullptr ||
         !trusted(user->pw_uid);
}

// The comma-separated names of `list`.
std::vector<std::string> comma_names(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Why the group `gid` may hold a user outside `trusted`, as far as the
// system's databases say; none when it holds none. A group this process
// does not hold is not its own whoever is in it (save the private group of
// a trusted folder owner).
std::optional<std::string> group_holds_others(gid_t gid, const Trusted& trusted) {
  const std::string named = "group " + std::to_string(gid);
  std::lock_guard<std::mutex> lock(database_lock());
  bool private_of_trusted = false;
  if (trusted.also) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* owner = nullptr;
    private_of_trusted = ::getpwuid_r(*trusted.also, &pw, buf.data(), buf.size(), &owner) == 0 &&
                         owner != nullptr && owner->pw_gid == gid;
  }
  if (!private_of_trusted && !process_holds_group(gid)) return named + ", which this gateway does not hold,";
  // Every entry of the gid: `groupadd -o` makes several of one gid, each
  // with its members. A group the database does not know (a container's
  // supplementary group, say) lists no member; the users whose primary
  // group it is are still looked for.
  std::set<std::string> group_names;
  std::optional<std::string> other;
  ::setgrent();
  std::vector<char> buf(65536);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    const int rc = ::getgrent_r(&gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      // The same entry comes again with room for it; one too large for
      // any room is taken for one that holds others.
      if (buf.size() >= (1u << 24)) {
        other = named + ", whose entry in the group database is too large to read,";
        break;
      }
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) break;
    if (gr.gr_gid != gid) continue;
    group_names.insert(gr.gr_name);
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr && !other; ++member) {
      if (names_other_user(*member, trusted)) other = named + ", which lists the member " + std::string(*member) + ",";
    }
    if (other) break;
  }
  ::endgrent();
  if (other) return other;
  // /etc/gshadow's members and administrators (who may add members), where
  // this process may read it.
  if (std::ifstream shadow("/etc/gshadow"); shadow) {
    std::string line;
    while (!other && std::getline(shadow, line)) {
      const size_t a = line.find(':');
      if (a == std::string::npos || group_names.count(line.substr(0, a)) == 0) continue;
      const size_t b = line.find(':', a + 1);
      const size_t c = b == std::string::npos ? b : line.find(':', b + 1);
      if (c == std::string::npos) continue;
      const size_t d = line.find(':', c + 1);
      std::vector<std::string> people = comma_names(line.substr(b + 1, c - b - 1));
      for (std::string& m : comma_names(line.substr(c + 1, d == std::string::npos ? std::string::npos : d - c - 1))) {
        people.push_back(std::move(m));
      }
      for (const std::string& m : people) {
        if (names_other_user(m, trusted)) {
          other = named + ", which /etc/gshadow lists " + m + " in,";
          break;
        }
      }
    }
  }
  if (other) return other;
  std::optional<uid_t> primary_of;
  ::setpwent();
  std::vector<char> pbuf(16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* user = nullptr;
    const int rc = ::getpwent_r(&pw, pbuf.data(), pbuf.size(), &user);
    if (rc == ERANGE && pbuf.size() < (1u << 24)) {
      pbuf.resize(pbuf.size() * 2);
      continue;
    }
    if (rc != 0 || user == nullptr) break;
    if (user->pw_gid == gid && !trusted(user->pw_uid)) {
      primary_of = user->pw_uid;
      break;
    }
  }
  ::endpwent();
  if (primary_of) return named + ", the primary group of " + uid_text(*primary_of) + ",";
  return std::nullopt;
}

// The access ACL of the file open at `fd` (O_PATH will do), read whole:
// its size is asked first, and a size that grew meanwhile is asked again.
// Empty when it has none or the file system keeps none; an error when it
// cannot be read.
Result<std::string> access_acl(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::getxattr(proc.c_str(), kAclAttribute, nullptr, 0);
    if (size < 0 && errno == ENOENT) {
      // No /proc: the folder opened for reading, where this uid may.
      OwnedFd rfd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (rfd.get() < 0) return Error(os_error_text(errno));
      size = ::fgetxattr(rfd.get(), kAclAttribute, nullptr, 0);
      if (size < 0) {
        const int err = errno;
        if (err == ENODATA || err == ENOTSUP) return std::string();
        return Error(os_error_text(err));
      }
      std::string bytes(static_cast<size_t>(size), '\0');
      const ssize_t n = ::fgetxattr(rfd.get(), kAclAttribute, bytes.data(), bytes.size());
      if (n < 0) return Error(os_error_text(errno));
      bytes.resize(static_cast<size_t>(n));
      return bytes;
    }
    if (size < 0) {
      const int err = errno;
      if (err == ENODATA || err == ENOTSUP) return std::string();
      return Error(os_error_text(err));
    }
    if (static_cast<size_t>(size) > kMaxAclBytes) return Error("it is larger than 1 MiB");
    std::string bytes(static_cast<size_t>(size), '\0');
    const ssize_t n = ::getxattr(proc.c_str(), kAclAttribute, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<size_t>(n));
      return bytes;
    }
    const int err = errno;
    if (err == ENODATA) return std::string();
    if (err != ERANGE) return Error(os_error_text(err));
  }
  return Error("it kept changing while it was read");
}

std::optional<std::string> other_writers(int fd, const struct stat& st, const Trusted& trusted) {
  if ((st.st_mode & S_IWOTH) != 0) return std::string("every user may write it");
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;  // the mask of an ACL, when it has one
  Result<std::string> acl = access_acl(fd);
  if (!acl.ok()) return "its access ACL could not be read (" + acl.error().message() + "), so others may write it";
  const auto* p = reinterpret_cast<const unsigned char*>(acl->data());
  if (acl->size() < 4 || little_endian(p, 4) != kAclVersion) {
    if (std::optional<std::string> who = group_holds_others(st.st_gid, trusted)) return *who + " may write it";
    return std::nullopt;
  }
  uint16_t mask = 07;
  for (size_t at = 4; at + 8 <= acl->size(); at += 8) {
    if (little_endian(p + at, 2) == kAclMask) mask = static_cast<uint16_t>(little_endian(p + at + 2, 2));
  }
  for (size_t at = 4; at + 8 <= acl->size(); at += 8) {
    const uint16_t tag = static_cast<uint16_t>(little_endian(p + at, 2));
    const uint16_t perm = static_cast<uint16_t>(little_endian(p + at + 2, 2));
    const uint32_t id = little_endian(p + at + 4, 4);
    if ((perm & mask & kAclWrite) == 0) continue;
    if (tag == kAclUser && !trusted(static_cast<uid_t>(id))) {
      return "its access ACL lets " + uid_text(static_cast<uid_t>(id)) + " write it";
    }
    if (tag == kAclGroup || tag == kAclGroupObj) {
      const gid_t gid = tag == kAclGroup ? static_cast<gid_t>(id) : st.st_gid;
      if (std::optional<std::string> who = group_holds_others(gid, trusted)) {
        return "its access ACL lets " + *who + " write it";
      }
    }
  }
  return std::nullopt;
}

// Who outside `trusted` may change the folder `st` describes, its owner
// included.
std::optional<std::string> writers_beside(int fd, const struct stat& st, const Trusted& trusted) {
  if (!trusted(st.st_uid)) {
    return "belongs to " + uid_text(st.st_uid) + ", not to this gateway's " + uid_text(::geteuid()) + " or root";
  }
  return other_writers(fd, st, trusted);
}

// The user name the fixes write for this process's uid.
std::string gateway_user() { return user_name(::geteuid()).value_or(std::to_string(::geteuid())); }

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

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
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

// Whether the file `st` describes may stand among the gateway's own files:
// this uid's, or root's (who may write there anyway, and whose file the
// gateway's next write replaces with its own), with no second link (none
// when another writer's rename has just replaced it).
bool own_or_roots(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && st.st_nlink <= 1;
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

std::string uid_text(uid_t uid) {
  std::string out = "uid " + std::to_string(uid);
  if (std::optional<std::string> name = user_name(uid)) out += " (" + *name + ")";
  return out;
}

std::optional<std::string> folder_writers(int fd, const struct stat& st) { return writers_beside(fd, st, Trusted{}); }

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

Result<OwnedFd> open_input_file(const std::string& path) {
  Walk walk(path, Rule::Input, false);
  std::optional<std::string> missing;
  ZELPH_TRY_ASSIGN(OpenedFolder at, walk.run(&missing));
  if (missing) return Error(os_error_text(ENOENT));
  if (std::optional<uid_t> other = walk.other_owner(); other && *other != at.st.st_uid) {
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
  if (S_ISREG(st.st_mode) && options.own_only) return not_own(shown, st);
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
