// Who may change a folder beside this process, and the words for a file that
// belongs to another user: the rule of the data folder (every folder from /
// down to the gateway's files is the gateway's own or root's, and no other
// user may change it), which the routes file, its lock, the identity key,
// the trace store and every configured input file are examined by before
// anything opens them by name. Any thread; the checks examine the file
// system (blocking, briefly).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

// Examines the way to the file at `path` (relative paths from the working
// folder, which is examined as well) one folder at a time from /, each
// opened without following a link and judged on the descriptor it was
// opened as, so that the folder judged is the folder walked through. Every
// folder must belong to this process's effective uid or root, and no other
// user may write it: not every user (mode o+w), nor its group unless this
// process holds that group and the system's user and group databases name
// no user but root and this uid in it (member lists and primary groups),
// nor a user or group an access ACL lets write it. A folder with the sticky
// bit, where a user may remove or rename only their own entries, may be
// writable so above the file's own folder, never as that folder (the data
// folder). A symbolic link on the way, the last name's included, is
// followed only when root or this uid owns it (at most 40 of them). With
// `create_folders`, missing folders are made as the walk meets them, the
// last 0700 and those above it 0755, whatever the umask; without, the walk
// stops at the first missing folder (nothing below it can exist yet). The
// file itself need not exist; a folder at its name is returned as it is
// (the folder holding it is not judged: nothing is read from it). Returns
// the file's absolute path with every link resolved. A refusal is an error
// without causes, whose words name the folder (or link), its owner and mode,
// and the fix: "the folder {F} (owner uid N, mode 1777) every user may
// write it (...); {path} is kept only in a folder no other user may change,
// reached through no folder or link another user may change: use a folder
// of the gateway's own, e.g. a subfolder made with `install -d -m 0700`", or
// "{link} is a symbolic link of uid N, not of this gateway's uid M or root;
// it is not followed, and {path} is kept only ...". The system's errors
// come as a cause in the context of the name that failed ("could not
// examine {at}", "could not follow {path}" past 40 links).
Result<std::string> examine_data_path(const std::string& path, bool create_folders = false);

// Nothing but a regular file, or nothing, at `path`: examined with lstat,
// then through an O_PATH descriptor taken without following a link and
// compared by device and inode, so that a name swapped between the two is
// seen. Never opens the file itself: no FIFO or device is waited on, and
// no POSIX lock this process holds on the file (SQLite's, on the store and
// its side files) is released by the examination. Fails with "{path} is a
// FIFO, not a regular file" (a folder, a socket, a device, a symbolic link
// alike), "{path} was replaced while it was examined", or the system's
// error.
Result<void> refuse_unless_regular(const std::string& path);

// examine_data_path, then refuse_unless_regular for the file and for each
// of its side names (`path` + suffix, as SQLite's "-wal"). The one
// examination every open by name of the gateway's own files goes through.
// Returns the resolved path of the file.
Result<std::string> examine_data_file(const std::string& path, std::initializer_list<std::string_view> side_suffixes = {},
                                      bool create_folders = false);

// "a FIFO", "a directory", "a socket", "a character device", "a block
// device", "a symbolic link", or "not a regular file".
std::string_view file_kind_text(mode_t mode);

// The folder part of `path` ("." when there is none, "/" for "/x").
std::string folder_of(const std::string& path);

// Whether a uid other than this process's effective uid and root may
// create, rename or remove entries of the folder `st` describes: its owner
// is someone else, it is world-writable, or it is group-writable for a group
// that may hold other users (as examine_data_path judges a group; its ACL
// is not read here). The rule the kernel applies to sticky world-writable
// folders, taken a little wider: an entry there may be another user's. The
// second line behind examine_data_path, for single files.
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

// Renames `from` to `to` without replacing anything that took the name
// meanwhile: a rename that refuses a taken name; where the file system
// cannot rename so, a hard link (which fails on a taken name) and the old
// name's removal; a plain rename only where neither is possible and no
// other user may write the folder. 0, or -1 with `errno` set.
int rename_no_replace(const std::string& from, const std::string& to);

}  // namespace zelph
