// The one writer of whole files: the routes file and every offline output
// are written through a temporary file in the folder the walk judged,
// renamed into place relative to its descriptor, so that no reader sees
// half of one and no other user can redirect, read or keep it. Any thread;
// blocking.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/folder_walk.hpp"

namespace zelph {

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
