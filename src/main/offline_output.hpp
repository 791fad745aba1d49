// Where the offline commands write: results on one stream, status and
// progress on another. Tests hand in files of their own. Plain value.
#pragma once

#include <cstdio>
#include <string_view>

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
// written so far (which share standard output) come first.
void offline_put(std::FILE* f, std::string_view text);

}  // namespace zelph
