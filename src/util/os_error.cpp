#include "util/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "util/owned_fd.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace zelph {

std::string os_error_text(int err) {
  // strerror_r, not strerror: files are read on several blocking-pool threads
  // at once. Its GNU form returns the text, the XSI form fills the buffer.
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(err, buf, sizeof buf);
#else
  const char* text = ::strerror_r(err, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return fmt::format("{} (os error {})", text, err);
}

namespace {

// Reads `fd` to its end, or fails once more than `max_bytes` came. A right
// `size_hint` saves the copies of a growing buffer (a models file may be
// hundreds of megabytes).
Result<std::string> read_fd(int fd, size_t max_bytes, int* os_error, size_t size_hint = 0) {
  std::string text;
  text.reserve(size_hint);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (os_error) *os_error = err;
      return Error(os_error_text(err));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - text.size()) {
      return Error(fmt::format("file is larger than {} bytes", max_bytes));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::string> read_file_bytes(const std::string& path, size_t max_bytes, int* os_error, FileKinds kinds) {
  if (os_error) *os_error = 0;
  auto failed = [os_error](int err) {
    if (os_error) *os_error = err;
    return Error(os_error_text(err));
  };
  const bool regular_only = kinds == FileKinds::RegularOnly;
  // Without O_NONBLOCK, opening a pipe nobody writes to would wait forever;
  // a regular file reads the same either way. A path that may name a pipe
  // is opened to wait for its writer.
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)));
  if (fd.get() < 0) return failed(errno);
  return read_open_file(fd.get(), max_bytes, os_error, kinds);
}

Result<std::string> read_open_file(int fd, size_t max_bytes, int* os_error, FileKinds kinds) {
  if (os_error) *os_error = 0;
  auto failed = [os_error](int err) {
    if (os_error) *os_error = err;
    return Error(os_error_text(err));
  };
  const bool regular_only = kinds == FileKinds::RegularOnly;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  size_t size_hint = 0;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
      return Error(fmt::format("file is larger than {} bytes", max_bytes));
    }
    size_hint = static_cast<size_t>(st.st_size);
  } else if (regular_only) {
    return Error("not a regular file");
  }
  // The size read above is a hint: the file may grow or shrink meanwhile,
  // and the read stops at the cap all the same.
  return read_fd(fd, max_bytes, os_error, size_hint);
}

Result<std::string> read_file_bytes(const std::string& path) {
  return read_file_bytes(path, std::numeric_limits<size_t>::max(), nullptr, FileKinds::Any);
}

Result<std::string> read_text_file(const std::string& path, size_t max_bytes, int* os_error, FileKinds kinds) {
  ZELPH_TRY_ASSIGN(std::string text, read_file_bytes(path, max_bytes, os_error, kinds));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_text_file(const std::string& path) {
  return read_text_file(path, std::numeric_limits<size_t>::max(), nullptr, FileKinds::Any);
}

}  // namespace zelph
