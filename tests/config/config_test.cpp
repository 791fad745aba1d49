// The top-level configuration record: required sections, the reading rules
// at the top level, and start-up loading of the file.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "config/load.hpp"
#include "support/process.hpp"

namespace zelph {
namespace {

// Gives "<ok>" on success, so accepted and rejected inputs can share one table. On failure only
// message() is compared, without any causes below it.
std::string parse_error(std::string_view text) {
  auto r = parse_config(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(ParseConfig, TopLevelRules) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // A key with nothing after it and a key set to `~` are different inputs here: `providers:` reads
  // as an empty section, while `heal: ~` is a type error. The sections store and planner do accept
  // an explicit null. Values under undeclared keys must still be sound YAML: the alias `*x` inside
  // `extra` fails at column 20, where its asterisk stands, although nothing reads that key.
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
  // The smallest text that parses: both required sections are there but empty. Optional sections
  // left out must stay unset rather than become default records.
  auto none = parse_config("providers:\nmodels:\n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->store || none->planner || none->decisions);
  // Provider `a` is given twice on purpose. Providers are keyed by name, so the two collapse into
  // one entry, whereas models form a list and both are kept. An empty mapping such as `decisions:
  // {}` still counts as a section that is present.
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

// A key no record declares is skipped as before, and noted by its path; the
// names a map holds are the user's own and never noted, while a misspelt key
// inside one of their entries is.
TEST(ParseConfig, UnknownKeysAreNotedByTheirPath) {
  const std::string model = "  - {name: m, provider: p, model: x, tier: fast, context_window: 1}\n";
  // Ends inside the models list, so a row can append either another `  - {...}` item, which
  // becomes models[1], or a new top-level section.
  const std::string base = "providers:\n  p: {kind: openai}\nmodels:\n" + model;
  struct Case {
    std::string yaml;
    std::vector<std::string> paths;
  };
  // Paths are expected in the order the keys occur in the text, with list items by zero-based
  // index. What lies under an unknown key is not listed as well: `x: &a {foo: 1}` yields `x`
  // alone, and `foo` turns up only as `heal.foo`, where the alias is read as a HealConfig.
  const Case cases[] = {
      {base, {}},
      {base + "sever: {api_keys_env: KEYS}\n", {"sever"}},
      // A provider's name, even one with dots and capitals, is a name; its field is not.
      {"providers:\n  My.Provider: {kind: openai, base_ulr: 'http://x', Kind: azure}\nmodels:\n" + model,
       {"providers.My.Provider.base_ulr", "providers.My.Provider.Kind"}},
      {base + "  - {name: n, provider: p, model: x, tier: fast, tierr: reasoning, context_window: 1, "
              "cost: {input: 1, output: 2, cached: 3}}\n",
       {"models[1].tierr", "models[1].cost.cached"}},
      {base + "routing:\n  learned_routes: {enabled: true, persist_pth: r.json}\n  hedge: {after_ms: 5, x: 1}\n",
       {"routing.learned_routes.persist_pth", "routing.hedge.x"}},
      // A tool's arguments and a parameter's aliases are data; the records around them are not.
      {base + "routing:\n  rules:\n    - name: weather\n      patern: w\n      any: [w]\n"
              "      respond_with_tool: {name: t, arguments: {citty: '{{city}}', nmae: x}, after_reslt: 1}\n",
       {"routing.rules[0].patern", "routing.rules[0].respond_with_tool.after_reslt"}},
      {base + "planner:\n  model: m\n  executor: {url: 'http://e', timeot_ms: 5}\n"
              "  operations:\n    - name: op\n      description: d\n"
              "      params: {city: {type: enum, values: [Paris], aliases: {Paris: [paree]}, tpye: string}}\n",
       {"planner.executor.timeot_ms", "planner.operations[0].params.city.tpye"}},
      {base + "store: {path: t.db, retention: 3}\nheal: {autotun: true}\ncache: {semantic: {embedding_model: m, treshold: 1}}\n"
              "decisions: {engin: native}\nprompts: {dirr: p}\nserver: {per_user: {burts: 1}}\n",
       {"store.retention", "heal.autotun", "cache.semantic.treshold", "decisions.engin", "prompts.dirr",
        "server.per_user.burts"}},
      // Said once however often it is written; a merge key is a key like any other; an
      // alias is warned of where it is used.
      {base + "sever: 1\nsever: 2\nserver: {<<: {max_in_flight: 1}}\nx: &a {foo: 1}\nheal: *a\n",
       {"sever", "server.<<", "x", "heal.foo"}},
  };
  for (const Case& c : cases) {
    // A new collector for each row, so that paths from one text cannot show up in the comparison
    // for the next.
    yaml::UnknownKeys unknown;
    auto config = parse_config(c.yaml, &unknown);
    // Unknown keys must not make the parse fail. This is an assertion, so the first row that fails
    // to parse ends the whole test.
    ASSERT_TRUE(config.ok()) << c.yaml << config.error().chain_text();
    EXPECT_EQ(unknown.paths, c.paths) << c.yaml;
    EXPECT_EQ(unknown.more, 0u) << c.yaml;
  }
  // Past the bound the rest are counted, and a long path is cut.
  std::string many = base;
  // Makes 70 unknown keys, and the long one added next is number 71. With 7 expected in `more`, 64
  // paths are kept. The kept ones are the first met, hence `k0` at the front, and the long key is
  // merely counted.
  for (int i = 0; i < 70; ++i) many += "k" + std::to_string(i) + ": 1\n";
  many += std::string(600, 'z') + ": 1\n";
  yaml::UnknownKeys unknown;
  ASSERT_TRUE(parse_config(many, &unknown).ok());
  ASSERT_EQ(unknown.paths.size(), yaml::UnknownKeys::kMaxShown);
  EXPECT_EQ(unknown.paths.front(), "k0");
  EXPECT_EQ(unknown.more, 7u);
  // Clears both the full path list and the count, since the next check expects exactly one path.
  unknown = {};
  ASSERT_TRUE(parse_config(base + "server:\n  " + std::string(600, 'z') + ": 1\n", &unknown).ok());
  ASSERT_EQ(unknown.paths.size(), 1u);
  // The limit applies to the whole path, prefix included. "server." takes 7 characters, so
  // kMaxPathChars - 7 of the 600 letters remain. The dots come on top, which makes the stored text
  // three characters longer than the limit.
  EXPECT_EQ(unknown.paths[0], "server." + std::string(yaml::UnknownKeys::kMaxPathChars - 7, 'z') + "...");
}

// The shipped examples use only keys the reader knows.
TEST(ParseConfig, ShippedExamplesHaveNoUnknownKeys) {
  for (const char* example : {"/examples/zelphgw.yaml", "/examples/planner/zelphgw.yaml"}) {
    yaml::UnknownKeys unknown;
    // The directory is turned into a std::string first because two character pointers cannot be
    // added. Each example path brings its own leading slash.
    auto config = load_config(std::string(ZELPHGW_SOURCE_DIR) + example, &unknown);
    ASSERT_TRUE(config.ok()) << example << config.error().chain_text();
    // Compares with an empty list instead of calling empty(), so a failure prints the offending
    // paths.
    EXPECT_EQ(unknown.paths, std::vector<std::string>{}) << example;
  }
}

TEST(LoadConfig, ReadAndParseFailures) {
  std::string dir = test::make_temp_dir();
  // Failures to get the text are reported as "reading <path>" with the system's reason as the
  // cause. The number in that cause is the errno value, here ENOENT.
  auto missing = load_config(dir + "/absent.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error("reading " + dir + "/absent.yaml", {"No such file or directory (os error 2)"}));

  // A directory exists but cannot be read as a file, so the cause differs from that of an absent
  // path: EISDIR, which is 21 on Linux.
  auto directory = load_config(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), Error("reading " + dir, {"Is a directory (os error 21)"}));

  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the newline after it cannot continue
  // one. It sits in a comment, so the encoding check must cover the whole text and not just the
  // values. The failure counts as one of reading, not of parsing.
  test::write_file(dir + "/latin1.yaml", "providers: {}\nmodels: []\n# caf\xe9\n");
  auto latin1 = load_config(dir + "/latin1.yaml");
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error(), Error("reading " + dir + "/latin1.yaml", {"stream did not contain valid UTF-8"}));

  // Valid UTF-8 with a bad section gets past the reading step. The outer message is then "parsing
  // config yaml", without the path, and the parser's own message with its position becomes the
  // cause.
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
