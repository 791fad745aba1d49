// The one walk from / to the folder of a file the gateway reads or writes:
// the rule of the data folder (every folder from / down to the gateway's
// files is the gateway's own or root's, and no other user may change it;
// who may is who_may_write's), each folder opened without following a link
// and judged on the descriptor it was opened as, and the folder judged
// returned held open, so that everything below it is opened relative to
// that descriptor and never looked up by name again. Also the examination
// of the gateway's own files at their names. Any thread; the calls examine
// the file system (blocking, briefly).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/owned_fd.hpp"

namespace zelph {

// The most symbolic links one walk follows, as the kernel allows in one path.
inline constexpr int kMaxLinks = 40;

// "a FIFO", "a directory", "a socket", "a character device", "a block
// device", "a symbolic link", or "not a regular file".
std::string_view file_kind_text(mode_t mode);

// The folder part of `path` ("." when there is none, "/" for "/x").
std::string folder_of(const std::string& path);

// The octal mode of `st` as the messages write it: "0644".
std::string mode_text(const struct stat& st);


// `name` after `folder` with one slash between them.
std::string joined(const std::string& folder, std::string_view name);

// What a walk asks of the folders it passes.
enum class FolderRule {
  // The gateway's own files: every folder on the way is root's or this
  // uid's and no other user may change it (a sticky folder may be writable
  // above the file's own folder); a link is followed only when root or
  // this uid owns it.
  DataFolder,
  // An output an operator named: any folder, but a link another user owns
  // in a folder others may change is not followed (through it they would
  // choose where the output goes), and a descriptor's link in /proc is
  // where the walk stops.
  Output,
};

// The folder a walk judged, held open, and the file's name in it.
struct OpenedFolder {
  OwnedFd fd;            // the folder, an O_PATH descriptor
  struct stat st {};     // the folder as it was judged
  std::string folder;    // its absolute path, every link resolved
  std::string name;      // the file's name in it
  std::string path;      // folder + "/" + name
  // Output: another user may create, rename or remove entries there.
  bool others_write = false;
  // Output: the name is a descriptor's link in /proc (/dev/stdout).
  bool descriptor = false;
};

// Walks `path` (a relative path from the working folder, which is walked
// as well) one folder at a time from /, each opened with O_PATH without
// following a link and judged (`rule`) on the descriptor it was opened as,
// so that the folder judged is the folder returned; at most kMaxLinks
// links. With `create_folders`, missing folders are made as the walk meets
// them, the last 0700 and those above it 0755, whatever the umask. The file
// itself need not exist. Refusals are errors without causes whose words
// name the folder or link, its owner and mode, and the fix by cause (another
// owner: `chown -R` to this uid's user, or run as the owner; writable by
// others: the mode to set, or a folder of the gateway's own; the overflow
// uid: the user namespace maps no owner). A folder missing on the way:
// "the folder {F} does not exist; make it with `install -d -m 0700 {F}`".
// The system's errors come as a cause in the context of the name.
// With `missing_folder`, it receives the first folder missing on the way
// when that is the refusal (else it is left empty).
Result<OpenedFolder> open_folder_of(const std::string& path, FolderRule rule, bool create_folders = false,
                                    std::string* missing_folder = nullptr);

// As open_folder_of with the DataFolder rule, returning the file's absolute
// path only. A folder missing on the way is no refusal here: the path
// (nothing below it exists yet) is returned, for a caller that makes it.
Result<std::string> examine_data_path(const std::string& path, bool create_folders = false);


// The walk of a configured input's path (open_input_file): the folders
// above its own by the DataFolder rule with the owner of the first folder of
// another user on the way counted beside root and this uid, its own folder
// by the same rule. `other_owner` is that owner; `missing` says a folder on
// the way does not exist (`at` is then empty).
struct InputFolder {
  OpenedFolder at;
  std::optional<uid_t> other_owner;
  bool missing = false;
};
Result<InputFolder> walk_to_input(const std::string& path);

// Nothing but a regular file, or nothing, at `name` in the folder open at
// `folder_fd` (`shown` is its path for the messages); when `own`, a file
// there must belong to this uid or to root (root may write there anyway,
// and the gateway's next write of it replaces root's file with its own)
// with one link ("belongs to uid N (user), not to this gateway's uid M:
// give the gateway its files with `chown -R {user} {F}`, or run it as uid
// N"). Judged with fstatat and an O_PATH
// descriptor (compared by device and inode), never by opening the file: no
// FIFO is waited on, and no POSIX lock this process holds on the file
// (SQLite's, on the store and its side files) is released by the
// examination. `seen` receives what was judged (st_ino 0 when nothing).
Result<void> refuse_unless_regular_at(int folder_fd, const std::string& name, const std::string& shown, bool own,
                                      struct stat* seen = nullptr);

// The refusal of the file `st` describes at `shown` as one of the
// gateway's own, with the fix: another uid's ("{shown} belongs to uid N
// (user), not to this gateway's uid M: give the gateway its files with
// `chown -R {user} {F}`, or run the gateway as uid N"), or one of more
// links.
Error not_own_file_error(const std::string& shown, const struct stat& st);

// open_folder_of (DataFolder), then refuse_unless_regular_at (own) for the
// file and for each of its side names (`name` + suffix, as SQLite's
// "-wal"). Returns the folder, so that a caller can compare what it opens.
// `missing_folder` as open_folder_of's.
Result<OpenedFolder> examine_data_file(const std::string& path,
                                       std::initializer_list<std::string_view> side_suffixes = {},
                                       bool create_folders = false, std::string* missing_folder = nullptr);

// Why the regular file `st` describes is not this gateway's own, if so:
// another uid owns it, it has more than one link (another name of it,
// elsewhere, may be another user's), or group or others may write it.
// Words that follow the file's name or "it".
std::optional<std::string> not_own_file_reason(const struct stat& st);


// Whether the file `st` describes may stand among the gateway's own files:
// this uid's, or root's (who may write there anyway, and whose file the
// gateway's next write replaces with its own), with no second link.
bool own_or_roots(const struct stat& st);

}  // namespace zelph
