// Where the offline commands write: results on one stream, status and
// progress on another. Tests hand in files of their own. Plain value.
#pragma once

#include <cstdio>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

struct OfflineOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Whether progress lines are shown (on `err`).
  bool progress = false;
  // Standard output and standard error, with progress when standard error
  // is a terminal.
  static OfflineOutput standard();
};

// Writes `text` to `f` and flushes it; before standard output, the log lines
// written so far (which share standard output) come first. A result that
// does not reach its reader is a failure: when the stream does not take the
// whole text (a full disk, /dev/full, a pipe whose reader is gone), fails
// with "could not write standard output" (or standard error, or "the
// output") caused by the system's error.
Result<void> offline_put(std::FILE* f, std::string_view text);

// A progress line on `f`: `text` starts with a carriage return and has no
// line feed; a later log line starts on a line of its own (see
// log::write_status_line). Never fails: progress is not a result.
void offline_progress(std::FILE* f, std::string_view text);
// Ends the progress line with a line feed, when one is open.
void offline_progress_end();

}  // namespace zelph
