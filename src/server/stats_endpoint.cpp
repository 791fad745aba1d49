#include "server/stats_endpoint.hpp"

#include <boost/json/object.hpp>

#include "api/explanation_json.hpp"
#include "router/native_reload.hpp"
#include "router/router.hpp"
#include "server/learn_endpoint.hpp"
#include "util/async.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

json::object model_stats_json(const ModelStats& s) {
  json::object o;
  o["calls"] = s.calls;
  o["ok"] = s.ok;
  o["errors"] = s.errors;
  o["refusals"] = s.refusals;
  o["low_confidence"] = s.low_confidence;
  o["timeouts"] = s.timeouts;
  o["ewma_latency_ms"] = json_f64(s.ewma_latency_ms);
  o["total_cost_usd"] = json_f64(s.total_cost_usd);
  o["in_flight"] = s.in_flight;
  return o;
}

}  // namespace

json::array prompt_names_json(const PromptSet& prompts) {
  // std::map orders std::string keys byte by byte (unsigned), a prefix first.
  json::array names;
  for (const auto& entry : prompts.prompts) names.emplace_back(entry.first);
  return names;
}

asio::awaitable<HttpResponse> get_stats(std::shared_ptr<Router> router, HttpRequest&) {
  json::object models;
  for (const auto& [name, stats] : router->stats_snapshot()) models[name] = model_stats_json(stats);

  // The counters and the entry count are two separate reads of the cache.
  const CacheCounters counters = router->response_cache.counters();
  const uint64_t entries = router->response_cache.entry_count();
  json::object cache;
  cache["entries"] = entries;
  cache["exact_hits"] = counters.exact_hits;
  cache["semantic_hits"] = counters.semantic_hits;
  cache["misses"] = counters.misses;
  cache["stores"] = counters.stores;

  json::object out;
  out["models"] = std::move(models);
  out["cache"] = std::move(cache);
  out["learned_routes"] = learn_stats_json(router->route_memory.stats());
  out["decision_models"] = router->native_models_summary();
  out["prompts"] = prompt_names_json(router->prompt_set);
  co_return json_text_response(write_json(out));
}

asio::awaitable<HttpResponse> reload_decisions(std::shared_ptr<Router> router, HttpRequest&) {
  // The reload runs whole on the pool, one at a time (a request that comes
  // during one shares its result); a request that times out stops waiting.
  const NativeReload reloaded = co_await reload_native_models_shared(router);
  json::object flags;
  flags["plan"] = reloaded.plan;
  flags["tool"] = reloaded.tool;
  json::object out;
  out["reloaded"] = std::move(flags);
  out["models"] = router->native_models_summary();
  co_return json_text_response(write_json(out));
}

}  // namespace zelph
