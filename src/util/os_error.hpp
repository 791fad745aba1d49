// The wording of operating-system failures in error messages, and reading a
// whole file with that wording. Any thread; reading blocks.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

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

// As read_file_bytes, from the file open for reading at `fd` (left open).
Result<std::string> read_open_file(int fd, size_t max_bytes, int* os_error = nullptr,
                                   FileKinds kinds = FileKinds::RegularOnly);

// As read_file_bytes, then fails with "stream did not contain valid UTF-8"
// unless the bytes are UTF-8 text.
Result<std::string> read_text_file(const std::string& path, size_t max_bytes, int* os_error = nullptr,
                                   FileKinds kinds = FileKinds::RegularOnly);

// As above for a path given on a command line: any file kind, any size.
Result<std::string> read_text_file(const std::string& path);

}  // namespace zelph
