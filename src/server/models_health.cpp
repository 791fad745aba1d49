/*
 * Builds the two JSON bodies from the router's configuration, start time and statistics. Both
 * handlers leave the request untouched and turn a finished object into a response in a single
 * co_return, so neither suspends part way. They take the router as a shared pointer by value,
 * which keeps it alive for as long as the coroutine frame exists.
 */
#include "server/models_health.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "router/router.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

json::object router_entry(std::string id, uint64_t created) {
  json::object e;
  e["id"] = std::move(id);
  e["object"] = "model";
  e["created"] = created;
  e["owned_by"] = "zelphgw";
  return e;
}

}  // namespace

asio::awaitable<HttpResponse> list_models(std::shared_ptr<Router> router, HttpRequest&) {
  // Clients type "created" as a number: the gateway's start, in whole seconds.
  const int64_t started_ms = router->started_ms();
  // A negative start would wrap to a huge number in the unsigned cast, so it becomes 0. The
  // division drops the milliseconds: 1999 gives 1.
  const uint64_t created = started_ms < 0 ? 0 : static_cast<uint64_t>(started_ms / 1000);
  json::array data;
  data.push_back(router_entry("auto", created));
  for (std::string_view tier : kTierNames) data.push_back(router_entry("auto/" + std::string(tier), created));
  for (const ModelConfig& m : router->config.models) {
    // Filled even when the model has no tags, so clients find an empty array and not a missing
    // key.
    json::array tags;
    for (const std::string& t : m.tags) tags.emplace_back(t);
    json::object e;
    e["id"] = m.name;
    e["object"] = "model";
    e["created"] = created;
    e["owned_by"] = m.provider;
    e["tier"] = tier_name(m.tier);
    e["tags"] = std::move(tags);
    e["context_window"] = m.context_window;
    data.push_back(std::move(e));
  }
  json::object body;
  body["object"] = "list";
  body["data"] = std::move(data);
  co_return json_text_response(write_json(body));
}

asio::awaitable<HttpResponse> health(std::shared_ptr<Router> router, HttpRequest&) {
  // Counted from the statistics, not from the configuration, so this number and the routable count
  // need not agree.
  const uint64_t tracked = router->stats_snapshot().size();
  const auto& models = router->config.models;
  const uint64_t routable =
      static_cast<uint64_t>(std::count_if(models.begin(), models.end(), [](const ModelConfig& m) { return m.routable; }));
  json::object body;
  body["status"] = "ok";
  body["routable_models"] = routable;
  body["models_tracked"] = tracked;
  co_return json_text_response(write_json(body));
}

}  // namespace zelph
