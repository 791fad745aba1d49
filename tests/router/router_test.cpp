/*
 * Tests how a Router is built from YAML config, and the state it then holds: trace store, planner
 * catalog, learned routes, vocabulary, decision engine and per-model health. A test turns a YAML
 * fragment into a Config, hands it to the fixture's make(), and then checks the Router's public
 * members and the log records captured during construction. A capture therefore has to be opened
 * before make() is called. Tests that need stored state seed a trace database first, and the
 * fixture collects a future per store writer so that the directory is removed only after waiting
 * for them.
 */
#include "router/router.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "support/process.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

// Everything a Router test needs: a directory of its own and an executor for
// the HTTP clients (never run: construction sends nothing).
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  void TearDown() override {
    // A store's writer can outlive the store handle, so the directory is removed only after
    // waiting for each one. The wait is bounded: a stuck writer delays the teardown by 10 seconds
    // instead of hanging the run.
    for (auto& f : writers_) f.wait_for(10s);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // extra_yaml is appended at the top level, so it must start at column 0 and must not repeat
  // providers or models. Tests rely on the two models' order and differences: models[0] is fast-1
  // with no timeout or concurrency limit, models[1] is slow-1 with a 40 second timeout and
  // max_concurrency 0.
  static Config config(const std::string& extra_yaml) {
    std::string text =
        "providers:\n  p:\n    kind: openai\n"
        "models:\n"
        "  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
        "  - {name: slow-1, provider: p, model: m2, tier: reasoning, context_window: 8000, max_concurrency: 0, "
        "timeout_secs: 40}\n" +
        extra_yaml;
    auto c = parse_config(text);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    return std::move(c).value();
  }

  // Builds the Router and, if it has a store, records that store's writer for TearDown. The null
  // check matters because a Router is still returned when its store is not configured or could not
  // be opened.
  std::shared_ptr<Router> make(Config c, PromptSet prompts = {}, RouterOptions options = {}) {
    auto r = Router::create(std::move(c), std::move(prompts), {}, ioc_.get_executor(), options);
    EXPECT_TRUE(r.ok());
    if (r.ok() && (*r)->trace_store) writers_.push_back((*r)->trace_store->writer_exited());
    return std::move(r).value();
  }

  // Writes kv entries into a fresh store at `db` and waits until they are committed.
  void seed_kv(const std::string& db, const std::vector<std::pair<std::string, std::string>>& kv) {
    auto store = TraceStore::open(db, 1000);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
    // unseeded database.
    ASSERT_TRUE(store.ok()) << store.error().chain_text();
    for (const auto& [k, v] : kv) store->put_kv(k, v);
    store->flush();
    // The future is taken while the handle is still alive; the handle itself is dropped on return,
    // before a test opens the same file through a Router.
    writers_.push_back(store->writer_exited());
  }

  boost::asio::io_context ioc_;
  std::string dir_;
  std::vector<std::shared_future<void>> writers_;
};

// Returns the first field with that name, or null if there is none, so callers assert on the
// result before dereferencing it. The pointer refers into rec and is valid only as long as rec is.
const log::Field* field(const log::Record& rec, std::string_view name) {
  for (const auto& f : rec.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST_F(RouterTest, WithoutStoreOrPlannerNothingIsLogged) {
  log::ScopedCapture cap("trace");
  auto r = make(config("routing:\n  rules:\n    - {name: a, pattern: 'order (\\d+)'}\n    - {name: b, any: [x]}\n"));
  EXPECT_FALSE(r->trace_store);
  EXPECT_FALSE(r->plan_catalog);
  EXPECT_FALSE(r->decision_engine);
  EXPECT_TRUE(r->http_client);
  EXPECT_FALSE(r->plan_model.present());
  EXPECT_FALSE(r->skill_model.present());
  // Patterns stay index-aligned with the rules: rule b has no pattern and still takes a slot,
  // holding null.
  ASSERT_EQ(r->rule_patterns.size(), 2u);
  ASSERT_TRUE(r->rule_patterns[0]);
  EXPECT_TRUE(RE2::PartialMatch("my order 42 please", *r->rule_patterns[0]));  // not anchored
  EXPECT_FALSE(r->rule_patterns[1]);
  EXPECT_TRUE(cap.sink().records().empty());
}

TEST_F(RouterTest, UncreatableStoreDirectoryWarnsAndTheRestIsBuilt) {
  // A regular file as a parent makes directory creation fail for any user, whereas a
  // permission-based setup would not stop root.
  std::string blocker = path("file");
  test::write_file(blocker, "x");  // a file where a directory would be needed
  std::string db = blocker + "/sub/traces.db";
  log::ScopedCapture cap("trace");
  // Autotune and the planner are both switched on, to show that losing the store skips the tuning
  // step but does not stop later parts from being built.
  auto r = make(config("store: {path: '" + db + "'}\nheal: {autotune: true}\n"
                       "planner: {enabled: true, model: fast-1, executor: {url: 'http://x'}}\n"));
  EXPECT_FALSE(r->trace_store);
  EXPECT_TRUE(r->plan_catalog);
  auto warns = cap.sink().find("trace store unavailable; continuing without it");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "zelphgw::router");
  ASSERT_TRUE(field(warns[0], "path"));
  // value_text() puts the path in quotes, while numbers such as 700 appear bare.
  EXPECT_EQ(field(warns[0], "path")->value_text(), "\"" + db + "\"");
  ASSERT_TRUE(field(warns[0], "error"));
  EXPECT_TRUE(cap.sink().find("applied miner tuning").empty());
}

TEST_F(RouterTest, StoredTuningAppliedOnlyWithAutotune) {
  std::string db = path("traces.db");
  // "ghost" matches no configured model, so its timeout must be passed over without failing the
  // rest of the tuning.
  seed_kv(db, {{"tuning", R"({"hedge_after_ms":700,"decision_min_confidence":0.6,)"
                          R"("timeouts_secs":{"slow-1":12,"ghost":3},"measured_at_ms":1})"}});
  // The empty decisions section is needed: the test dereferences config.decisions, and the stored
  // confidence needs a section to land in.
  std::string base = "store: {path: '" + db + "'}\nrouting: {hedge: {after_ms: 1500}}\ndecisions: {}\n";
  {
    log::ScopedCapture cap("trace");
    auto r = make(config(base + "heal: {autotune: true}\n"));
    ASSERT_TRUE(r->trace_store);
    EXPECT_EQ(r->config.routing.hedge.after_ms, 700u);
    EXPECT_EQ(r->config.models[1].timeout_secs, 12u);
    // fast-1 has no timeout in the YAML and no entry in the stored tuning, so it stays unset.
    EXPECT_EQ(r->config.models[0].timeout_secs, std::nullopt);
    EXPECT_DOUBLE_EQ(r->config.decisions->min_confidence, 0.6);
    auto info = cap.sink().find("applied miner tuning");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
    ASSERT_TRUE(field(info[0], "hedge_after_ms"));
    EXPECT_EQ(field(info[0], "hedge_after_ms")->value_text(), "700");
  }
  {
    log::ScopedCapture cap("trace");
    // Same database, with the tuning still in it; only the autotune flag is gone, so the YAML
    // values 1500 and 40 survive.
    auto r = make(config(base));
    EXPECT_EQ(r->config.routing.hedge.after_ms, 1500u);
    EXPECT_EQ(r->config.models[1].timeout_secs, 40u);
    EXPECT_TRUE(cap.sink().find("applied miner tuning").empty());
  }
}

TEST_F(RouterTest, CatalogFailureWarnsOnceAndLeavesTheLaneOff) {
  // A device that never ends is refused at once, as a missing file is.
  const std::pair<std::string, std::string> cases[] = {
      {path("missing.yaml"), "\"reading " + path("missing.yaml") + ": No such file or directory (os error 2)\""},
      {"/dev/zero", "\"reading /dev/zero: not a regular file\""},
  };
  for (const auto& [catalog, error] : cases) {
    log::ScopedCapture cap("trace");
    // An inline operation is configured as well, so a null catalog shows that a failed file turns
    // the whole lane off instead of leaving a partial catalog.
    auto r = make(config("planner:\n  enabled: true\n  model: fast-1\n  executor: {url: 'http://x'}\n"
                         "  catalog: '" + catalog + "'\n"
                         "  operations:\n    - {name: op, description: d, examples: [a, b]}\n"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->plan_catalog);
    auto warns = cap.sink().find("planner catalog could not be loaded; planner lane off");
    ASSERT_EQ(warns.size(), 1u);
    ASSERT_TRUE(field(warns[0], "error"));
    EXPECT_EQ(field(warns[0], "error")->value_text(), error);
  }

  // Disabled: no catalog and no warning, even with a missing file.
  log::ScopedCapture quiet("trace");
  // The same missing path as above, so only the enabled flag accounts for the silence.
  auto off = make(config("planner:\n  enabled: false\n  model: fast-1\n  executor: {url: 'http://x'}\n"
                         "  catalog: '" + path("missing.yaml") + "'\n"));
  EXPECT_FALSE(off->plan_catalog);
  EXPECT_TRUE(quiet.sink().records().empty());
}

TEST_F(RouterTest, PersistPathIsTheOnlySourceWhenSet) {
  std::string db = path("traces.db");
  // A valid snapshot is placed in the store so that any fallback to it would show up as a log
  // line.
  seed_kv(db, {{"learned_routes", R"({"routes":[]})"}});
  std::string store = "store: {path: '" + db + "'}\n";
  struct Case {
    std::string name;
    std::optional<std::string> persist_text;  // none: the file does not exist
    std::string message;                      // expected line, or empty for none
    log::Level level = log::Level::Info;
  };
  // A missing file is silent, since no routes may have been saved yet, while a file that exists
  // but does not hold a snapshot object warns. "array" is valid JSON of the wrong shape.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", log::Level::Info},
      {"empty", std::string(), "could not load learned routes", log::Level::Warn},
      {"array", std::string("[]"), "could not load learned routes", log::Level::Warn},
      {"snapshot", std::string(R"({"routes": []})"), "loaded learned routes", log::Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("routes-" + c.name + ".json");
    if (c.persist_text) {
      test::write_file(file, *c.persist_text);
      ::chmod(file.c_str(), 0600);  // a looser mode is a warning of its own
    }
    log::ScopedCapture cap("trace");
    auto r = make(config(store + "routing:\n  learned_routes: {persist_path: '" + file + "'}\n"));
    auto recs = cap.sink().records();
    // The kv snapshot is never consulted while a persist path is set.
    EXPECT_TRUE(cap.sink().find("loaded learned routes from the trace store").empty());
    if (c.message.empty()) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    // Exactly one record, so opening the store and the rest of construction must log nothing
    // themselves.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, c.message);
    EXPECT_EQ(recs[0].level, c.level);
    ASSERT_TRUE(field(recs[0], "path"));
    EXPECT_EQ(field(recs[0], "path")->value_text(), "\"" + file + "\"");
    if (c.level == log::Level::Info) {
      ASSERT_TRUE(field(recs[0], "routes"));
      EXPECT_EQ(field(recs[0], "routes")->value_text(), "0");
    } else {
      EXPECT_TRUE(field(recs[0], "error"));
    }
  }
}

TEST_F(RouterTest, KvSnapshotUsedWithoutPersistPath) {
  std::string db = path("traces.db");
  seed_kv(db, {{"learned_routes", R"({"routes":[]})"}});
  log::ScopedCapture cap("trace");
  auto r = make(config("store: {path: '" + db + "'}\n"));
  auto info = cap.sink().find("loaded learned routes from the trace store");
  ASSERT_EQ(info.size(), 1u);
  ASSERT_TRUE(field(info[0], "routes"));
  EXPECT_EQ(field(info[0], "routes")->value_text(), "0");
  // The store variant carries no path field, unlike the message for a persist file.
  EXPECT_EQ(field(info[0], "path"), nullptr);

  // Not a snapshot: nothing logged.
  std::string other = path("other.db");
  // A separate database keeps the valid snapshot above out of this case. Unlike a bad persist
  // file, a bad stored value gives no warning.
  seed_kv(other, {{"learned_routes", "not json"}});
  log::ScopedCapture quiet("trace");
  auto r2 = make(config("store: {path: '" + other + "'}\n"));
  EXPECT_TRUE(quiet.sink().records().empty());
}

TEST_F(RouterTest, VocabularyAndRouteMemorySettings) {
  std::string vocab = path("vocab.txt");
  // Covers a comment line, CRLF endings, surrounding spaces and a blank line; only Acme and Globex
  // should remain, placed after the inline Initech.
  test::write_file(vocab, "# names\r\n  Acme  \r\n\r\nGlobex\n");
  auto r = make(config("routing:\n  learned_routes: {vocab: [Initech], vocab_file: '" + vocab +
                       "', ttl_secs: 0, max_routes: 0, min_observations: 0, min_similarity: 0.5}\n"));
  const auto& s = r->route_memory.settings();
  EXPECT_EQ(s.vocab, (std::vector<std::string>{"Initech", "Acme", "Globex"}));
  // Zero is raised to 1 for the three integer settings, while min_similarity passes through
  // unchanged.
  EXPECT_EQ(s.ttl_secs, 1u);
  EXPECT_EQ(s.max_routes, 1u);
  EXPECT_EQ(s.min_observations, 1u);
  EXPECT_DOUBLE_EQ(s.min_similarity, 0.5);

  log::ScopedCapture cap("trace");
  auto missing = make(config("routing:\n  learned_routes: {vocab: [Initech], vocab_file: '" + path("none.txt") +
                             "'}\n"));
  // An unreadable vocabulary file costs only its own terms; the inline ones are kept.
  EXPECT_EQ(missing->route_memory.vocab(), (std::vector<std::string>{"Initech"}));
  // The operator is told which file was not used, and why.
  const auto records = cap.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  ASSERT_FALSE(records[0].fields.empty());
  EXPECT_EQ(records[0].fields[0].name, "path");
  EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), path("none.txt"));
}

TEST_F(RouterTest, DecisionEngineClientOnlyForExternalWithUrl) {
  ::setenv("ZELPH_ROUTER_TEST_KEY", "k-123", 1);
  ::setenv("ZELPH_ROUTER_TEST_EMPTY", "", 1);
  // The config names an environment variable, not the key, and the value is resolved while the
  // Router is built, so the variables are set beforehand.
  auto ext = make(config("decisions: {engine: external, url: 'http://e', api_key_env: ZELPH_ROUTER_TEST_KEY}\n"));
  ASSERT_TRUE(ext->decision_engine);
  EXPECT_EQ(ext->decision_engine->bearer_key, "k-123");
  EXPECT_TRUE(ext->decision_engine->http);
  EXPECT_EQ(ext->decision_engine->config.url, "http://e");

  auto empty = make(config("decisions: {engine: external, url: 'http://e', api_key_env: ZELPH_ROUTER_TEST_EMPTY}\n"));
  ASSERT_TRUE(empty->decision_engine);
  // The engine is still built without a key; bearer_key is simply absent.
  EXPECT_EQ(empty->decision_engine->bearer_key, std::nullopt);

  // Both conditions are needed: a native engine gets no client even with a URL, and an external
  // one gets none without it.
  EXPECT_FALSE(make(config("decisions: {engine: native, url: 'http://e'}\n"))->decision_engine);
  EXPECT_FALSE(make(config("decisions: {engine: external}\n"))->decision_engine);
}

TEST_F(RouterTest, OfflineHasNoProvidersNorPrompts) {
  std::string db = path("traces.db");
  auto r = Router::offline(config("store: {path: '" + db + "'}\n"), ioc_.get_executor());
  ASSERT_TRUE(r.ok());
  // offline() bypasses make(), so the writer has to be registered by hand for TearDown to wait on
  // it.
  writers_.push_back((*r)->trace_store->writer_exited());
  EXPECT_TRUE((*r)->provider_clients.empty());
  EXPECT_TRUE((*r)->prompt_set.prompts.empty());
  EXPECT_FALSE((*r)->prompt_set.default_name);
  EXPECT_TRUE((*r)->trace_store);
}

TEST_F(RouterTest, ModelHealthThroughTheRouter) {
  // options carries only a pointer to the clock, so it is declared before the Router and destroyed
  // after it.
  ManualClock clock;
  RouterOptions options;
  options.clock = &clock;
  auto r = make(config("routing: {error_cooldown_secs: 0, max_latency_ms: 250}\n"), {}, options);

  r->record_call("fast-1", AttemptOutcome::Ok, 0, 0.0, false);
  r->record_call("fast-1", AttemptOutcome::Ok, 100, 0.0, false);
  auto snap = r->stats_snapshot();
  // The first sample, 0 ms, seeds the average and is not taken for "no data yet". The second then
  // counts for a fifth: 0.8 * 0 + 0.2 * 100 = 20.
  EXPECT_DOUBLE_EQ(snap.at("fast-1").ewma_latency_ms, 20.0);
  // slow-1 has max_concurrency 0: listed although never called, one call at a time.
  ASSERT_TRUE(snap.count("slow-1"));
  EXPECT_EQ(snap.at("slow-1").calls, 0u);
  {
    // The grant holds the slot for as long as it lives. With max_concurrency 0 treated as 1, a
    // second request inside this block is refused, and the one after it succeeds because the
    // block's end gave the slot back.
    SlotGrant first = r->try_acquire_model_slot("slow-1");
    EXPECT_EQ(first.kind, SlotGrant::Kind::Granted);
    EXPECT_EQ(r->stats_snapshot().at("slow-1").in_flight, 1u);
    EXPECT_EQ(r->try_acquire_model_slot("slow-1").kind, SlotGrant::Kind::Refused);
  }
  EXPECT_EQ(r->try_acquire_model_slot("slow-1").kind, SlotGrant::Kind::Granted);
  EXPECT_EQ(r->try_acquire_model_slot("fast-1").kind, SlotGrant::Kind::Unlimited);

  r->start_cooldown("fast-1");  // error_cooldown_secs 0: over at once
  // Nothing moves the manual clock between the two calls, so a cooldown that ends exactly now must
  // count as over.
  EXPECT_FALSE(r->in_cooldown("fast-1"));

  // Exact comparison works because the clock is manual. Without a request value the configured 250
  // ms applies, 0 is raised to 1 ms, and a value too large to add saturates at the maximum instead
  // of wrapping into the past.
  EXPECT_EQ(request_deadline(*r, std::nullopt), clock.now() + 250ms);
  EXPECT_EQ(request_deadline(*r, 0), clock.now() + 1ms);
  EXPECT_EQ(request_deadline(*r, UINT64_MAX), MonoTime::max());

  // No phrases are configured here, so this matches a built-in one, ignoring case and inside a
  // longer text.
  EXPECT_TRUE(r->has_hedge_phrase("I CANNOT DETERMINE that"));
}

}  // namespace
}  // namespace zelph
