#include "util/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.hpp"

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

Result<std::string> read_file_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::string> read_text_file(const std::string& path) {
  ZELPH_TRY_ASSIGN(std::string text, read_file_bytes(path));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

Result<void> write_file_bytes(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error(os_error_text(errno));
  return {};
}

}  // namespace zelph
