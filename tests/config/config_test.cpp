// The top-level configuration record: required sections, the reading rules
// at the top level, and start-up loading of the file.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "config/load.hpp"
#include "support/process.hpp"

namespace zelph {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse_config(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(ParseConfig, TopLevelRules) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"", "missing field `providers`"},
      {"# only a comment\n", "missing field `providers` at line 2 column 1"},
      {"---\n", "missing field `providers` at line 2 column 1"},
      {"~", "invalid type: unit value, expected struct Config"},
      {"null\n", "invalid type: unit value, expected struct Config"},
      {"- a\n", "invalid type: sequence, expected struct Config"},
      {"models: []\n", "missing field `providers`"},
      {"providers: {}\n", "missing field `models`"},
      {"Providers: {}\nmodels: []\n", "missing field `providers`"},
      {"providers:\nmodels:\n", "<ok>"},
      {"---\nproviders:\nmodels:\n", "<ok>"},
      {"providers:\nmodels:\nextra: {a: [1, {b: *x}]}\n", "unknown anchor at line 3 column 20"},
      {"providers:\nmodels:\nextra: {a: [1, {b: c}]}\n<<: {heal: ~}\n", "<ok>"},
      {"providers:\nmodels:\nheal:\nheal:\n", "duplicate field `heal`"},
      {"providers:\nmodels:\nheal: ~\n", "heal: invalid type: unit value, expected struct HealConfig at line 3 column 7"},
      {"providers:\nmodels: ~\n", "models: invalid type: unit value, expected a sequence at line 2 column 9"},
      {"providers:\n  openai: ~\nmodels:\n",
       "providers.openai: invalid type: unit value, expected struct ProviderConfig at line 2 column 11"},
      {"providers:\nmodels:\n  - [x]\n",
       "models[0]: invalid type: sequence, expected struct ModelConfig at line 3 column 5"},
      {"providers:\nmodels:\ncache: ~\n", "cache: invalid type: unit value, expected struct CacheConfig at line 3 column 8"},
      {"providers:\nmodels:\nstore: ~\nplanner: null\ndecisions:\nrouting:\nprompts:\nserver:\n", "<ok>"},
      {"providers:\nmodels:\nserver: ''\n", "server: invalid type: string \"\", expected struct ServerConfig at line 3 column 9"},
      {"providers:\nmodels:\n---\n", "deserializing from YAML containing more than one document is not supported"},
      {"providers:\nmodels:\n---\nproviders:\nmodels:\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"providers: {\n", "did not find expected node content at line 2 column 1, while parsing a flow node"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ParseConfig, SectionsPresence) {
  auto none = parse_config("providers:\nmodels:\n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->store || none->planner || none->decisions);
  auto some = parse_config(
      "providers: {a: {kind: openai}, a: {kind: azure}}\n"
      "models: [{name: m, provider: a, model: x, tier: fast, context_window: 1}, "
      "{name: n, provider: a, model: y, tier: fast, context_window: 1}]\n"
      "store: {path: s}\nplanner: {model: m, executor: {url: u}}\ndecisions: {}\n");
  ASSERT_TRUE(some.ok()) << some.error().message();
  EXPECT_EQ(some->providers.size(), 1u);
  EXPECT_EQ(some->models.size(), 2u);
  EXPECT_TRUE(some->store && some->planner && some->decisions);
}

TEST(LoadConfig, ReadAndParseFailures) {
  std::string dir = test::make_temp_dir();
  auto missing = load_config(dir + "/absent.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error("reading " + dir + "/absent.yaml", {"No such file or directory (os error 2)"}));

  auto directory = load_config(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), Error("reading " + dir, {"Is a directory (os error 21)"}));

  test::write_file(dir + "/latin1.yaml", "providers: {}\nmodels: []\n# caf\xe9\n");
  auto latin1 = load_config(dir + "/latin1.yaml");
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error(), Error("reading " + dir + "/latin1.yaml", {"stream did not contain valid UTF-8"}));

  test::write_file(dir + "/bad.yaml", "providers: {}\nmodels: []\nheal: ~\n");
  auto bad = load_config(dir + "/bad.yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error("parsing config yaml",
                               {"heal: invalid type: unit value, expected struct HealConfig at line 3 column 7"}));

  test::write_file(dir + "/good.yaml",
                   "providers: {p: {kind: openai}}\n"
                   "models: [{name: m, provider: p, model: x, tier: fast, context_window: 1}]\n");
  EXPECT_TRUE(load_config(dir + "/good.yaml").ok());
}

}  // namespace
}  // namespace zelph
