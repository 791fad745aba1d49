// Loading the planner's operation catalog once at start: the inline
// operations plus those of the catalog file, `values_file` lists merged and
// parameter patterns compiled as whole-value matchers. Blocking file I/O;
// called while the Router is built. The result is read-only and may be
// shared by any number of threads (RE2 matching needs no lock).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/catalog.hpp"
#include "config/planner.hpp"
#include "util/error.hpp"

namespace re2 {
class RE2;
}

namespace zelph {

// The loaded catalog; present in the Router exactly when the planner lane is on.
struct PlanCatalog {
  PlannerConfig config;                  // the `planner` section as configured
  std::vector<PlanOperation> operations;  // inline first, then the file's; values files merged
  // (operation name, parameter name) -> "^(?:" + pattern + ")$" compiled.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const re2::RE2>> patterns;

  // The compiled pattern of a parameter, or null when it has none.
  const re2::RE2* pattern(const std::string& operation, const std::string& param) const;
};

// The largest catalog file, and values or list file, that is read at all.
inline constexpr size_t kMaxCatalogFileBytes = 64 * 1024 * 1024;

// Builds the catalog from `planner` (reads `operations` and `catalog`).
// A catalog path whose last five bytes are exactly ".json" is read as JSON,
// any other as YAML. The catalog file and every values file must be regular
// files of at most `max_file_bytes` that nobody but root, this uid and the
// owner of their folder may change (read_input_file). Fails with the first error met: "reading
// {path}" of the file caused by the examination's refusal or the system's read error ("No such file or
// directory (os error 2)"), "not a regular file", "file is larger than {}
// bytes" or "stream did not contain valid UTF-8"; "parsing {path}" caused by
// the reader's parse error; or the regular-expression engine's error as its
// own message. Nothing partial is returned.
Result<PlanCatalog> load_plan_catalog(const PlannerConfig& planner, size_t max_file_bytes = kMaxCatalogFileBytes);

// The entries of a list file: UTF-8 text cut at "\n" (a "\r" before it
// belongs to the line break), each line trimmed of Unicode white space, empty
// lines and lines starting with "#" skipped, in file order. Fails as
// read_input_file (a folder on the way or the file itself that another
// user may change; a regular file of at most `max_bytes`).
Result<std::vector<std::string>> read_list_file(const std::string& path, size_t max_bytes = kMaxCatalogFileBytes);

// The entries of a list file's text, by the same rules.
std::vector<std::string> split_list_text(std::string_view text);

}  // namespace zelph
