// Start-up loading of the configuration file: read it, parse it into a
// `Config`, validate it. Blocking file I/O: call it from the blocking pool,
// once per process.
#pragma once

#include <cstddef>
#include <string>

#include "config/config.hpp"
#include "util/error.hpp"

namespace zelph {

// The largest configuration file read. A configuration is a few kilobytes;
// the cap keeps a wrong path (a device, a log file) from filling memory.
inline constexpr size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The whole file as UTF-8 text. Only a regular file (symbolic links
// followed) of at most kMaxConfigFileBytes is read: a device or a pipe, such
// as /dev/zero or a shell's <(...), never ends or never fits. Fails with
// "reading {path}" (the path as given) caused by the operating system's
// reason ("No such file or directory (os error 2)"), "not a regular file",
// "file is larger than 16777216 bytes" or "stream did not contain valid
// UTF-8".
Result<std::string> read_config_text(const std::string& path);

// Reads, parses and validates the file: the errors of read_config_text,
// "parsing config yaml" caused by the YAML reader's message, or
// validate_config's error unchanged (one message, no causes).
Result<Config> load_config(const std::string& path);

}  // namespace zelph
