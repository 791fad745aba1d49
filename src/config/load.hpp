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

// The whole file as UTF-8 text, of any kind (a shell's <(...) and
// /dev/stdin are pipes), at most kMaxConfigFileBytes of it: a regular file
// larger than that is refused before it is read, and a pipe or a device
// that never ends (/dev/zero) once the cap is passed. A FIFO is waited on
// until a writer opens it, as the command line asked. Fails with "reading
// {path}" (the path as given) caused by the operating system's reason ("No
// such file or directory (os error 2)", "Is a directory (os error 21)"),
// "file is larger than 16777216 bytes" or "stream did not contain valid
// UTF-8".
Result<std::string> read_config_text(const std::string& path);

// Reads, parses and validates the file: the errors of read_config_text,
// "parsing config yaml" caused by the YAML reader's message, or
// validate_config's error unchanged (one message, no causes). The paths of
// the keys that were skipped as unknown go to `unknown` when given
// (parse_config).
Result<Config> load_config(const std::string& path, yaml::UnknownKeys* unknown = nullptr);

}  // namespace zelph
