/*
 * Writes results with a flush and an error check, while progress goes through the log's status
 * line, so the log knows when one is open.
 */
#include "commands/offline_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

std::string stream_name(std::FILE* f) {
  if (f == stdout) return "standard output";
  if (f == stderr) return "standard error";
  return "the output";
}

}  // namespace

OfflineOutput OfflineOutput::standard() {
  OfflineOutput o;
  o.progress = ::isatty(STDERR_FILENO) == 1;
  return o;
}

Result<void> offline_put(std::FILE* f, std::string_view text) {
  if (f == stdout) log::flush();
  errno = 0;
  const size_t written = std::fwrite(text.data(), 1, text.size(), f);
  // errno is saved now because the flush below may overwrite it; the first error is the one
  // reported.
  int err = written == text.size() ? 0 : errno;
  // The text may sit in the stream's buffer: only the flush tells whether
  // the reader got it.
  const bool flushed = std::fflush(f) == 0;
  if (!flushed && err == 0) err = errno;
  if (written != text.size() || !flushed) {
    // EIO stands in when the stream failed without setting errno.
    return Error(os_error_text(err != 0 ? err : EIO)).context("could not write " + stream_name(f));
  }
  return {};
}

void offline_progress(std::FILE* f, std::string_view text) { log::write_status_line(f, text); }

void offline_progress_end() { log::end_status_line(); }

}  // namespace zelph
