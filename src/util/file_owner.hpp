// Who may change a folder beside this process, and the words for a file that
// belongs to another user: what the routes file, its lock and the trace
// store check before they read, create, rename or replace anything in a
// folder other users may write. Any thread; the checks examine the file
// system (blocking, briefly).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace zelph {

// The folder part of `path` ("." when there is none, "/" for "/x").
std::string folder_of(const std::string& path);

// Whether a uid other than this process's effective uid and root may
// create, rename or remove entries of the folder `st` describes: its owner
// is someone else, it is world-writable, or it is group-writable for a group
// other than this process's own (or for its own group when that group lists
// other members). The rule the kernel applies to sticky world-writable
// folders, taken a little wider: an entry there may be another user's.
bool others_may_write(const struct stat& folder);

// The same for the folder at `folder` (links followed); false when it
// cannot be examined (what is done there then fails on its own).
bool others_may_write(const std::string& folder);

// Why the regular file `st` describes, standing in a folder other users may
// write, is not this gateway's own, if so: another uid owns it ("belongs to
// uid N, not to this gateway's uid M"), it has more than one link ("belongs
// to uid N but has 2 links: another name of it, elsewhere, may be another
// user's"), or group or others may write it ("belongs to uid N but group or
// others may write it (mode 0666)"): words that follow the file's name or
// "it". A hard link is another's file as much as one of their own:
// the kernel lets a user link a file of ours (or root's) they can write
// into the folder, and whatever we did to that name (read it, set it aside,
// change its mode) would reach the file behind it. Judged on what an opened
// descriptor's fstat says, so that the file judged is the file used.
std::optional<std::string> not_own_file_reason(const struct stat& st);

// "{path} {reason}, in {folder}, which other users may write;
// {consequence}", with not_own_file_reason's words: say only when it gave
// some.
std::string foreign_file_text(const std::string& path, const struct stat& st, const std::string& consequence);

// The octal mode of `st` as the messages write it: "0644".
std::string mode_text(const struct stat& st);

// "{link} is a symbolic link of uid N (not this gateway's uid M or root) in
// {folder}, which other users may write; it is not followed".
std::string foreign_link_text(const std::string& link, uid_t owner);

// Whether a link owned by `owner` standing in `folder` may be followed: its
// owner is this process's uid or root, or nobody else may write the folder.
bool link_may_be_followed(uid_t owner, const std::string& folder);

}  // namespace zelph
