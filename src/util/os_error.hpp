// The wording of operating-system failures in error messages, reading a whole
// file with that wording, and writing an offline command's output where no
// other local user can redirect or read it, and a descriptor closed on every
// path out. Any thread; reading and writing block.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

// A file descriptor closed on every path out.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  void release() { fd_ = -1; }
  // Closes now; the error of close itself, or 0.
  int close_now() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The system's description of `err` (an errno value) followed by its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Which files a read accepts: a configured path must name a regular file,
// since a device, a pipe or a FIFO could block the caller or never end; a
// path given on a command line may name anything readable.
enum class FileKinds { RegularOnly, Any };

// The whole file as bytes, at most `max_bytes` of them. Only a regular file
// (symbolic links followed) is read unless `kinds` is Any; a regular file
// larger than the cap fails before anything is read. Fails, with no context,
// with the system's error text (a directory gives the text of EISDIR), "not a
// regular file", or "file is larger than {max_bytes} bytes". `os_error`,
// when given, receives the system's error number of the failure, else 0.
// Blocking; with RegularOnly never on a pipe without writer.
Result<std::string> read_file_bytes(const std::string& path, size_t max_bytes, int* os_error = nullptr,
                                    FileKinds kinds = FileKinds::RegularOnly);

// As above for a path given on a command line: any file kind, any size.
Result<std::string> read_file_bytes(const std::string& path);

// As read_file_bytes, then fails with "stream did not contain valid UTF-8"
// unless the bytes are UTF-8 text.
Result<std::string> read_text_file(const std::string& path, size_t max_bytes, int* os_error = nullptr,
                                   FileKinds kinds = FileKinds::RegularOnly);

// As above for a path given on a command line: any file kind, any size.
Result<std::string> read_text_file(const std::string& path);

// What an output holds: text that quotes traces (asked questions, answers,
// labels) is for the operator alone; other outputs keep the mode of the
// file they replace.
enum class OutputKind { QuotesTraces, Plain };

// Writes `bytes` as the whole content of the output an operator named at
// `path` (an offline command's --out, --report and the like), so that no
// other local user can redirect it, read it or keep a half of it:
// - A regular file, or a name that is free, is replaced in one step: the
//   bytes go to a fresh temporary file beside it (".zelphgw.{hex}.tmp",
//   O_EXCL|O_NOFOLLOW, 0600), which is synced and renamed over it (a free
//   name is taken only while it still is); the folder is then synced.
//   Where this uid may not create files in the folder but may write the
//   file, the file is written in place, opened with O_NOFOLLOW.
// - A symbolic link is followed when this uid or root owns it, or when no
//   other user may write its folder (util/file_owner.hpp); the file it ends
//   at is the one replaced, beside itself. Links of descriptors
//   (/dev/stdout, /dev/fd/N) are not followed by name: this process's own
//   descriptor is written as a shell's redirection left it (at its offset,
//   nothing cut, after the log lines written so far), another process's is
//   opened and written from its start.
// - Anything else that exists (a pipe, a FIFO, a device) is written in
//   place, never renamed over; a directory is refused.
// - A link, file or FIFO of another user in a folder other users may write
//   is refused: nothing is written through or into it. So is such a link
//   on the way to the file's folder (/tmp/theirs/report.md), through which
//   they would choose the folder written in.
// The file written is 0600 for QuotesTraces (a regular file written in
// place too); a Plain output keeps the mode of this uid's file it replaces,
// and a new one gets 0666 less the umask. Every failure is in the context
// "writing {path}" (shown_value), with the refusal or the system's words,
// and leaves no partial output: the temporary file is removed (the
// target keeps its previous content), a regular file written in place is
// emptied. Blocking (a FIFO waits for its reader).
Result<void> write_output_file(const std::string& path, std::string_view bytes, OutputKind kind);

}  // namespace zelph
