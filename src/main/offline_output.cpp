/*
 * Sets up the offline commands' streams and writes text to them by length, flushing each time so
 * that it appears immediately.
 */
#include "main/offline_output.hpp"

#include <unistd.h>

#include "util/log.hpp"

namespace zelph {

OfflineOutput OfflineOutput::standard() {
  OfflineOutput o;
  o.progress = ::isatty(STDERR_FILENO) == 1;
  return o;
}

void offline_put(std::FILE* f, std::string_view text) {
  if (f == stdout) log::flush();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace zelph
