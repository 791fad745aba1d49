// Where the gateway keeps its files and how it reaches and writes them: the
// rule of the data folder (every folder from / down to the gateway's files
// is the gateway's own or root's, and no other user may change it), the one
// test of who may change a folder, the one walk that returns the descriptor
// of the folder it judged (everything below it is then opened relative to
// that descriptor, never looked up by name again), and the one writer of
// whole files (the routes file and every offline output). Any thread; the
// calls examine and write the file system (blocking, briefly).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

// The most symbolic links one walk follows, as the kernel allows in one path.
inline constexpr int kMaxLinks = 40;

// A file descriptor closed on every path out.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  void release() { fd_ = -1; }
  // Closes now; the error of close itself, or 0.
  int close_now();

 private:
  int fd_ = -1;
};

// "a FIFO", "a directory", "a socket", "a character device", "a block
// device", "a symbolic link", or "not a regular file".
std::string_view file_kind_text(mode_t mode);

// The folder part of `path` ("." when there is none, "/" for "/x").
std::string folder_of(const std::string& path);

// The octal mode of `st` as the messages write it: "0644".
std::string mode_text(const struct stat& st);

// A uid as the messages write it: "uid 1000 (deploy)", or "uid 1000" when
// the user database names none.
std::string uid_text(uid_t uid);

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

// The configured input (a prompt file, the catalog, values, vocabulary or
// models file) at `path`, opened for reading relative to the folder the
// walk judged, when nobody but root, this uid and the owner of that folder
// can change it: the folders above it by the DataFolder rule, its own
// folder by the same rule with its owner counted as trusted, and the file
// (a link to a regular file counts as that file) owned by one of the three
// with no other writer. Where only root or this uid may change the folder,
// the file's own owner counts as well: only they can have put it there. A
// descriptor open for reading; the refusal's words with the fix for its
// cause (`chown` for an owner, `chmod o-w` or `chmod g-w` for a writer),
// or the system's error without context.
Result<OwnedFd> open_input_file(const std::string& path);

// open_input_file, then the whole file as read_file_bytes reads a
// configured path (a regular file of at most `max_bytes`; with `utf8`, text
// that must be UTF-8). Every failure, refusal or system error, in the
// context "reading {path}".
Result<std::string> read_input_file(const std::string& path, size_t max_bytes, bool utf8);

// How the whole-file writer treats what it writes.
struct WriteOptions {
  // The temporary file's name in the folder: {temp_prefix}{16 hex}.tmp.
  std::string temp_prefix = ".zelphgw.";
  // The mode of the file written; with keep_own_mode, the mode of this
  // uid's file it replaces is kept instead, and a new file is 0644 less
  // the umask (never writable by group or others).
  mode_t mode = 0600;
  bool keep_own_mode = false;
  // Where this uid may not create files in the folder but may write the
  // regular file there, it is written in place (an output).
  bool in_place_when_folder_closed = false;
  // An existing regular file must be this uid's own or root's, with one
  // link (the gateway's files; root's is replaced by this uid's); else
  // another user's is refused only where others may write the folder.
  bool own_only = false;
  // What a refusal says follows ("nothing is written there").
  std::string refusal_tail = "nothing is written there";
};

// Writes `bytes` as the whole content of `at.name` in the folder `at`: a
// fresh temporary file is created relative to the folder's descriptor
// (O_EXCL|O_NOFOLLOW, 0600), written, synced and renamed into place
// relative to it; a free name is taken only while it is free (a name taken
// meanwhile is not replaced), a regular file is replaced only when it may
// be (options), and the folder is synced. On failure the temporary file is
// removed through the descriptor. A pipe, a FIFO, a device and a
// descriptor's link are written in place, this process's own descriptor at
// its offset. Returns what fstat said of the written file (its stamp).
// `renamed_file`, when given, is the file's stat once it stands at its name:
// set also when only the folder's sync failed afterwards (the file is this
// writer's then), left zero when it never got there.
Result<struct stat> write_whole_file(const OpenedFolder& at, std::string_view bytes, const WriteOptions& options,
                                     struct stat* renamed_file = nullptr);

// Renames `from` to `to`, both in the folder open at `folder_fd`, without
// replacing anything that took the name meanwhile (where the file system
// cannot rename so: a hard link and the old name's removal). 0, or -1 with
// errno set.
int rename_no_replace_at(int folder_fd, const std::string& from, const std::string& to);

// What an output holds: text that quotes traces (asked questions, answers,
// labels) is for the operator alone; other outputs keep the mode of the
// file they replace.
enum class OutputKind { QuotesTraces, Plain };

// Writes `bytes` as the whole content of the output an operator named at
// `path` (an offline command's --out, --report and the like) so that no
// other local user can redirect it, read it or keep a half of it: the walk
// (Output rule) opens its folder, and write_whole_file writes it with the
// temporary name ".zelphgw.{hex}.tmp"; a file written is 0600 for
// QuotesTraces, and a Plain output keeps the mode of this uid's file it
// replaces (a new one 0666 less the umask). Another user's link, file or
// FIFO in a folder others may write is refused. Every failure is in the
// context "writing {path}".
Result<void> write_output_file(const std::string& path, std::string_view bytes, OutputKind kind);

}  // namespace zelph
