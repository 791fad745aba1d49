/*
 * Builds the planner's catalog in two passes: operations are gathered from the configuration and
 * the optional file, then each one's parameters get their listed values and compiled pattern. The
 * second pass runs over the joined list, so both sources are treated alike. The first failure
 * leaves the function and the half-built catalog is dropped.
 */
#include "planner/catalog_load.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>


#include "util/gateway_files.hpp"
#include "util/os_error.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// The size test comes first because the subtraction would wrap around on a shorter path. Case
// counts: "ops.JSON" is read as YAML.
bool is_json_path(const std::string& path) {
  constexpr std::string_view kExt = ".json";
  return path.size() >= kExt.size() && std::string_view(path).substr(path.size() - kExt.size()) == kExt;
}

}  // namespace

// The pointer belongs to the catalog and must not be used after it is gone.
const re2::RE2* PlanCatalog::pattern(const std::string& operation, const std::string& param) const {
  auto it = patterns.find({operation, param});
  return it == patterns.end() ? nullptr : it->second.get();
}

std::vector<std::string> split_list_text(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    // Tested after trimming, so an indented "# note" is skipped too, while "a # b" stays whole as
    // one entry.
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

Result<std::vector<std::string>> read_list_file(const std::string& path, size_t max_bytes) {
  ZELPH_TRY_ASSIGN(std::string text, read_input_file(path, max_bytes, true));
  return split_list_text(text);
}

Result<PlanCatalog> load_plan_catalog(const PlannerConfig& planner, size_t max_file_bytes) {
  PlanCatalog cat;
  cat.config = planner;
  cat.operations = planner.operations;
  if (planner.catalog) {
    // The operator fixes a file: the error names which one.
    const std::string& path = *planner.catalog;
    ZELPH_TRY_ASSIGN(std::string text, read_input_file(path, max_file_bytes, true));
    Result<catalog::File> file = is_json_path(path) ? catalog::parse_json(text) : catalog::parse_yaml(text);
    if (!file.ok()) return std::move(file).error().context(fmt::format("parsing {}", utf8_lossy(path)));
    for (auto& op : file->operations) cat.operations.push_back(std::move(op));
  }
  for (auto& op : cat.operations) {
    for (auto& [name, param] : op.params) {
      if (param.values_file) {
        ZELPH_TRY_ASSIGN(std::vector<std::string> extra, read_list_file(*param.values_file, max_file_bytes));
        // File values go behind the inline ones, and duplicates are kept.
        for (auto& v : extra) param.values.push_back(std::move(v));
      }
      if (param.pattern) {
        // The group makes the anchors hold for the whole pattern: "a|b" becomes "^(?:a|b)$", where
        // a bare "^a|b$" would accept any value starting with "a".
        ZELPH_TRY_ASSIGN(std::shared_ptr<const re2::RE2> re, compile_pattern(*param.pattern, "^(?:", ")$"));
        cat.patterns.insert_or_assign(std::make_pair(op.name, name), std::move(re));
      }
    }
  }
  return cat;
}

}  // namespace zelph
