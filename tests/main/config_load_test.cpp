// Start-up configuration loading through the real binary: every command reads
// and parses the file first and reports a failure with status 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"

namespace zelph {
namespace {

using test::run_zelphgw;

TEST(ConfigLoadBinary, MissingDefaultFile) {
  test::ProcessOptions opts;
  opts.cwd = test::make_temp_dir();
  auto r = run_zelphgw({"check"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: reading zelphgw.yaml\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(ConfigLoadBinary, ParseFailureAndSuccess) {
  std::string dir = test::make_temp_dir();
  test::write_file(dir + "/empty.yaml", "");
  test::write_file(dir + "/two.yaml", "providers:\nmodels:\n---\n");
  test::write_file(dir + "/ok.yaml",
                   "providers: {p: {kind: openai}}\n"
                   "models: [{name: m, provider: p, model: x, tier: fast, context_window: 1}]\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", dir + "/empty.yaml", "route", "q"}, "Error: parsing config yaml\n\nCaused by:\n    missing field `providers`\n"},
      {{"serve", "--config", dir + "/two.yaml"},
       "Error: parsing config yaml\n\nCaused by:\n    deserializing from YAML containing more than one document is not "
       "supported\n"},
  };
  for (const auto& c : cases) {
    auto r = run_zelphgw(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  auto ok = run_zelphgw({"--config", dir + "/ok.yaml", "route", "q"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
}

// The configuration is a regular file under a cap: a device that never ends
// or a file too large to be a configuration is refused before anything is
// read into memory, for every command.
TEST(ConfigLoadBinary, OnlyARegularFileUnderTheCapIsRead) {
  const std::string dir = test::make_temp_dir();
  const std::string big = dir + "/big.yaml";
  test::write_file(big, "");
  std::filesystem::resize_file(big, 16 * 1024 * 1024 + 1);  // sparse: no disk used
  const std::string link = dir + "/zero.yaml";
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {"/dev/zero", "not a regular file"},
      {link, "not a regular file"},
      {big, "file is larger than 16777216 bytes"},
      {dir, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command : {std::vector<std::string>{"check"}, {"route", "q"}}) {
      std::vector<std::string> args = {"-c", c.path};
      args.insert(args.end(), command.begin(), command.end());
      auto r = run_zelphgw(args);
      EXPECT_EQ(r.status, 1) << c.path;
      EXPECT_EQ(r.err, "Error: reading " + c.path + "\n\nCaused by:\n    " + c.cause + "\n") << c.path;
    }
  }
}

}  // namespace
}  // namespace zelph
