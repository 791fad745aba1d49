// The Router: the one routing state of a command. Built once at start (by
// gateway assembly, or offline for `route` and `eval`), then shared by
// reference counting between the server, the command and background tasks.
// Fixed members are read without a lock from any thread; each runtime table
// has its own lock, never held across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/attempt_outcome.hpp"
#include "api/route_result.hpp"
#include "api/route_request.hpp"
#include "config/config.hpp"
#include "learn/identity_cache.hpp"
#include "learn/pending.hpp"
#include "learn/persist.hpp"
#include "learn/route_memory.hpp"
#include "native/engine_client.hpp"
#include "native/native_model.hpp"
#include "planner/catalog_load.hpp"
#include "prompts/prompt.hpp"
#include "router/model_health.hpp"
#include "router/response_cache.hpp"
#include "router/runtime_tables.hpp"
#include "store/trace_store.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/task_tracker.hpp"

// Held by pointer or taken by value in declarations only, so users of the
// Router do not all compile Asio, the HTTP client and the provider interface;
// a unit that calls into them includes their headers itself.
namespace boost::asio {
class any_io_executor;
}
namespace re2 {
class RE2;
}

namespace zelph {

class HttpClient;
class Provider;
template <typename T>
class SingleFlight;

// Provider name -> its client, as gateway assembly built them.
using ProviderMap = std::map<std::string, std::shared_ptr<Provider>>;

// What a reload of the native models installed: a plan model, a tool model.
// The skill model is reloaded too but not reported.
struct NativeReload {
  bool plan = false;
  bool tool = false;
};

struct RouterOptions {
  const Clock* clock = nullptr;  // monotonic time of cooldowns and deadlines; null: the system clock
  // `check`: what the start-up reads is examined as `serve` examines it, but
  // no file of the gateway's is changed: loose modes of the routes file and
  // the trace store are reported and left, a routes file that holds no
  // snapshot is left where it is, no lock file, identity key, trace store or
  // temporary file is made or removed.
  bool inspect_only = false;
};

class Router {
 public:
  // Builds the routing state from `config` (the Router's own copy, which the
  // stored miner tuning may change), `prompts` and `providers`, in a fixed
  // order: model slots, rule patterns, trace store, miner tuning, planner
  // catalog, decision-engine client, native models, learned-route memory and
  // its stored routes, HTTP client. Optional parts that cannot be prepared
  // are logged (target "zelphgw::router") and left out. Fails only when no
  // HTTP client can be created at all. Blocks the calling thread while it
  // reads files and the store: start-up calls it once, from the command's
  // coroutine on an io_context worker before anything else is scheduled
  // there, so the wait delays no request; a later caller must not block a
  // worker that serves requests. HTTP clients run their transfers on
  // `executor`.
  static Result<std::shared_ptr<Router>> create(Config config, PromptSet prompts, ProviderMap providers,
                                                boost::asio::any_io_executor executor, RouterOptions options = {});

  // `create` without prompts and without providers, so no model can ever be
  // called; everything else is prepared the same way.
  static Result<std::shared_ptr<Router>> offline(Config config, boost::asio::any_io_executor executor,
                                                 RouterOptions options = {});

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // ---- fixed after construction ----
  const Config config;
  std::optional<TraceStore> trace_store;  // the handle itself is safe from any thread
  // Why a configured store could not be opened (absent when it was, or when
  // none is configured): the offline commands that need it end with it.
  const std::optional<Error> trace_store_error;
  LearnedRouteMemory route_memory;  // its own lock
  // The key of the identity digests the route memory keeps with its
  // templates (learn/template_agreement.hpp): kept with the gateway's own
  // state, beside the persist file or in the trace store, never in a
  // snapshot, so that digests stay comparable across restarts and nothing
  // that reads a routes file can test a guess of a user or system text.
  const IdentityKey identity_key;
  // Why start-up would not read the identity key file: a folder on the way
  // that other users may change (the rule of the data folder), a link, or
  // anything but a regular file at its name, in the words the start-up
  // logged as an error: `check` fails with them. The run uses a key of its
  // own.
  const std::optional<Error> identity_key_refused;
  // Runs the persists of route_memory one at a time (learn/persist.hpp).
  RoutePersister route_persister;
  // One entry per `routing.rules` entry; null where the rule has no pattern
  // or it did not compile. Compiled as written.
  const std::vector<std::shared_ptr<const re2::RE2>> rule_patterns;
  // One entry per `routing.rules` entry: its keywords, lower-cased.
  const std::vector<std::vector<std::string>> rule_keywords;
  const PromptSet prompt_set;
  const std::optional<PlanCatalog> plan_catalog;  // absent: the planner lane is off
  const std::optional<DecisionEngineClient> decision_engine;
  const std::shared_ptr<HttpClient> http_client;
  const ProviderMap provider_clients;

  // ---- runtime tables, each under its own lock ----
  LockedTable<ParkedMap<PendingTemplate>> pending_templates;  // tool-call id ->
  LockedTable<ParkedMap<PendingLearn>> pending_learn;         // tool-call id ->
  LockedTable<ParkedMap<PendingObservation>> pending_observations;  // tool-call id ->
  InflightMap inflight;
  LockedTable<StringMap<UserBucket>> user_budgets;                  // user id ->
  LockedTable<ShadowToolMap> shadow_tool_decisions;                 // stable hash of the question ->
  LockedTable<ServedCallTable> served_route_calls;                 // tool-call id ->
  NativeModelCell plan_model;
  NativeModelCell tool_model;
  NativeModelCell skill_model;
  ResponseCache response_cache;  // its own lock
  // The identity texts' digests of recent requests, under identity_key: a
  // client's system text sent with every request is read once.
  mutable IdentityCache identity_cache;  // its own lock
  // Work that goes on after its request has been answered (learning from a
  // streamed tool call); `serve` waits for it before the final persist.
  TaskTracker background_tasks;

  // ---- native decision models (router/native_slots.cpp) ----
  // The reload under way and the one its latecomers wait for, shared by the
  // callers of reload_native_models_shared (router/native_reload.hpp); its
  // own lock.
  const std::shared_ptr<SingleFlight<NativeReload>> native_reloads;
  // Loads the plan, tool and skill models from the trace store and the
  // models file (read and parsed once; no lock held), then installs each one found, in the order
  // skill, plan, tool, each under its slot's write lock for the swap alone.
  // A task with nothing found keeps its model; a slot is never emptied.
  // Never fails. Blocks (database and file reads): call it through
  // reload_native_models_shared, which runs one reload at a time.
  NativeReload reload_native_models();
  // Copies of the models in place under "plan", "tool" and "skill" (only
  // those present), format "zelphgw-models/1", exported now.
  ModelsFile export_models() const;
  // {"plan", "tool", "skill"}: each native_model_summary of the model in
  // place, or null. Reads one slot at a time.
  boost::json::object native_models_summary() const;

  // ---- response cache policy (router/cache_ops.cpp) ----
  // Whether the cache may be used for `request`: the cache is enabled, the
  // mode is not bypass, and under question_only with require_cache_key the
  // request carries a non-empty cache key (else a warning is logged, once
  // per call).
  bool is_cacheable(const RouteRequest& request) const;
  // Whether the plan stage takes `request` under `decision`: the planner lane
  // is on, the request carries no tools, pins no model, needs no
  // clarification or abstention, is single-turn (unless `planner.multi_turn`)
  // and its intent is one of `planner.intents`.
  bool plan_stage_admits(const RouteRequest& request, const RouteExplanation& decision) const;
  // The request's key and scope under `cache.scope`. When the plan stage
  // admits the request (whose answer may then be the executor's, computed
  // for the user it was told), the user is part of both, so no answer, hit
  // or in-flight request is shared between two users.
  CacheKey cache_key(const RouteRequest& request, const RouteExplanation& decision) const;
  // Stores the answer of `route` when the request is cacheable, the answer
  // did not come from the cache, is no clarification or abstention, is not
  // hedged, and carries a tool call or reaches `cache.min_confidence`.
  // `vector` is kept only for a request with exactly one non-system message.
  // `key`, when given, is the request's cache_key(), already computed; else
  // it is computed under the route's own `decision`. `slots`, when given, is
  // the question's question_slots_digest(), already computed with `vector`.
  void cache_store(const RouteRequest& request, const RouteResult& route, std::optional<std::vector<float>> vector,
                   const std::optional<CacheKey>& key = std::nullopt,
                   std::optional<Digest128> slots = std::nullopt);

  // ---- trace rows (router/trace_rows.cpp) ----
  // Each builds one row of the traces table and queues it without waiting;
  // without a trace store they return at once. None fails or blocks.
  //
  // One served request: surface "complete" or "stream", and either the
  // route's result or the display text of its error, never both.
  void record_served_trace(std::string_view surface, const RouteRequest& request, const RouteResult* result,
                           std::optional<std::string_view> error, uint64_t latency_ms);
  // A decision taken in shadow mode beside the one acted on; `task` is "plan"
  // or "tool", `latency_us` the shadow decision's own time.
  void record_shadow_trace(const RouteRequest& request, std::string_view task, std::string_view shadow,
                           double confidence, std::string_view acted, uint64_t latency_us);
  // A training label of `task` for the request's question.
  void record_label_trace(const RouteRequest& request, std::string_view task, std::string_view label);
  // As record_label_trace for a bare question.
  void record_text_label(std::string_view task, std::string_view question, std::string_view label);
  // As record_label_trace, for offline labelling, where a label counted as
  // recorded must not be dropped: waits for room in the store's queue (at
  // most kStoreRecordWait) and fails with the store's reason when the row
  // could not be queued. Success without a trace store. Blocks the calling
  // thread: call it through run_blocking from a coroutine. `tally`, when
  // given, learns whether the row was committed.
  Result<void> record_label_waiting(const RouteRequest& request, std::string_view task, std::string_view label,
                                    std::shared_ptr<StoreWriteTally> tally = nullptr);
  // The "skill" label of a request that names its prompts explicitly.
  void record_skill_label(const RouteRequest& request);

  // ---- per-user spend ----
  // Adds `cost_usd` to the user's spent total when per-user budgets are
  // configured, the user already has a budget entry and the cost is above 0.
  void add_user_spend(const std::optional<std::string>& user, double cost_usd);

  // ---- model health (slots, cooldowns, statistics) ----
  // Counts one call of `model` (its configured name).
  void record_call(std::string_view model, AttemptOutcome outcome, uint64_t latency_ms, double cost_usd,
                   bool timed_out) {
    health_.record_call(model, outcome, latency_ms, cost_usd, timed_out);
  }
  // A copy of the statistics; every model with `max_concurrency` is listed,
  // with `in_flight` the permits held right now.
  std::map<std::string, ModelStats> stats_snapshot() const { return health_.stats_snapshot(); }
  // Cools `model` down for `routing.error_cooldown_secs` from now.
  void start_cooldown(std::string_view model) { health_.start_cooldown(model); }
  bool in_cooldown(std::string_view model) const { return health_.in_cooldown(model); }
  std::optional<std::chrono::nanoseconds> cooldown_left(std::string_view model) const {
    return health_.cooldown_left(model);
  }
  // Unlimited, a permit (returned when dropped), or refused. Never waits.
  SlotGrant try_acquire_model_slot(std::string_view model) { return health_.try_acquire_slot(model); }
  // Whether `text`, ASCII letters lowered, holds one of the hedge phrases.
  bool has_hedge_phrase(std::string_view text) const { return health_.has_hedge_phrase(text); }
  const ModelHealth& health() const { return health_; }
  // When the Router was built, in wall-clock milliseconds since the epoch.
  int64_t started_ms() const { return started_ms_; }

 private:
  struct Parts;
  Router(Parts&& parts, const Clock& clock);

  ModelHealth health_;
  int64_t started_ms_;
};

// The deadline of one request: now + its maximum latency (else
// `routing.max_latency_ms`), at least 1 ms, on the monotonic clock; saturates
// instead of overflowing.
MonoTime request_deadline(const Router& router, std::optional<uint64_t> max_latency_ms);

// The client of the model's provider, or null when the Router has none.
std::shared_ptr<Provider> provider_of(const Router& router, const ModelConfig& model);

}  // namespace zelph
