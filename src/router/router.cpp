#include "router/router.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <re2/re2.h>
#include <unistd.h>

#include "learn/clock_words.hpp"
#include "learn/route_bounds.hpp"
#include "native/model_loading.hpp"
#include "native/training.hpp"
#include "providers/http_client.hpp"
#include "router/startup_loading.hpp"
#include "store/store_reader.hpp"
#include "util/regex.hpp"
#include "util/single_flight.hpp"
#include "util/log.hpp"
#include "util/gateway_files.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr std::chrono::seconds kRouterPoolIdle{90};

// Default settings (the default request and connect time-outs) with pooled
// connections closed after 90 idle seconds; when that cannot be built, a
// client with no settings at all (which still has both time-outs).
Result<std::shared_ptr<HttpClient>> make_http_client(const boost::asio::any_io_executor& executor) {
  HttpClientOptions options;
  options.pool_idle_timeout = kRouterPoolIdle;
  auto client = HttpClient::create(executor, options);
  if (client.ok()) return std::move(client).value();
  auto bare = HttpClient::create(executor);
  if (bare.ok()) return std::move(bare).value();
  return Error("could not create an HTTP client: " + bare.error().message);
}

std::vector<std::pair<std::string, uint64_t>> slot_limits(const std::vector<ModelConfig>& models) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const ModelConfig& m : models) {
    if (m.max_concurrency) out.emplace_back(m.name, *m.max_concurrency);
  }
  return out;
}

// A pattern that does not compile leaves its rule without one; the
// configuration check reports it before any router is built.
std::vector<std::shared_ptr<const re2::RE2>> compile_rule_patterns(const std::vector<Rule>& rules) {
  std::vector<std::shared_ptr<const re2::RE2>> out;
  out.reserve(rules.size());
  for (const Rule& rule : rules) {
    std::shared_ptr<const re2::RE2> re;
    if (rule.pattern) {
      auto compiled = compile_pattern(*rule.pattern);
      if (compiled.ok()) re = std::move(compiled).value();
    }
    out.push_back(std::move(re));
  }
  return out;
}

LearnedRouteSettings route_settings(const LearnedRoutes& lr) {
  LearnedRouteSettings s;
  s.vocab = lr.vocab;
  if (lr.vocab_file) {
    // An unreadable vocabulary file leaves the inline list alone; the
    // operator is told which file and why.
    auto extra = read_list_file(*lr.vocab_file);
    if (extra.ok()) {
      for (auto& v : *extra) s.vocab.push_back(std::move(v));
    } else {
      log::warn(kTargetRouter, "learned_routes.vocab_file is not used; the vocabulary is the inline list alone",
                {{"path", *lr.vocab_file}, {"error", extra.error().chain_text()}});
    }
  }
  s.ttl_secs = lr.effective_ttl_secs();
  s.max_routes = lr.effective_max_routes();
  s.min_similarity = lr.min_similarity;
  s.min_observations = lr.effective_min_observations();
  return s;
}

// Fills the memory from exactly one source: the persist file when one is
// configured, else the trace store's kv table.
// Said once per load: what was over the route bounds was not taken in.
void warn_dropped(const std::string& source, const SnapshotDrops& dropped) {
  if (dropped.total() == 0) return;
  log::warn(kTargetRouter, "dropped parts over the route bounds from loaded learned routes",
            {{"source", source},
             {"templates", dropped.templates},
             {"vectors", dropped.vectors},
             {"routes", dropped.routes}});
}

// Said once per load: what was read without the runs it copied waits for
// turns (templates that were served, routes of constants that served calls).
void log_waiting_for_turns(const std::string& source, const WaitingForTurns& waiting) {
  if (waiting.templates == 0 && waiting.routes == 0 && waiting.recomputed == 0) return;
  log::info(kTargetRouter, "learned routes read without the words they copied wait for turns",
            {{"source", source},
             {"templates", waiting.templates},
             {"routes", waiting.routes},
             {"runs_of_another_comparison", waiting.recomputed}});
}

// `routes` counts the routes the load inserted, `kept` those held after the
// memory was trimmed to `max_routes`. With `inspect_only` (`check`)
// nothing on disk changes: no mode is tightened, no lock file made, no
// temporary file removed, and a file that holds no snapshot is left.
void load_stored_routes(Router& router, bool inspect_only) {
  const LearnedRoutes& lr = router.config.routing.learned_routes;
  if (lr.persist_path) {
    const std::string& path = *lr.persist_path;
    const size_t bound = static_cast<size_t>(
        std::min<uint64_t>(max_snapshot_bytes(lr.effective_max_routes()), std::numeric_limits<size_t>::max()));
    const int64_t now_ms = router.health().clock().wall_ms();
    RoutesFileCheck checked = inspect_routes_file(path, !inspect_only);
    for (const std::string& why : checked.warnings) {
      log::warn(kTargetRouter, "check the learned routes file", {{"path", path}, {"reason", why}});
    }
    if (checked.refused) {
      // Another user's link or file where other users may write: nothing
      // is read, and every persist fails naming it.
      log::error(kTargetRouter, "could not load learned routes",
                 {{"path", path}, {"error", checked.refused->chain_text()}});
      return;
    }
    if (checked.lock_refused) {
      log::error(kTargetRouter, "learned routes cannot be persisted until the lock file is removed",
                 {{"path", path}, {"error", checked.lock_refused->chain_text()}});
    }
    // Read under the lock of the file, so that a file set aside is the one
    // read, not one another gateway renamed there meanwhile, and so that
    // the temporary files of a persist that died can go. Where the lock
    // cannot be had (a read-only directory, another user's lock file), a
    // file that holds no snapshot is left where it is: a persist that
    // meets it fails and says so.
    std::optional<SnapshotFileLock> lock;
    Result<std::string> target = snapshot_target(path);
    if (target.ok() && !checked.lock_refused && !inspect_only) {
      if (auto held = SnapshotFileLock::acquire(*target); held.ok()) {
        lock.emplace(std::move(held).value());
        if (const size_t removed = remove_leftover_temps(*target); removed > 0) {
          log::info(kTargetRouter, "removed temporary files an earlier persist left behind",
                    {{"path", path}, {"files", static_cast<uint64_t>(removed)}});
        }
      }
    }
    Result<StoredSnapshot> stored =
        read_stored_snapshot(path, bound, now_ms, lock ? NoSnapshotFile::SetAside : NoSnapshotFile::Leave);
    lock.reset();
    if (!stored.ok()) {
      log::warn(kTargetRouter, "could not load learned routes", {{"path", path}, {"error", stored.error().chain_text()}});
      return;
    }
    switch (stored->state) {
      case StoredSnapshot::State::Missing:
        return;
      case StoredSnapshot::State::NoSnapshot:
      case StoredSnapshot::State::OverBound:
        log::warn(kTargetRouter, "could not load learned routes", {{"path", path}, {"error", stored->error}});
        return;
      case StoredSnapshot::State::SetAside:
        // The next persist would replace the only copy: it was set aside.
        log::warn(kTargetRouter, "could not load learned routes",
                  {{"path", path}, {"error", stored->error}, {"moved_to", stored->moved_to}});
        return;
      case StoredSnapshot::State::Read:
        break;
    }
    // What was read here is this process's own: the first persist need not
    // fold it in again (unless another writer replaced it meanwhile).
    if (stored->stamp) router.route_persister.own_file = stored->stamp;
    warn_dropped(path, stored->dropped);
    WaitingForTurns waiting;
    size_t added = router.route_memory.merge_routes(std::move(stored->routes), nullptr, &waiting);
    router.route_memory.forget_stored(std::nullopt);  // they are the stored ones
    log::info(kTargetRouter, "loaded learned routes",
              {{"path", path}, {"routes", added}, {"kept", router.route_memory.len()}});
    log_waiting_for_turns(path, waiting);
    return;
  }
  if (!router.trace_store) return;
  std::optional<std::string> stored = kv_get(router.trace_store->path(), "learned_routes");
  if (!stored) return;
  router.route_persister.own_kv_hash = stable_hash_str(*stored);
  SnapshotDrops dropped;
  auto routes = RouteSnapshot::deserialize(*stored, &dropped);
  if (!routes.ok()) return;
  warn_dropped("kv:learned_routes", dropped);
  WaitingForTurns waiting;
  size_t added = router.route_memory.merge_routes(std::move(routes).value(), nullptr, &waiting);
  router.route_memory.forget_stored(std::nullopt);
  log::info(kTargetRouter, "loaded learned routes from the trace store",
            {{"routes", added}, {"kept", router.route_memory.len()}});
  log_waiting_for_turns("kv:learned_routes", waiting);
}

}  // namespace

// The identity key in its stored form: 32 lower-case hex digits.
std::optional<IdentityKey> parse_identity_key(std::string_view text) {
  std::optional<Digest128> d = parse_digest_hex(trim_white_space(text));
  if (!d) return std::nullopt;
  return IdentityKey{d->lo, d->hi};
}

IdentityKey fresh_identity_key() {
  // random_id is 32 hex digits from the operating system's random source.
  std::optional<IdentityKey> key = parse_identity_key(random_id());
  return key ? *key : IdentityKey{process_hash_keys()[0], process_hash_keys()[1]};
}

// What reading the identity key file gave: the key, or none (the run then
// uses a key of its own), with the refusal of a file that is not the
// gateway's own where other users may write.
struct KeyFileRead {
  std::optional<IdentityKey> key;
  std::optional<Error> refused;
};

// Reads the key file, making it (0600, never replacing one, in a folder
// made 0700 when missing) when there is none and `may_create` (`serve`);
// no key when it cannot be read or made.
// The file is examined first (the rule of the data folder, nothing but a
// regular file at its name, never a link): what fails is refused, logged as
// an error, and the run uses a key of its own. A key of the gateway's own
// whose mode lets others read it is made 0600 by `serve` and reported by
// `check`, which leaves it.
KeyFileRead identity_key_file(const std::string& path, bool may_create) {
  KeyFileRead out;
  auto refuse = [&out, &path](const std::string& why) {
    out.refused = Error(why + "; it is not read, and the run uses a key of its own");
    log::error(kTargetRouter, "identity key file is refused; using a key for this run",
               {{"path", path}, {"error", out.refused->message()}});
    return out;
  };
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
    return refuse(path + " is a symbolic link; the identity key is read only from a regular file at its name");
  }
  // Everything below is reached through the folder judged. `serve` makes
  // the folder it shares with the routes file, as a persist would; for
  // `check` a missing one holds nothing to read yet.
  std::string missing_folder;
  Result<OpenedFolder> at = open_folder_of(path, FolderRule::DataFolder, may_create, &missing_folder);
  if (!at.ok() && !missing_folder.empty()) return out;
  if (!at.ok()) return refuse(at.error().chain_text());
  const int folder = at->fd.get();
  const char* name = at->name.c_str();
  if (Result<void> regular = refuse_unless_regular_at(folder, at->name, path, false); !regular.ok()) {
    return refuse(regular.error().chain_text());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Examined again on the opened descriptor: the file judged is the file
    // read.
    const int rfd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int os_error = rfd < 0 ? errno : 0;
    if (rfd >= 0) {
      struct stat st {};
      char buf[257];
      ssize_t got = -1;
      if (::fstat(rfd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(rfd);
        return refuse(path + " is " + std::string(file_kind_text(st.st_mode)) + ", not a regular file");
      }
      if (st.st_uid != ::geteuid()) {
        log::warn(kTargetRouter, "identity key file is not a file of this gateway's own; using a key for this run",
                  {{"path", path}, {"owner_uid", std::to_string(st.st_uid)}});
        ::close(rfd);
        return out;
      }
      if ((st.st_mode & 077) != 0) {
        // The key tells who may see a client's answers: only the gateway
        // may read it.
        if (may_create) {
          const bool tightened = ::fchmod(rfd, 0600) == 0;
          log::warn(kTargetRouter, "check the identity key file",
                    {{"path", path},
                     {"reason", path + " had mode " + mode_text(st) + ", open to other users; " +
                                    (tightened ? "made 0600" : "it should be 0600")}});
        } else {
          log::warn(kTargetRouter, "check the identity key file",
                    {{"path", path},
                     {"reason", path + " has mode " + mode_text(st) +
                                    ", open to other users; it should be 0600 (left as it is)"}});
        }
      }
      got = ::read(rfd, buf, sizeof buf);
      ::close(rfd);
      out.key = got > 0 && got < static_cast<ssize_t>(sizeof buf) ? parse_identity_key(std::string_view(buf, got))
                                                                  : std::nullopt;
      if (!out.key) log::warn(kTargetRouter, "identity key file holds no key; using a key for this run", {{"path", path}});
      return out;
    }
    if (os_error == ELOOP) return refuse(path + " is a symbolic link; the identity key is read only from a regular file at its name");
    if (os_error != ENOENT || !may_create) break;
    const IdentityKey key = fresh_identity_key();
    const std::string written = digest_hex(Digest128{key[0], key[1]}) + "\n";
    const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST) continue;  // made meanwhile by another process: read it
      break;
    }
    const bool ok = ::write(fd, written.data(), written.size()) == static_cast<ssize_t>(written.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (ok) {
      out.key = key;
      return out;
    }
    ::unlinkat(folder, name, 0);
    break;
  }
  if (may_create) {
    log::info(kTargetRouter, "could not keep the identity key; templates agreed in this run wait again after a restart",
              {{"path", path}});
  }
  return out;
}

// The identity key (see Router::identity_key): in the file beside
// `persist_path`, else in the trace store's kv table, made on first use
// (not by `check`, which changes nothing); with neither (routes kept in
// memory only), one for this run.
IdentityKey load_identity_key(const Config& config, std::optional<TraceStore>& store, bool may_create,
                              std::optional<Error>& refused) {
  const LearnedRoutes& lr = config.routing.learned_routes;
  if (lr.persist_path) {
    KeyFileRead read = identity_key_file(*lr.persist_path + ".identity-key", may_create);
    refused = std::move(read.refused);
    if (read.key) return *read.key;
    return fresh_identity_key();
  }
  if (store) {
    if (std::optional<std::string> stored = kv_get(store->path(), "route_identity_key")) {
      if (std::optional<IdentityKey> key = parse_identity_key(*stored)) return *key;
    }
    const IdentityKey key = fresh_identity_key();
    if (may_create) store->put_kv("route_identity_key", digest_hex(Digest128{key[0], key[1]}));
    return key;
  }
  return fresh_identity_key();
}

struct Router::Parts {
  Config config;
  std::optional<TraceStore> trace_store;
  std::optional<Error> trace_store_error;
  std::vector<std::shared_ptr<const re2::RE2>> rule_patterns;
  PromptSet prompt_set;
  std::optional<PlanCatalog> plan_catalog;
  std::optional<DecisionEngineClient> decision_engine;
  std::shared_ptr<HttpClient> http_client;
  ProviderMap providers;
  LearnedRouteSettings route_settings;
  IdentityKey identity_key{};
  std::optional<Error> identity_key_refused;
  std::optional<NativeModel> plan_model, tool_model, skill_model;
};

Router::Router(Parts&& p, const Clock& clock)
    : config(std::move(p.config)),
      trace_store(std::move(p.trace_store)),
      trace_store_error(std::move(p.trace_store_error)),
      route_memory(std::move(p.route_settings), clock),
      identity_key(p.identity_key),
      identity_key_refused(std::move(p.identity_key_refused)),
      rule_patterns(std::move(p.rule_patterns)),
      rule_keywords(lowered_rule_keywords(config.routing.rules)),
      prompt_set(std::move(p.prompt_set)),
      plan_catalog(std::move(p.plan_catalog)),
      decision_engine(std::move(p.decision_engine)),
      http_client(std::move(p.http_client)),
      provider_clients(std::move(p.providers)),
      plan_model(std::move(p.plan_model)),
      tool_model(std::move(p.tool_model)),
      skill_model(std::move(p.skill_model)),
      response_cache(config.cache, clock),
      identity_cache(identity_key),
      native_reloads(std::make_shared<SingleFlight<NativeReload>>()),
      health_(slot_limits(config.models), config.routing.error_cooldown_secs, config.routing.cascade.hedge_phrases,
              clock),
      started_ms_(clock.wall_ms()) {}

Result<std::shared_ptr<Router>> Router::create(Config config, PromptSet prompts, ProviderMap providers,
                                               boost::asio::any_io_executor executor, RouterOptions options) {
  Parts p;
  p.config = std::move(config);
  p.prompt_set = std::move(prompts);
  p.providers = std::move(providers);
  Config& cfg = p.config;

  // Model slots are made by the constructor, from the same configuration.
  p.rule_patterns = compile_rule_patterns(cfg.routing.rules);
  // The weekday and month names an identity is read without are gathered
  // once, here, rather than on the first request's thread.
  if (cfg.routing.learned_routes.enabled && !options.inspect_only) clock_word_count();

  // `check` opens no store: opening one writes it (its schema, its journal
  // mode, the recovery of a journal left behind) and makes its side files.
  // `check` examines the store's files instead; one not there yet is left
  // to `serve`.
  if (cfg.store && options.inspect_only) {
    const std::string store_file = store_file_path(cfg.store->path);
    struct stat store_st {};
    if (!store_file.empty() && store_file != ":memory:" && ::lstat(store_file.c_str(), &store_st) != 0 &&
        errno == ENOENT) {
      log::info(kTargetRouter, "no trace store yet; serve creates it", {{"path", cfg.store->path}});
    }
  } else if (cfg.store) {
    TraceStoreOptions store_options;
    store_options.path = cfg.store->path;
    store_options.queue = cfg.store->queue;
    store_options.tighten_modes = !options.inspect_only;
    auto store = TraceStore::open(std::move(store_options));
    if (store.ok()) {
      p.trace_store.emplace(std::move(store).value());
    } else {
      log::warn(kTargetRouter, "trace store unavailable; continuing without it",
                {{"path", cfg.store->path}, {"error", store.error().message()}});
      p.trace_store_error = store.error();
    }
  }
  if (p.trace_store && cfg.heal.autotune) apply_miner_tuning(cfg, p.trace_store->path());

  if (cfg.planner && cfg.planner->enabled) {
    auto catalog = load_plan_catalog(*cfg.planner);
    if (catalog.ok()) {
      p.plan_catalog = std::move(catalog).value();
    } else {
      log::warn(kTargetRouter, "planner catalog could not be loaded; planner lane off",
                {{"error", catalog.error().chain_text()}});
    }
  }

  if (cfg.decisions && cfg.decisions->engine == DecisionEngineKind::External && cfg.decisions->url) {
    ZELPH_TRY_ASSIGN(p.decision_engine, make_decision_engine_client(*cfg.decisions, executor));
  }

  const TraceStore* store = p.trace_store ? &*p.trace_store : nullptr;
  NativeModels loaded = load_native_models(store, cfg);
  p.tool_model = std::move(loaded.tool);
  p.skill_model = std::move(loaded.skill);
  if (!p.skill_model) p.skill_model = train_native_model(skill_training_rows(p.prompt_set.prompts));
  p.plan_model = std::move(loaded.plan);
  if (!p.plan_model && p.plan_catalog) {
    p.plan_model =
        train_native_model(build_examples_index(p.plan_catalog->config.unsupported_examples, p.plan_catalog->operations));
  }

  p.route_settings = route_settings(cfg.routing.learned_routes);
  if (cfg.routing.learned_routes.enabled) {
    p.identity_key = load_identity_key(cfg, p.trace_store, !options.inspect_only, p.identity_key_refused);
  }
  ZELPH_TRY_ASSIGN(p.http_client, make_http_client(executor));

  const Clock& clock = options.clock ? *options.clock : system_clock();
  std::shared_ptr<Router> router(new Router(std::move(p), clock));
  load_stored_routes(*router, options.inspect_only);
  return router;
}

Result<std::shared_ptr<Router>> Router::offline(Config config, boost::asio::any_io_executor executor,
                                                RouterOptions options) {
  return create(std::move(config), PromptSet{}, ProviderMap{}, std::move(executor), options);
}

void Router::add_user_spend(const std::optional<std::string>& user, double cost_usd) {
  if (!user || !config.server.per_user) return;
  // A NaN cost fails the comparison and is never added.
  if (!(cost_usd > 0.0)) return;
  user_budgets.with([&](StringMap<UserBucket>& buckets) {
    auto it = buckets.find(*user);
    if (it != buckets.end()) it->second.spent_usd += cost_usd;
  });
}

MonoTime request_deadline(const Router& router, std::optional<uint64_t> max_latency_ms) {
  return router.health().deadline_after_ms(max_latency_ms.value_or(router.config.routing.max_latency_ms));
}

std::shared_ptr<Provider> provider_of(const Router& router, const ModelConfig& model) {
  auto it = router.provider_clients.find(model.provider);
  if (it == router.provider_clients.end()) return nullptr;
  return it->second;
}

}  // namespace zelph
