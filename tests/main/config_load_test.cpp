// Start-up configuration loading through the real binary: every command reads
// and parses the file first and reports a failure with status 1.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelph
