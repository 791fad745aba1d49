#include "config/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/validate.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

Result<std::string> read_config_text(const std::string& path) {
  const std::string context = fmt::format("reading {}", utf8_lossy(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno)).context(context);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(os_error_text(err)).context(context);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8").context(context);
  return text;
}

Result<Config> load_config(const std::string& path) {
  ZELPH_TRY_ASSIGN(std::string text, read_config_text(path));
  ZELPH_TRY_ASSIGN(Config config, parse_config(text).context("parsing config yaml"));
  // Validation's message is the whole report: no context above it.
  ZELPH_TRY(validate_config(config));
  return config;
}

}  // namespace zelph
