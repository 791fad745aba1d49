#include "util/who_may_write.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/owned_fd.hpp"

namespace zelph {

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

}  // namespace

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

std::string uid_text(uid_t uid) {
  std::string out = "uid " + std::to_string(uid);
  if (std::optional<std::string> name = user_name(uid)) out += " (" + *name + ")";
  return out;
}

// The user name the fixes write for this process's uid.
std::string gateway_user() { return user_name(::geteuid()).value_or(std::to_string(::geteuid())); }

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

namespace {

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

}  // namespace

// Who outside `trusted` may change the folder `st` describes, its owner
// included.
std::optional<std::string> writers_beside(int fd, const struct stat& st, const Trusted& trusted) {
  if (!trusted(st.st_uid)) {
    return "belongs to " + uid_text(st.st_uid) + ", not to this gateway's " + uid_text(::geteuid()) + " or root";
  }
  return other_writers(fd, st, trusted);
}

std::optional<std::string> folder_writers(int fd, const struct stat& st) { return writers_beside(fd, st, Trusted{}); }

}  // namespace zelph
