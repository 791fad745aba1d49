/*
 * Loads the configuration in three steps, read, parse and validate; the first failure returns at
 * once and leaves the later steps unrun.
 */
#include "config/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/validate.hpp"
#include "util/json_debug.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

Result<std::string> read_config_text(const std::string& path) {
  const std::string context = "reading " + shown_value(path);
  return read_text_file(path, kMaxConfigFileBytes, nullptr, FileKinds::Any).context(context);
}

Result<Config> load_config(const std::string& path, yaml::UnknownKeys* unknown) {
  ZELPH_TRY_ASSIGN(std::string text, read_config_text(path));
  // `unknown` is filled during this step, so it can hold paths even when validation then fails.
  ZELPH_TRY_ASSIGN(Config config, parse_config(text, unknown).context("parsing config yaml"));
  // Validation's message is the whole report: no context above it.
  ZELPH_TRY(validate_config(config));
  return config;
}

}  // namespace zelph
