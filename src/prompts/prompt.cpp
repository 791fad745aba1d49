#include "prompts/prompt.hpp"

namespace zelph {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view drop_leading_marks(std::string_view s) {
  while (s.starts_with(kByteOrderMark)) s.remove_prefix(kByteOrderMark.size());
  return s;
}

std::string_view drop_leading_line_breaks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

}  // namespace

Result<FrontMatter> parse_front_matter(std::string_view text) { return yaml::from_yaml<FrontMatter>(text); }

FrontMatterSplit split_front_matter(std::string_view text) {
  text = drop_leading_marks(text);
  if (!text.starts_with("---")) return {std::nullopt, text};
  std::string_view rest = drop_leading_line_breaks(text.substr(3));
  // An empty block ("---" directly under "---") leaves no line feed before
  // the second fence, so it is not a block at all.
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return {std::nullopt, text};
  // Marks that open the body after the fence's line go as well, so that no
  // body starts with one.
  return {rest.substr(0, close), drop_leading_marks(drop_leading_line_breaks(rest.substr(close + 4)))};
}

std::string agent_definition_text(std::string_view name, std::string_view file_text) {
  std::string out;
  out.reserve(name.size() + file_text.size() + 48);
  out += "<agent_definition name=\"";
  out += name;
  out += "\">\n";
  out += file_text;
  out += "\n</agent_definition>";
  return out;
}

}  // namespace zelph
