#include "prompts/load_prompts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "util/gateway_files.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

enum class Family { Yaml, Text };

// The family of a file name by its extension: the part after the last ".",
// unless that dot starts the name; exact, case counts.
std::optional<Family> family_of(std::string_view file_name, std::string_view& stem) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = file_name.substr(dot + 1);
  std::optional<Family> family;
  if (ext == "yaml" || ext == "yml") family = Family::Yaml;
  if (ext == "txt" || ext == "md") family = Family::Text;
  if (family) stem = file_name.substr(0, dot);
  return family;
}

Result<Prompt> build_prompt(Family family, const std::string& name, std::string text, const std::string& shown_path) {
  Prompt prompt;
  if (family == Family::Yaml) {
    ZELPH_TRY_ASSIGN(FrontMatter fm, parse_front_matter(text).context(fmt::format("parsing {}", shown_path)));
    prompt.meta = std::move(fm.zelphgw);
    prompt.text = agent_definition_text(name, text);
    return prompt;
  }
  FrontMatterSplit split = split_front_matter(text);
  if (split.front) {
    ZELPH_TRY_ASSIGN(FrontMatter fm, parse_front_matter(*split.front)
                                         .context("parsing prompt front matter")
                                         .context(fmt::format("parsing {}", shown_path)));
    prompt.meta = std::move(fm.zelphgw);
  }
  prompt.text = std::string(split.body);
  return prompt;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::map<std::string, Prompt>> load_prompts(const std::string& dir, size_t max_file_bytes) {
  // opendir("") fails with ENOENT, which is exactly how an empty directory
  // name must fail.
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return Error(os_error_text(errno)).context(fmt::format("reading prompts dir {}", utf8_lossy(dir)));

  std::map<std::string, Prompt> prompts;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return Error(os_error_text(errno));
      break;
    }
    std::string_view file_name = entry->d_name;
    if (file_name == "." || file_name == "..") continue;

    std::string path = dir;
    if (!path.ends_with('/')) path += '/';
    path += file_name;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

    std::string_view stem;
    std::optional<Family> family = family_of(file_name, stem);
    // An extension that is not valid UTF-8 matches none of the four names,
    // so only the stem needs the check.
    if (!family) continue;
    std::string name = is_valid_utf8(stem) ? std::string(stem) : std::string();

    // What the gateway serves stands where nobody but root, this uid and
    // the folder's owner may change it, and is read through the folder
    // judged; bounded and regular-only again at the read: the entry may
    // have been replaced by a pipe or a device since the stat above.
    ZELPH_TRY_ASSIGN(std::string text, read_input_file(path, max_file_bytes, true));
    ZELPH_TRY_ASSIGN(Prompt prompt, build_prompt(*family, name, std::move(text), utf8_lossy(path)));
    prompts.insert_or_assign(std::move(name), std::move(prompt));
  }
  return prompts;
}

}  // namespace zelph
