#include "util/os_error.hpp"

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

}  // namespace zelph
