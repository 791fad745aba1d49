// Start-up validation through the real binary: a configuration that fails a
// check ends every command with status 1 and the bare message; a valid one
// gets past loading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace zelph {
namespace {

using test::run_zelphgw;

// Ends in a line feed, so a case can append one more top-level section and that section alone is
// what fails.
const std::string kValid =
    "providers: {p: {kind: openai}}\n"
    "models: [{name: m, provider: p, model: x, tier: fast, context_window: 1}]\n";

// The configuration option stands before the subcommand in two entries and after it in `route`.
// Neither test creates cases.jsonl, so a bad configuration must be reported before `eval`
// complains of that file.
std::vector<std::vector<std::string>> commands_with(const std::string& config, const std::string& dir) {
  return {
      {"-c", config, "check"},
      {"route", "-c", config, "what is the time"},
      {"--config", config, "eval", dir + "/cases.jsonl"},
  };
}

TEST(ConfigValidateBinary, FailingCheckEndsEveryCommand) {
  std::string dir = test::make_temp_dir();
  struct Case {
    std::string yaml;
    std::string message;
  };
  // The planner's model is checked even with `enabled: false`, and the lookahead `(?=` is refused
  // as the pattern is compiled, before any question is matched.
  const Case cases[] = {
      {"providers: {}\nmodels: []\n", "config has no models"},
      {kValid + "planner: {enabled: false, model: big, executor: {url: u}}\n",
       "planner.model 'big' is not a configured model"},
      {kValid + "routing: {rules: [{name: r, pattern: 'a(?=b)', tier: fast}]}\n",
       "rule r pattern: invalid perl operator: (?="},
      {kValid + "decisions: {min_known_words: 1.5}\n",
       "decisions.min_known_words must be a share from 0 to 1, not 1.5"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, bad0.yaml to bad3.yaml, shared by the three commands.
    std::string config = dir + "/bad" + std::to_string(n++) + ".yaml";
    test::write_file(config, c.yaml);
    for (const auto& args : commands_with(config, dir)) {
      test::ProcessOptions opts;
      opts.cwd = dir;
      auto r = run_zelphgw(args, opts);
      EXPECT_EQ(r.status, 1) << args[2] << ": " << c.message;
      // One message, no "Caused by:" section.
      EXPECT_EQ(r.err, "Error: " + c.message + "\n") << args[2];
    }
  }
}

TEST(ConfigValidateBinary, ValidConfigGetsPastLoading) {
  std::string dir = test::make_temp_dir();
  std::string config = dir + "/ok.yaml";
  test::write_file(config, kValid);
  for (const auto& args : commands_with(config, dir)) {
    test::ProcessOptions opts;
    opts.cwd = dir;
    auto r = run_zelphgw(args, opts);
    // Success can't be asked of all three, as `eval` is given a file that does not exist; only
    // status 2 and the loading messages are ruled out.
    EXPECT_NE(r.status, 2) << args[2];
    EXPECT_EQ(r.err.find("parsing config yaml"), std::string::npos) << r.err;
    // Part of the planner message, "is not a configured model".
    EXPECT_EQ(r.err.find("configured model"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("config has no models"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zelph
