// Start-up loading of the configuration file: read it, parse it into a
// `Config`, validate it. Blocking file I/O: call it from the blocking pool,
// once per process.
#pragma once

#include <string>

#include "config/config.hpp"
#include "util/error.hpp"

namespace zelph {

// The whole file as UTF-8 text. Fails with "reading {path}" (the path as
// given) caused by the operating system's reason ("No such file or directory
// (os error 2)") or "stream did not contain valid UTF-8".
Result<std::string> read_config_text(const std::string& path);

// Reads, parses and validates the file: the errors of read_config_text,
// "parsing config yaml" caused by the YAML reader's message, or
// validate_config's error unchanged (one message, no causes).
Result<Config> load_config(const std::string& path);

}  // namespace zelph
