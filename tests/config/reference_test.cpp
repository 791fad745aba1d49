// docs/configuration.md against the configuration reader: every key the reader
// accepts has an entry (a heading that is the key's path in backticks) with its
// type, default and an example, and no entry names a key the reader does not
// accept. A key added to a record without a word in the reference fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace zelph {
namespace {

std::string reference_path() { return std::string(ZELPHGW_SOURCE_DIR) + "/docs/configuration.md"; }

// Entry path -> the text under its heading, up to the next heading.
std::map<std::string, std::string> documented_entries(const std::string& text) {
  static const std::regex heading(R"(^#+ `([^`]+)`\s*$)");
  std::map<std::string, std::string> entries;
  std::istringstream in(text);
  std::string line;
  std::string* body = nullptr;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      body = &entries[m[1].str()];
      continue;
    }
    if (!line.empty() && line[0] == '#') {
      body = nullptr;
      continue;
    }
    if (body) *body += line + "\n";
  }
  return entries;
}

std::vector<std::string> reader_keys() {
  std::vector<std::string> keys;
  yaml::list_keys<Config>("", keys);
  return keys;
}

TEST(ConfigurationReference, ReaderListsNestedKeys) {
  // The walk itself: sections, lists, maps and records behind optional values.
  std::vector<std::string> keys = reader_keys();
  std::set<std::string> set(keys.begin(), keys.end());
  EXPECT_EQ(set.size(), keys.size()) << "a key path is listed twice";
  for (const char* k : {"providers", "providers.<name>.kind", "models[].cost.input", "store.path",
                        "routing.learned_routes.min_observations", "routing.rules[].respond_with_tool.after_result.template",
                        "planner.operations[].params.<name>.default", "server.per_user.anonymous", "prompts.default"}) {
    EXPECT_TRUE(set.count(k)) << k;
  }
}

TEST(ConfigurationReference, EveryReaderKeyHasAnEntryAndNoEntryIsStale) {
  std::ifstream file(reference_path());
  ASSERT_TRUE(file) << "cannot read " << reference_path();
  std::stringstream text;
  text << file.rdbuf();
  const std::map<std::string, std::string> entries = documented_entries(text.str());

  const std::vector<std::string> keys = reader_keys();
  const std::set<std::string> accepted(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    auto it = entries.find(key);
    if (it == entries.end()) {
      ADD_FAILURE() << "docs/configuration.md has no entry \"`" << key << "`\"";
      continue;
    }
    for (const char* part : {"Type:", "Default:", "Example:"}) {
      EXPECT_NE(it->second.find(part), std::string::npos) << "entry `" << key << "` gives no " << part;
    }
  }
  for (const auto& [key, body] : entries) {
    EXPECT_TRUE(accepted.count(key)) << "docs/configuration.md documents `" << key
                                     << "`, which the reader does not accept";
  }
}

}  // namespace
}  // namespace zelph
