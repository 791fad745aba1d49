#include "commands/check_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "support/process.hpp"

namespace zelph {
namespace {

constexpr const char* kModelLines =
    "  model exactly14chars tier=balanced  provider=p          ctx=128000   tags=[]\n"
    "  model a-much-longer-model-name tier=reasoning provider=openai-main ctx=8000     "
    "tags=[\"x\\\"y\", \"b\\\\s\", \"l\\nf\", \"\xC3\xA9\"]\n"
    "  model \xC3\xA9t\xC3\xA9            tier=fast      provider=p          ctx=1        tags=[\"t\"]\n";

constexpr const char* kModelsYaml =
    "models:\n"
    "  - {name: exactly14chars, provider: p, model: m, tier: balanced, context_window: 128000}\n"
    "  - name: a-much-longer-model-name\n"
    "    provider: openai-main\n    model: m\n    tier: reasoning\n    context_window: 8000\n"
    "    tags: ['x\"y', 'b\\s', \"l\\nf\", \"\xC3\xA9\"]\n"
    "  - {name: \"\xC3\xA9t\xC3\xA9\", provider: p, model: m, tier: fast, context_window: 1, tags: [t]}\n";

TEST(CheckReport, PaddedModelLinesAndSortedPrompts) {
  auto config = parse_config(std::string("providers:\n  p: {kind: openai}\n  openai-main: {kind: openai}\n") +
                             kModelsYaml);
  ASSERT_TRUE(config.ok()) << config.error().chain_text();
  PromptSet prompts;
  for (const char* name : {"b", "a", "A", "ab"}) prompts.prompts[name] = Prompt{};
  boost::asio::io_context ioc;
  auto router = Router::create(std::move(config).value(), prompts, {}, ioc.get_executor());
  ASSERT_TRUE(router.ok());
  EXPECT_EQ(check_report(**router),
            std::string("config ok\n") + kModelLines + "  prompts: [\"A\", \"a\", \"ab\", \"b\"]\n");

  auto no_prompts = Router::offline(parse_config("providers: {}\nmodels: []\n").value(), ioc.get_executor());
  ASSERT_TRUE(no_prompts.ok());
  EXPECT_EQ(check_report(**no_prompts), "config ok\n  prompts: []\n");
}

class CheckBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write_config(const std::string& text) {
    std::string p = dir_ + "/zelphgw.yaml";
    test::write_file(p, text);
    return p;
  }
  std::string dir_;
};

// Needs the real OpenAI-style client: assembly builds every provider.
TEST_F(CheckBinaryTest, PrintsModelsAndPrompts) {
  std::filesystem::create_directories(dir_ + "/prompts");
  test::write_file(dir_ + "/prompts/b.md", "be brief");
  test::write_file(dir_ + "/prompts/a.yaml", "role: helper\n");
  test::write_file(dir_ + "/prompts/A.txt", "shout");
  std::string cfg = write_config(std::string("providers:\n  p: {kind: openai}\n  openai-main: {kind: openai}\n") +
                                 kModelsYaml + "prompts: {dir: '" + dir_ + "/prompts'}\n");
  auto r = test::run_zelphgw({"--config", cfg, "check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("config ok\n") + kModelLines + "  prompts: [\"A\", \"a\", \"b\"]\n");
  EXPECT_EQ(r.err, "");
}

// Needs the real OpenAI-style client: the default is checked after the providers are built.
TEST_F(CheckBinaryTest, DefaultPromptMustBeLoaded) {
  std::filesystem::create_directories(dir_ + "/prompts");
  test::write_file(dir_ + "/prompts/Brief.md", "be brief");
  std::string models = "models:\n  - {name: m, provider: p, model: m, tier: fast, context_window: 10}\n";
  for (const std::string& prompts : {std::string("prompts: {default: brief, dir: '") + dir_ + "/prompts'}\n",
                                     std::string("prompts: {default: brief}\n")}) {
    std::string cfg = write_config("providers:\n  p: {kind: openai}\n" + models + prompts);
    auto r = test::run_zelphgw({"--config", cfg, "check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("config ok"), std::string::npos);
    EXPECT_NE(r.err.find("Error: prompts.default 'brief' not found in prompts dir"), std::string::npos) << r.err;
  }
}

TEST_F(CheckBinaryTest, AzureWithoutBaseUrlFailsCheckButNotOfflineCommands) {
  std::string cfg = write_config(
      "providers:\n  az: {kind: azure}\n"
      "models:\n  - {name: m, provider: az, model: m, tier: fast, context_window: 10}\n");
  auto r = test::run_zelphgw({"--config", cfg, "check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("config ok"), std::string::npos);
  EXPECT_EQ(r.err, "Error: azure provider needs base_url (the resource endpoint)\n");

  // `route` builds the Router without providers, so the azure entry is never built.
  auto route = test::run_zelphgw({"--config", cfg, "route", "hello"});
  EXPECT_EQ(route.status, 0) << route.err;
  EXPECT_EQ(route.err, "");
}

// A key variable that holds no key leaves a valid configuration that refuses
// what it would open, or a provider that refuses every call: `check` says so
// as `serve` does, and still passes.
TEST_F(CheckBinaryTest, SaysWhichKeyVariablesHoldNoKey) {
  std::string cfg = write_config(
      "providers:\n  p: {kind: openai, api_key_env: ZELPHGW_CHECK_TEST_PROVIDER_KEY}\n"
      "models:\n  - {name: m, provider: p, model: m, tier: fast, context_window: 10}\n"
      "server: {api_keys_env: ZELPHGW_CHECK_TEST_KEYS, admin_keys_env: ZELPHGW_CHECK_TEST_ADMIN_KEYS}\n");
  test::ProcessOptions options;
  options.env = {{"ZELPHGW_LOG", "warn"},
                 {"NO_COLOR", "1"},
                 {"ZELPHGW_CHECK_TEST_KEYS", "client-1"},
                 {"ZELPHGW_CHECK_TEST_ADMIN_KEYS", std::nullopt},
                 {"ZELPHGW_CHECK_TEST_PROVIDER_KEY", std::nullopt}};
  auto r = test::run_zelphgw({"--config", cfg, "check"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("server.admin_keys_env names an unset variable: every admin endpoint is refused, loopback "
                       "clients included"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ZELPHGW_CHECK_TEST_ADMIN_KEYS"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("server.api_keys_env"), std::string::npos) << r.out;
  // Every call to the provider's models would go out without a key.
  EXPECT_NE(r.out.find("providers.p.api_key_env names an unset variable: calls to its models go out without a key"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ZELPHGW_CHECK_TEST_PROVIDER_KEY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("config ok\n"), std::string::npos) << r.out;
}

// A misspelt key leaves its default in force without failing: `check` names
// each one by its path and still passes. A provider's own name is not one.
TEST_F(CheckBinaryTest, NamesUnknownKeysAndStillPasses) {
  std::string cfg = write_config(
      "providers:\n  Base_Ulr: {kind: openai, base_ulr: 'http://127.0.0.1:1'}\n"
      "models:\n  - {name: m, provider: Base_Ulr, model: m, tier: fast, context_window: 10}\n"
      "sever: {api_keys_env: ZELPHGW_CHECK_TEST_KEYS}\n");
  test::ProcessOptions options;
  options.env = {{"ZELPHGW_LOG", "warn"}, {"NO_COLOR", "1"}};
  auto r = test::run_zelphgw({"--config", cfg, "check"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("unknown configuration key `providers.Base_Ulr.base_ulr` ignored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unknown configuration key `sever` ignored"), std::string::npos) << r.out;
  size_t said = 0;
  for (size_t at = r.out.find("unknown configuration key"); at != std::string::npos;
       at = r.out.find("unknown configuration key", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 2u) << r.out;
  EXPECT_NE(r.out.find("config ok\n"), std::string::npos) << r.out;
}

// A key holding a line feed, an escape code or 100 KB is named on its own
// log line, escaped and quoted briefly: it forges no line of the log.
TEST_F(CheckBinaryTest, AnUnknownKeyStartsNoLogLineOfItsOwn) {
  std::string cfg = write_config(
      "providers:\n  p: {kind: openai, base_url: 'http://127.0.0.1:1'}\n"
      "models:\n  - {name: m, provider: p, model: m, tier: fast, context_window: 10}\n"
      "server:\n  \"x\\n1970-01-01T00:00:00.000Z ERROR zelphgw: FAKE-INJECTED \\e[2J\": 1\n  ? " +
      std::string(100000, 'k') + "\n  : 2\n");
  test::ProcessOptions options;
  options.env = {{"ZELPHGW_LOG", "warn"}, {"NO_COLOR", "1"}};
  auto r = test::run_zelphgw({"--config", cfg, "check"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\nFAKE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n1970"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unknown configuration key \"server.x\\n1970-01-01T00:00:00.000Z ERROR zelphgw: FAKE-INJECTED "
                       "\\u{1b}[2J\" ignored key="),
            std::string::npos)
      << r.out;
  // The configuration reader keeps a long key's head; the message quotes
  // less of it still.
  EXPECT_NE(r.out.find("unknown configuration key \"server." + std::string(93, 'k') + "\xE2\x80\xA6\" ("),
            std::string::npos)
      << r.out.substr(0, 2000);
  // Each key's line holds the key once, bounded, in its field.
  EXPECT_LT(r.out.size(), 40000u);
}

}  // namespace
}  // namespace zelph
