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

// The configuration may be any kind of file under a cap: a pipe is read to
// its end, a device that never ends or a file too large to be a
// configuration is refused at the cap, for every command.
TEST(ConfigLoadBinary, AnyFileUnderTheCapIsRead) {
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
      {"/dev/zero", "file is larger than 16777216 bytes"},
      {link, "file is larger than 16777216 bytes"},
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

// A configuration made on the fly reaches the gateway through a pipe: the
// shell's <(...) and /dev/stdin.
TEST(ConfigLoadBinary, ThroughAPipe) {
  const std::string yaml =
      "providers: {p: {kind: openai}}\n"
      "models: [{name: m, provider: p, model: x, tier: fast, context_window: 1}]\n";
  test::ProcessOptions stdin_opts;
  stdin_opts.stdin_text = yaml;
  auto from_stdin = run_zelphgw({"-c", "/dev/stdin", "route", "q"}, stdin_opts);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.err, "");
  EXPECT_NE(from_stdin.out.find("m"), std::string::npos) << from_stdin.out;

  const std::string dir = test::make_temp_dir();
  test::write_file(dir + "/zelphgw.yaml", yaml);
  auto substituted = test::run_process(
      "/bin/bash", {"-c", "exec \"$0\" -c <(cat zelphgw.yaml) route q", ZELPHGW_BIN},
      [&] {
        test::ProcessOptions o;
        o.cwd = dir;
        o.env["ZELPHGW_LOG"] = std::string("error");
        return o;
      }());
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  EXPECT_EQ(substituted.err, "");
  EXPECT_EQ(substituted.out, from_stdin.out);

  // A pipe that brings more than the cap is cut there, not read to its end.
  auto flood = test::run_process("/bin/bash", {"-c", "exec \"$0\" -c <(yes) check", ZELPHGW_BIN},
                                 [] {
                                   test::ProcessOptions o;
                                   o.env["ZELPHGW_LOG"] = std::string("error");
                                   return o;
                                 }());
  EXPECT_EQ(flood.status, 1);
  EXPECT_NE(flood.err.find("Caused by:\n    file is larger than 16777216 bytes\n"), std::string::npos) << flood.err;
}

}  // namespace
}  // namespace zelph
