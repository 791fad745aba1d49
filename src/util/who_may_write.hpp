// Who may change a file or folder besides root and the gateway's own uid:
// the system's user and group databases (every /etc/group entry of a gid,
// the members and administrators /etc/gshadow lists where it can be read,
// the users whose primary group it is), POSIX access ACLs read whole, and
// the one rule of writability the folder walk and the input reader judge
// by. Any thread; the calls read the system's databases and the file's
// extended attributes (blocking, briefly).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace zelph {

// Root, this process's uid, and, for a configured input, the owner of the
// input's own folder (`also`).
struct Trusted {
  std::optional<uid_t> also;
  bool operator()(uid_t uid) const { return uid == 0 || uid == ::geteuid() || (also && uid == *also); }
};

// The name of the user `uid`, when the user database has one.
std::optional<std::string> user_name(uid_t uid);

// A uid as the messages write it: "uid 1000 (deploy)", or "uid 1000" when
// the user database names none.
std::string uid_text(uid_t uid);

// The user name the fixes write for this process's uid (its number when the
// database names none).
std::string gateway_user();

// The kernel's overflow uid: what a user namespace shows for an owner it
// does not map.
uid_t overflow_uid();

// Whether this process runs in a user namespace that maps only part of the
// uids (an unprivileged container): owners outside it show as the overflow
// uid.
bool in_partial_user_namespace();

// Why the group `gid` may hold a user outside `trusted`, as far as the
// system's databases say, in words that name the group ("group 0, which
// lists the member nobody,"); none when it holds none. A group this process
// does not hold is not its own whoever is in it (save the private group of
// a trusted folder owner).
std::optional<std::string> group_holds_others(gid_t gid, const Trusted& trusted);

// Who outside `trusted` may change the folder `st` describes, open (O_PATH
// will do) at `fd`, its owner included; none when nobody may. Words that
// follow the folder's name.
std::optional<std::string> writers_beside(int fd, const struct stat& st, const Trusted& trusted);

// Who other than root and this process's effective uid may create, rename
// or remove entries of the folder `st` describes, open (O_PATH will do) at
// `fd`; none when nobody may. The one rule of writability: its owner is
// another uid; every user may write it (o+w); its group may (g+w) and that
// group is one this process does not hold, or one in which the system's
// databases name a user but root and this uid (every /etc/group entry of
// the gid, the members and administrators /etc/gshadow lists where it can
// be read, and the users whose primary group it is); or its access ACL,
// read whole, lets such a user or group write it. An ACL that cannot be
// read counts as one that lets others write. Words that follow the
// folder's name: "belongs to uid 65534 (nobody), not to ...", "every user
// may write it", "its access ACL lets uid 65534 (nobody) write it".
std::optional<std::string> folder_writers(int fd, const struct stat& st);

}  // namespace zelph
