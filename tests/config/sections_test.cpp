// The cache, decisions, planner, store, heal, server and prompts sections:
// every default through a dump of the parsed records, what absent, empty,
// null and mapping values yield, the reading errors, and the "acts as" rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "config/config.hpp"

namespace zelph {
namespace {

// Parses small documents holding the sections other than routing and compares the records, error
// messages and accessor results with exact expectations. `parse_ok` and `sections_parse_error` put
// the required head in front of the given sections, one for input that must parse and one for
// input that must fail. `dump` prints a Config with one line per key, using the small formatting
// helpers, so each default and each read value is visible in one comparison. The last test uses
// records built in code, because it checks how stored values are interpreted and not how they are
// read.
std::string sections_opt(const std::optional<std::string>& s) { return s ? fmt::format("\"{}\"", *s) : "none"; }
// For optional numbers, which print without the quotes that optional texts get: request_timeout_ms
// shows as 9, api_keys_env as "KEYS". With the quotes, an empty text and an unset one look
// different.
template <typename T>
std::string sections_opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "none";
}
// Items are joined as they are, without quotes, so order and repeats stay visible: [code, code,
// lookup]. An empty list prints as [].
std::string sections_list(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// One line per key, in declared order, so a changed default shows as a diff.
std::string dump(const Config& c) {
  std::string out;
  // Captures `out` by reference, so each call appends to the text that dump returns. Every value
  // has to arrive as a std::string, hence the formatting at each call.
  auto line = [&out](std::string_view key, const std::string& v) { out += fmt::format("{}: {}\n", key, v); };
  // A section that may be absent prints a single line with none in place of its keys. That
  // separates an absent store from one that is present with its defaults, and it keeps the
  // optional from being dereferenced when empty.
  if (c.store) {
    line("store.path", c.store->path);
    line("store.redact_questions", fmt::format("{}", c.store->redact_questions));
    line("store.retention_days", fmt::format("{}", c.store->retention_days));
    line("store.queue", fmt::format("{}", c.store->queue));
  } else {
    line("store", "none");
  }
  line("heal.quarantine_after_failures", fmt::format("{}", c.heal.quarantine_after_failures));
  line("heal.autotune", fmt::format("{}", c.heal.autotune));
  if (c.planner) {
    const PlannerConfig& p = *c.planner;
    line("planner.enabled", fmt::format("{}", p.enabled));
    line("planner.model", p.model);
    // The dump gives just the number of operations; EveryKeyRead checks the fields of the one it
    // defines.
    line("planner.operations", fmt::format("{}", p.operations.size()));
    line("planner.catalog", sections_opt(p.catalog));
    line("planner.executor.url", p.executor.url);
    line("planner.executor.timeout_ms", fmt::format("{}", p.executor.timeout_ms));
    line("planner.executor.api_key_env", sections_opt(p.executor.api_key_env));
    line("planner.timeout_ms", fmt::format("{}", p.timeout_ms));
    // The intents are turned back into their YAML words before joining, so the expected text can
    // be compared directly with what a configuration would say.
    std::vector<std::string> intents;
    for (Intent i : p.intents) intents.emplace_back(intent_text(i));
    line("planner.intents", sections_list(intents));
    line("planner.multi_turn", fmt::format("{}", p.multi_turn));
    line("planner.learn", fmt::format("{}", p.learn));
    line("planner.unsupported_examples", sections_list(p.unsupported_examples));
  } else {
    line("planner", "none");
  }
  if (c.decisions) {
    const DecisionConfig& d = *c.decisions;
    // The engine prints by its configuration word, as do the mode, the cache scope and the
    // anonymous policy below, so a changed enum value shows by name and not as a number.
    line("decisions.engine", std::string(decision_engine_kind_name(d.engine)));
    line("decisions.models_file", sections_opt(d.models_file));
    line("decisions.url", sections_opt(d.url));
    line("decisions.target_precision", fmt::format("{}", d.target_precision));
    line("decisions.api_key_env", sections_opt(d.api_key_env));
    line("decisions.timeout_ms", fmt::format("{}", d.timeout_ms));
    line("decisions.min_confidence", fmt::format("{}", d.min_confidence));
    line("decisions.consensus_confidence", fmt::format("{}", d.consensus_confidence));
    line("decisions.min_known_words", fmt::format("{}", d.min_known_words));
    line("decisions.mode", std::string(decision_mode_name(d.mode)));
    line("decisions.model", sections_opt(d.model));
    line("decisions.planner", fmt::format("{}", d.planner));
    line("decisions.tools", fmt::format("{}", d.tools));
    line("decisions.allow_tools", sections_list(d.allow_tools));
  } else {
    line("decisions", "none");
  }
  line("cache.enabled", fmt::format("{}", c.cache.enabled));
  line("cache.ttl_secs", fmt::format("{}", c.cache.ttl_secs));
  line("cache.max_entries", fmt::format("{}", c.cache.max_entries));
  line("cache.scope", std::string(cache_scope_name(c.cache.scope)));
  line("cache.min_confidence", fmt::format("{}", c.cache.min_confidence));
  line("cache.require_cache_key", fmt::format("{}", c.cache.require_cache_key));
  // The cache record is there even without its section, but the semantic part is optional inside
  // it and needs its own test before its fields are read.
  if (c.cache.semantic) {
    line("cache.semantic.embedding_model", c.cache.semantic->embedding_model);
    line("cache.semantic.threshold", fmt::format("{}", c.cache.semantic->threshold));
  } else {
    line("cache.semantic", "none");
  }
  line("prompts.dir", sections_opt(c.prompts.dir));
  // The key is `default`, which is a reserved word in C++, so the member has another name.
  line("prompts.default", sections_opt(c.prompts.default_prompt));
  line("prompts.auto_select", fmt::format("{}", c.prompts.auto_select));
  line("prompts.max_auto", fmt::format("{}", c.prompts.max_auto));
  const ServerConfig& s = c.server;
  line("server.max_body_mb", fmt::format("{}", s.max_body_mb));
  line("server.max_in_flight", fmt::format("{}", s.max_in_flight));
  line("server.request_timeout_ms", sections_opt_num(s.request_timeout_ms));
  // Per-user limits are optional as a whole: the line none means that no budget record exists,
  // which differs from a record filled with defaults.
  if (s.per_user) {
    line("server.per_user.requests_per_minute", fmt::format("{}", s.per_user->requests_per_minute));
    line("server.per_user.burst", fmt::format("{}", s.per_user->burst));
    line("server.per_user.daily_cost_usd", sections_opt_num(s.per_user->daily_cost_usd));
    line("server.per_user.anonymous", std::string(anonymous_policy_name(s.per_user->anonymous)));
  } else {
    line("server.per_user", "none");
  }
  line("server.api_keys_env", sections_opt(s.api_keys_env));
  line("server.admin_keys_env", sections_opt(s.admin_keys_env));
  line("server.cors_origins", sections_list(s.cors_origins));
  return out;
}

// For input that must parse. A failed parse is recorded with EXPECT, because the ASSERT macros
// return without a value and cannot stand in a function that returns a Config. The caller then
// gets a default Config, so the test goes on and the failure message shows both the sections and
// the error.
Config parse_ok(const std::string& sections) {
  auto r = parse_config("providers:\nmodels:\n" + sections);
  EXPECT_TRUE(r.ok()) << sections << "\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Config{};
}

// For input that must fail. It returns the whole message, or <ok> when the text parses after all,
// which then differs from any expected message.
std::string sections_parse_error(const std::string& sections) {
  auto r = parse_config("providers:\nmodels:\n" + sections);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(ConfigSections, AbsentSectionsGiveTheirDefaults) {
  // The store, planner, decisions, semantic cache and per-user records do not exist unless they
  // are configured, while heal, cache, prompts and server always do. prompts.max_auto is 0 here
  // and 3 as soon as the section is present.
  EXPECT_EQ(dump(parse_ok("")),
            "store: none\n"
            "heal.quarantine_after_failures: 2\n"
            "heal.autotune: false\n"
            "planner: none\n"
            "decisions: none\n"
            "cache.enabled: false\n"
            "cache.ttl_secs: 3600\n"
            "cache.max_entries: 20000\n"
            "cache.scope: exact_context\n"
            "cache.min_confidence: 0.7\n"
            "cache.require_cache_key: true\n"
            "cache.semantic: none\n"
            "prompts.dir: none\n"
            "prompts.default: none\n"
            "prompts.auto_select: false\n"
            "prompts.max_auto: 0\n"
            "server.max_body_mb: 32\n"
            "server.max_in_flight: 512\n"
            "server.request_timeout_ms: none\n"
            "server.per_user: none\n"
            "server.api_keys_env: none\n"
            "server.admin_keys_env: none\n"
            "server.cors_origins: []\n");
  // Also compares with a Config built without parsing, so the reader and the record's own initial
  // values cannot drift apart.
  EXPECT_EQ(parse_ok(""), Config{});
}

TEST(ConfigSections, MinimalSectionsGiveEveryKeyDefault) {
  // Gives just what each record needs in order to exist: a path for the store, a model and an
  // executor url for the planner, an embedding model for the semantic cache. `decisions` and
  // `per_user` have no required key but need the braces, because without a value they would count
  // as absent. heal and prompts can stay empty.
  Config c = parse_ok(
      "store: {path: traces.db}\n"
      "heal:\n"
      "planner:\n  model: planner-model\n  executor: {url: 'http://exec'}\n"
      "decisions: {}\n"
      "cache:\n  semantic: {embedding_model: embed}\n"
      "prompts:\n"
      "server:\n  per_user: {}\n");
  // Each key not given above must show its default. Compared with the dump for absent sections,
  // the optional records now print in full, and prompts.max_auto has gone from 0 to 3 because its
  // section is present.
  EXPECT_EQ(dump(c),
            "store.path: traces.db\n"
            "store.redact_questions: false\n"
            "store.retention_days: 30\n"
            "store.queue: 50000\n"
            "heal.quarantine_after_failures: 2\n"
            "heal.autotune: false\n"
            "planner.enabled: false\n"
            "planner.model: planner-model\n"
            "planner.operations: 0\n"
            "planner.catalog: none\n"
            "planner.executor.url: http://exec\n"
            "planner.executor.timeout_ms: 3000\n"
            "planner.executor.api_key_env: none\n"
            "planner.timeout_ms: 2500\n"
            "planner.intents: [lookup, extraction, synthesis]\n"
            "planner.multi_turn: false\n"
            "planner.learn: true\n"
            "planner.unsupported_examples: []\n"
            "decisions.engine: native\n"
            "decisions.models_file: none\n"
            "decisions.url: none\n"
            "decisions.target_precision: 0.98\n"
            "decisions.api_key_env: none\n"
            "decisions.timeout_ms: 150\n"
            "decisions.min_confidence: 0.85\n"
            "decisions.consensus_confidence: 0.55\n"
            "decisions.min_known_words: 0.7\n"
            "decisions.mode: act\n"
            "decisions.model: none\n"
            "decisions.planner: true\n"
            "decisions.tools: false\n"
            "decisions.allow_tools: []\n"
            "cache.enabled: false\n"
            "cache.ttl_secs: 3600\n"
            "cache.max_entries: 20000\n"
            "cache.scope: exact_context\n"
            "cache.min_confidence: 0.7\n"
            "cache.require_cache_key: true\n"
            "cache.semantic.embedding_model: embed\n"
            "cache.semantic.threshold: 0.95\n"
            "prompts.dir: none\n"
            "prompts.default: none\n"
            "prompts.auto_select: false\n"
            "prompts.max_auto: 3\n"
            "server.max_body_mb: 32\n"
            "server.max_in_flight: 512\n"
            "server.request_timeout_ms: none\n"
            "server.per_user.requests_per_minute: 60\n"
            "server.per_user.burst: 20\n"
            "server.per_user.daily_cost_usd: none\n"
            "server.per_user.anonymous: allow\n"
            "server.api_keys_env: none\n"
            "server.admin_keys_env: none\n"
            "server.cors_origins: []\n");
}

TEST(ConfigSections, EveryKeyRead) {
  // Sets the keys to unusual but accepted values. The hexadecimal 0x1e is 16 + 14 = 30, and
  // 4294967296 is one more than a u32 can hold, so max_in_flight has to be a wider type. The tag
  // form `!reject` names the policy just as the plain word would. Zeros are used widely, since
  // reading must store them as they are.
  Config c = parse_ok(
      "store: {path: t.db, redact_questions: true, retention_days: 0x1e, queue: 10}\n"
      "heal: {quarantine_after_failures: 0, autotune: true}\n"
      "planner:\n"
      "  enabled: true\n  model: m\n  catalog: ops.JSON\n"
      "  executor: {url: u, timeout_ms: 10, api_key_env: EXEC_KEY}\n"
      "  timeout_ms: 7\n  intents: [code, code, lookup]\n  multi_turn: true\n  learn: false\n"
      "  unsupported_examples: [weather?]\n"
      "  operations:\n    - {name: get_order, description: Order status}\n"
      "decisions:\n"
      "  engine: external\n  models_file: models.json\n  url: 'http://dec'\n  target_precision: 0.9\n"
      "  api_key_env: DEC_KEY\n  timeout_ms: 0\n  min_confidence: 0.5\n  consensus_confidence: 1\n"
      "  min_known_words: 0\n  mode: shadow\n  model: dec-model\n  planner: false\n  tools: true\n"
      "  allow_tools: [search, search]\n"
      "cache:\n"
      "  enabled: true\n  ttl_secs: 0\n  max_entries: 0\n  scope: question_only\n  min_confidence: .inf\n"
      "  require_cache_key: false\n  semantic: {embedding_model: e, threshold: 0.5}\n"
      "prompts: {dir: ~, default: main, auto_select: true, max_auto: 0}\n"
      "server:\n"
      "  max_body_mb: 0\n  max_in_flight: 4294967296\n  request_timeout_ms: 9\n  api_keys_env: KEYS\n"
      "  admin_keys_env: ADMIN\n"
      "  cors_origins: ['*']\n"
      "  per_user:\n    requests_per_minute: 0\n    burst: 0\n    daily_cost_usd: 5\n    anonymous: !reject\n");
  // Zeros stay zeros in the record, such as ttl_secs, max_entries and burst; raising them to a
  // usable minimum is left to the accessors tested in ActsAsRules. Repeated list entries are kept,
  // an infinite confidence is stored as inf, and the capitals in ops.JSON survive. `dir: ~` prints
  // none, and a written max_auto of 0 wins over the section's default of 3.
  EXPECT_EQ(dump(c),
            "store.path: t.db\n"
            "store.redact_questions: true\n"
            "store.retention_days: 30\n"
            "store.queue: 10\n"
            "heal.quarantine_after_failures: 0\n"
            "heal.autotune: true\n"
            "planner.enabled: true\n"
            "planner.model: m\n"
            "planner.operations: 1\n"
            "planner.catalog: \"ops.JSON\"\n"
            "planner.executor.url: u\n"
            "planner.executor.timeout_ms: 10\n"
            "planner.executor.api_key_env: \"EXEC_KEY\"\n"
            "planner.timeout_ms: 7\n"
            "planner.intents: [code, code, lookup]\n"
            "planner.multi_turn: true\n"
            "planner.learn: false\n"
            "planner.unsupported_examples: [weather?]\n"
            "decisions.engine: external\n"
            "decisions.models_file: \"models.json\"\n"
            "decisions.url: \"http://dec\"\n"
            "decisions.target_precision: 0.9\n"
            "decisions.api_key_env: \"DEC_KEY\"\n"
            "decisions.timeout_ms: 0\n"
            "decisions.min_confidence: 0.5\n"
            "decisions.consensus_confidence: 1\n"
            "decisions.min_known_words: 0\n"
            "decisions.mode: shadow\n"
            "decisions.model: \"dec-model\"\n"
            "decisions.planner: false\n"
            "decisions.tools: true\n"
            "decisions.allow_tools: [search, search]\n"
            "cache.enabled: true\n"
            "cache.ttl_secs: 0\n"
            "cache.max_entries: 0\n"
            "cache.scope: question_only\n"
            "cache.min_confidence: inf\n"
            "cache.require_cache_key: false\n"
            "cache.semantic.embedding_model: e\n"
            "cache.semantic.threshold: 0.5\n"
            "prompts.dir: none\n"
            "prompts.default: \"main\"\n"
            "prompts.auto_select: true\n"
            "prompts.max_auto: 0\n"
            "server.max_body_mb: 0\n"
            "server.max_in_flight: 4294967296\n"
            "server.request_timeout_ms: 9\n"
            "server.per_user.requests_per_minute: 0\n"
            "server.per_user.burst: 0\n"
            "server.per_user.daily_cost_usd: 5\n"
            "server.per_user.anonymous: reject\n"
            "server.api_keys_env: \"KEYS\"\n"
            "server.admin_keys_env: \"ADMIN\"\n"
            "server.cors_origins: [*]\n");
  // Stops the test when there is no planner, because the next lines reach through the optional.
  ASSERT_TRUE(c.planner);
  EXPECT_EQ(c.planner->operations[0].name, "get_order");
  EXPECT_EQ(c.planner->operations[0].description, "Order status");
}

// What absent, empty, null and mapping values give where the sections differ.
TEST(ConfigSections, PresenceRules) {
  // For the store, the planner and decisions, a key without a value and a null in any spelling
  // both mean that the section is absent. This lets a user empty a section without removing its
  // key.
  EXPECT_FALSE(parse_ok("store:\n").store);
  EXPECT_FALSE(parse_ok("store: ~\n").store);
  EXPECT_FALSE(parse_ok("store: NULL\n").store);
  EXPECT_FALSE(parse_ok("planner:\n").planner);
  EXPECT_FALSE(parse_ok("planner: Null\n").planner);
  EXPECT_FALSE(parse_ok("decisions:\n").decisions);
  EXPECT_FALSE(parse_ok("decisions: ~\n").decisions);
  // Braces make an empty mapping, which is a present section with all its defaults. The same text
  // for the store is an error, since a store needs its path.
  EXPECT_TRUE(parse_ok("decisions: {}\n").decisions);
  // The rule also holds one level down: an optional record inside a section is absent when it is
  // null or has no value.
  EXPECT_FALSE(parse_ok("cache: {semantic: ~}\n").cache.semantic);
  EXPECT_FALSE(parse_ok("cache: {semantic: }\n").cache.semantic);
  EXPECT_FALSE(parse_ok("server: {per_user: null}\n").server.per_user);
  EXPECT_FALSE(parse_ok("server:\n  per_user:\n").server.per_user);
  // Here the braces switch the per-user budget on with its defaults; the two forms just above
  // leave it off.
  EXPECT_EQ(parse_ok("server: {per_user: {}}\n").server.per_user, PerUserBudget{});
  // The cache and server records always exist, so a key without a value gives their defaults. A
  // written null is refused for them: ReadingErrors has `cache: ~` and `server: ~` as type errors.
  EXPECT_EQ(parse_ok("cache:\n").cache, CacheConfig{});
  EXPECT_EQ(parse_ok("server:\n").server, ServerConfig{});
  // Giving one key of heal leaves the other at its default of 2.
  EXPECT_EQ(parse_ok("heal: {autotune: true}\n").heal.quarantine_after_failures, 2u);

  // prompts: 0 trigger-selected prompts without the section, 3 with it.
  EXPECT_EQ(parse_ok("").prompts.max_auto, 0u);
  // The bare key is enough to move the default from 0 to 3; no key inside it is needed.
  EXPECT_EQ(parse_ok("prompts:\n").prompts.max_auto, 3u);
  // Setting another key of the section does not disturb max_auto, which keeps the 3 that comes
  // with the section's presence.
  PromptsConfig with_dir = parse_ok("prompts: {dir: p}\n").prompts;
  EXPECT_EQ(with_dir.max_auto, 3u);
  EXPECT_EQ(with_dir.dir, "p");
  // An empty quoted text is a value and not the same as unset; the next line gives an unset dir
  // for comparison, since `directory` is not a key of the section.
  EXPECT_EQ(parse_ok("prompts: {dir: ''}\n").prompts.dir, "");
  EXPECT_EQ(parse_ok("prompts: {directory: p}\n").prompts.dir, std::nullopt);

  // A given list replaces the default whole, an empty one included.
  const std::string planner = "planner:\n  model: m\n  executor: {url: u}\n";
  // Three intents are the default, so an empty result shows that the key without a value replaced
  // them. The shared prefix holds what a planner needs in order to parse at all.
  EXPECT_TRUE(parse_ok(planner + "  intents:\n").planner->intents.empty());
  // A given list is not added to the default one: lookup, extraction and synthesis are gone, and
  // just code remains.
  EXPECT_EQ(parse_ok(planner + "  intents: [code]\n").planner->intents, std::vector<Intent>{Intent::Code});
  EXPECT_TRUE(parse_ok(planner + "  operations:\n").planner->operations.empty());
  // These two lists are empty by default as well, so the checks show mainly that a list key
  // without a value is accepted. A written null for allow_tools is refused in ReadingErrors.
  EXPECT_TRUE(parse_ok("decisions: {allow_tools: }\n").decisions->allow_tools.empty());
  EXPECT_TRUE(parse_ok("server: {cors_origins: }\n").server.cors_origins.empty());
  // Misspelt keys are skipped and the default stays.
  EXPECT_EQ(parse_ok("cache: {ttl: 5}\n").cache.ttl_secs, 3600u);
  // The real key is `multi_turn`, so the misspelt one changes nothing and raises no error.
  EXPECT_FALSE(parse_ok(planner + "  multiturn: true\n").planner->multi_turn);
}

// Compares complete messages, because path, reason and position are what a user sees when a
// configuration does not load.
TEST(ConfigSections, ReadingErrors) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::string planner = "planner:\n  model: m\n  executor: {url: u}\n";
  const Case cases[] = {
      // store
      {"store: {}\n", "store: missing field `path` at line 3 column 8"},
      {"store:\n  queue: 5\n", "store: missing field `path` at line 4 column 3"},
      {"store: {path: p, retention_days: '30'}\n",
       "store.retention_days: invalid type: string \"30\", expected u64 at line 3 column 34"},
      {"store: {path: p, retention_days: 030}\n",
       "store.retention_days: invalid type: string \"030\", expected u64 at line 3 column 34"},
      {"store: {path: p, queue: -1}\n", "store.queue: invalid type: integer `-1`, expected usize at line 3 column 25"},
      {"store: [p]\n", "store: invalid type: sequence, expected struct StoreConfig at line 3 column 8"},
      {"store: {path: p, path: q}\n", "store: duplicate field `path` at line 3 column 8"},
      // heal
      {"heal: {quarantine_after_failures: 4294967296}\n",
       "heal.quarantine_after_failures: invalid value: integer `4294967296`, expected u32 at line 3 column 35"},
      {"heal: {autotune: yes}\n", "heal.autotune: invalid type: string \"yes\", expected a boolean at line 3 column 18"},
      // cache
      {"cache: ~\n", "cache: invalid type: unit value, expected struct CacheConfig at line 3 column 8"},
      {"cache: {semantic: {}}\n", "cache.semantic: missing field `embedding_model` at line 3 column 19"},
      {"cache: {semantic: [e]}\n",
       "cache.semantic: invalid type: sequence, expected struct SemanticCache at line 3 column 19"},
      {"cache: {scope: Question_Only}\n",
       "cache.scope: unknown variant `Question_Only`, expected `exact_context` or `question_only` at line 3 column 16"},
      {"cache: {max_entries: '1'}\n",
       "cache.max_entries: invalid type: string \"1\", expected usize at line 3 column 22"},
      {"cache: {ttl_secs: 1.5}\n", "cache.ttl_secs: invalid type: floating point `1.5`, expected u64 at line 3 column 19"},
      // decisions
      {"decisions: {engine: Native}\n",
       "decisions.engine: unknown variant `Native`, expected `native` or `external` at line 3 column 21"},
      {"decisions: {mode: ~}\n", "decisions.mode: unknown variant `~`, expected `act` or `shadow` at line 3 column 19"},
      {"decisions: {allow_tools: ~}\n",
       "decisions.allow_tools: invalid type: unit value, expected a sequence at line 3 column 26"},
      {"decisions: 5\n", "decisions: invalid type: integer `5`, expected struct DecisionConfig at line 3 column 12"},
      {"decisions: {tools: true, tools: false}\n", "decisions: duplicate field `tools` at line 3 column 12"},
      // planner
      {"planner: {}\n", "planner: missing field `model` at line 3 column 10"},
      {"planner: {executor: {url: u}}\n", "planner: missing field `model` at line 3 column 10"},
      {"planner: {model: m}\n", "planner: missing field `executor` at line 3 column 10"},
      {"planner: {model: m, executor: }\n", "planner.executor: missing field `url` at line 3 column 31"},
      {"planner: {model: m, executor: ~}\n",
       "planner.executor: invalid type: unit value, expected struct ExecutorConfig at line 3 column 31"},
      {planner + "  intents: ~\n", "planner.intents: invalid type: unit value, expected a sequence at line 6 column 12"},
      {planner + "  intents: [Lookup]\n",
       "planner.intents[0]: unknown variant `Lookup`, expected one of `lookup`, `extraction`, `summarization`, "
       "`synthesis`, `reasoning`, `multi_hop`, `code`, `chitchat` at line 6 column 13"},
      {planner + "  operations: ~\n",
       "planner.operations: invalid type: unit value, expected a sequence at line 6 column 15"},
      {planner + "  operations:\n    -\n", "planner.operations[0]: missing field `name` at line 7 column 6"},
      {planner + "  operations: [{name: a, description: b, params: {p: {type: x, type: y}}}]\n",
       "planner.operations[0].params.p: duplicate field `type` at line 6 column 54"},
      {"planner: true\n", "planner: invalid type: boolean `true`, expected struct PlannerConfig at line 3 column 10"},
      // server and prompts
      {"server: ~\n", "server: invalid type: unit value, expected struct ServerConfig at line 3 column 9"},
      {"server: {per_user: 1}\n",
       "server.per_user: invalid type: integer `1`, expected struct PerUserBudget at line 3 column 20"},
      {"server: {per_user: {anonymous: Reject}}\n",
       "server.per_user.anonymous: unknown variant `Reject`, expected `allow` or `reject` at line 3 column 32"},
      {"server: {per_user: {anonymous: ~}}\n",
       "server.per_user.anonymous: unknown variant `~`, expected `allow` or `reject` at line 3 column 32"},
      {"server: {per_user: {anonymous: [reject]}}\n",
       "server.per_user.anonymous: invalid type: sequence, expected a YAML tag starting with '!' at line 3 column 32"},
      {"server: {per_user: {requests_per_minute: 4294967296}}\n",
       "server.per_user.requests_per_minute: invalid value: integer `4294967296`, expected u32 at line 3 column 42"},
      {"server: {cors_origins: '*'}\n",
       "server.cors_origins: invalid type: string \"*\", expected a sequence at line 3 column 24"},
      {"prompts: ~\n", "prompts: invalid type: unit value, expected struct PromptsConfig at line 3 column 10"},
      {"prompts: [a]\n", "prompts: invalid type: sequence, expected struct PromptsConfig at line 3 column 10"},
      {"prompts: {max_auto: 1, max_auto: 2}\n", "prompts: duplicate field `max_auto` at line 3 column 10"},
      {"prompts: {auto_select: ~}\n",
       "prompts.auto_select: invalid type: unit value, expected a boolean at line 3 column 24"},
  };
  // Goes through all cases even when one differs, and prints the YAML of each one that does.
  for (const auto& c : cases) EXPECT_EQ(sections_parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ConfigSections, ActsAsRules) {
  // Zeros are legal in the file and are raised to 1 when used, so a lifetime or size of zero
  // cannot reach the code that calls these accessors.
  CacheConfig cache;
  cache.ttl_secs = 0;
  cache.max_entries = 0;
  EXPECT_EQ(cache.effective_ttl_secs(), 1u);
  EXPECT_EQ(cache.effective_max_entries(), 1u);
  // Values above the minimum must come back unchanged; the accessor sets a floor and does not
  // replace the configured value.
  cache.ttl_secs = 7;
  cache.max_entries = 9;
  EXPECT_EQ(cache.effective_ttl_secs(), 7u);
  EXPECT_EQ(cache.effective_max_entries(), 9u);

  DecisionConfig d;
  // A zero timeout counts as one millisecond.
  d.timeout_ms = 0;
  EXPECT_EQ(d.effective_timeout_ms(), 1u);

  PerUserBudget budget;
  // Both limits have the same floor, so a budget written with zeros still allows one request per
  // minute and a burst of one.
  budget.requests_per_minute = 0;
  budget.burst = 0;
  EXPECT_EQ(budget.effective_requests_per_minute(), 1u);
  EXPECT_EQ(budget.effective_burst(), 1u);

  ServerConfig server;
  // The limit is set in units of 1048576 bytes, so the default of 32 gives 33554432 bytes.
  EXPECT_EQ(server.max_body_bytes(), 32u * 1048576u);
  // The floor is applied before the conversion to bytes: 0 counts as 1, which gives 1048576 bytes
  // and not 0.
  server.max_body_mb = 0;
  server.max_in_flight = 0;
  EXPECT_EQ(server.effective_max_body_mb(), 1u);
  EXPECT_EQ(server.max_body_bytes(), 1048576u);
  EXPECT_EQ(server.effective_max_in_flight(), 1u);
  // Multiplying the largest 64-bit value by 1048576 would wrap round to a much smaller limit. The
  // result must stay at the maximum instead.
  server.max_body_mb = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(server.max_body_bytes(), std::numeric_limits<uint64_t>::max());

  // No timeout is configured yet, so it is derived from the argument plus 5000 ms: 30000 gives
  // 35000.
  EXPECT_EQ(server.effective_request_timeout_ms(30000), 35000u);
  // At the top of the range the added 5000 would wrap to 4999, a very short timeout, so the sum
  // has to stop at the maximum.
  EXPECT_EQ(server.effective_request_timeout_ms(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max());
  // A configured 0 is not the same as an unset timeout: it counts as 1 ms, and the argument no
  // longer matters.
  server.request_timeout_ms = 0;
  EXPECT_EQ(server.effective_request_timeout_ms(30000), 1u);
  // A configured timeout is taken as it is, even when it is far shorter than the argument.
  server.request_timeout_ms = 250;
  EXPECT_EQ(server.effective_request_timeout_ms(30000), 250u);

  StoreConfig store;
  // The default queue length is well above the minimum and passes through unchanged.
  EXPECT_EQ(store.queue_capacity(), 50000u);
  // Everything below 64 is raised to 64, and 63 is the last value to which this applies. The value
  // is added to the failure message, since all three share one check.
  for (uint64_t small : {uint64_t{0}, uint64_t{10}, uint64_t{63}}) {
    store.queue = small;
    EXPECT_EQ(store.queue_capacity(), 64u) << small;
  }
  // Exactly at the floor the configured value and the minimum agree, which fixes the boundary from
  // the other side.
  store.queue = 64;
  EXPECT_EQ(store.queue_capacity(), 64u);
}

}  // namespace
}  // namespace zelph
