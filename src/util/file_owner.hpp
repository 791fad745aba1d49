// Who may change a folder beside this process, and the words for a file that
// belongs to another user: what the routes file, its lock and the trace
// store check before they read, create, rename or replace anything in a
// folder other users may write. Any thread; the checks examine the file
// system (blocking, briefly).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// "{path} belongs to uid N, not to this gateway's uid M, in {folder}, which
// other users may write; {consequence}".
std::string foreign_file_text(const std::string& path, uid_t owner, const std::string& consequence);

// "{link} is a symbolic link of uid N (not this gateway's uid M or root) in
// {folder}, which other users may write; it is not followed".
std::string foreign_link_text(const std::string& link, uid_t owner);

// Whether a link owned by `owner` standing in `folder` may be followed: its
// owner is this process's uid or root, or nobody else may write the folder.
bool link_may_be_followed(uid_t owner, const std::string& folder);

}  // namespace zelph
