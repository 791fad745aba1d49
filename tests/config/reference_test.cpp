// docs/configuration.md against the configuration reader: every key the reader
// accepts has an entry (a heading that is the key's path in backticks) with its
// type, default and an example, and no entry names a key the reader does not
// accept. A key added to a record without a word in the reference fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/process.hpp"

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

// The reference's complete example, copied into an empty folder with the
// variables it names set, passes `zelphgw check`: a new user who starts
// from it meets no error. The folders of its files are serve's to make, so
// `check` says so and makes none.
TEST(ConfigurationReference, TheCompleteExamplePassesCheckInAnEmptyFolder) {
  std::ifstream file(reference_path());
  ASSERT_TRUE(file) << "cannot read " << reference_path();
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = text.str();
  const size_t section = doc.find("### A complete example");
  ASSERT_NE(section, std::string::npos);
  const size_t open = doc.find("```yaml\n", section);
  ASSERT_NE(open, std::string::npos);
  const size_t start = open + std::string("```yaml\n").size();
  const size_t close = doc.find("```", start);
  ASSERT_NE(close, std::string::npos);
  const std::string example = doc.substr(start, close - start);

  const std::string dir = test::make_temp_dir();
  test::write_file(dir + "/zelphgw.yaml", example);
  test::ProcessOptions options;
  options.cwd = dir;
  options.env["ZELPHGW_LOG"] = std::string("info");
  options.env["NO_COLOR"] = std::string("1");
  for (const char* key : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ZELPHGW_KEYS", "ZELPHGW_ADMIN_KEYS"}) {
    options.env[key] = std::string("sk-example");
  }
  const test::ProcessResult r = test::run_zelphgw({"-c", "zelphgw.yaml", "check"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("config ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("serve makes it"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WARN"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir + "/var"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelph
