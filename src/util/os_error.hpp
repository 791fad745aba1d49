// The wording of operating-system failures in error messages, and reading and
// writing a whole file with that wording. Any thread; reading blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

// The system's description of `err` (an errno value) followed by its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The whole file as bytes, whatever it is (a pipe or a device too: for paths
// given on a command line). Fails with the system's error text (no context).
// Blocking.
Result<std::string> read_file_bytes(const std::string& path);

// The whole file as bytes, for files a configuration names: only a regular
// file (symbolic links followed) of at most `max_bytes` bytes is read, since
// a device, a pipe or a huge file could block the caller, never end or
// exhaust memory. Fails, with no context, with the system's error text (a
// directory gives the text of EISDIR), "not a regular file", or "file is
// larger than {max_bytes} bytes". `os_error`, when given, receives the
// system's error number of the failure, else 0. Blocking, but never on a
// pipe without writer.
Result<std::string> read_file_bytes(const std::string& path, size_t max_bytes, int* os_error = nullptr);

// The whole file as UTF-8 text. Fails with the system's error text (no
// context) or with "stream did not contain valid UTF-8". Blocking.
Result<std::string> read_text_file(const std::string& path);

// As the bounded read_file_bytes, then as read_text_file.
Result<std::string> read_text_file(const std::string& path, size_t max_bytes, int* os_error = nullptr);

// Creates the file or replaces its whole content with `bytes` in one call.
// Fails with the system's error text (no context); a regular file that a
// failed write left cut short is removed (or emptied, when `path` is a link
// to it), so no partial output stays behind. Blocking.
Result<void> write_file_bytes(const std::string& path, std::string_view bytes);

}  // namespace zelph
