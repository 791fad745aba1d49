#include "server/learn_endpoint.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "learn/observed_turn.hpp"
#include "learn/persist.hpp"
#include "router/router.hpp"
#include "server/errors.hpp"
#include "server/json_value_body.hpp"
#include "server/observed_turn_json.hpp"
#include "util/async.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

json::object learn_stats_json(const LearnStats& stats) {
  json::object o;
  o["routes"] = stats.routes;
  o["learned"] = stats.learned;
  o["served"] = stats.served;
  o["rejected_shape"] = stats.rejected_shape;
  return o;
}

LearnTally learn_turn_values(Router& router, const json::array& turns) {
  LearnTally tally;
  for (const json::value& element : turns) {
    Result<ObservedTurn> turn = read_observed_turn(element);
    if (!turn.ok()) {
      ++tally.skipped;
      continue;
    }
    std::optional<std::string> shape = learn_from_observed_turn(router, std::move(turn).value());
    if (!shape) {
      ++tally.skipped;
      continue;
    }
    ++tally.learned;
    if (tally.shapes.size() < kMaxListedShapes &&
        std::find(tally.shapes.begin(), tally.shapes.end(), *shape) == tally.shapes.end()) {
      tally.shapes.push_back(std::move(*shape));
    }
  }
  return tally;
}

void persist_routes_logged_now(Router& router) {
  Result<void> r = persist_learned_routes(router);
  if (!r.ok()) log::warn(kTargetCli, "could not persist learned routes", {{"error", r.error().chain_text()}});
}

asio::awaitable<void> persist_routes_logged(std::shared_ptr<Router> router) {
  auto persist = [router = std::move(router)] { persist_routes_logged_now(*router); };
  co_await run_blocking_detachable(persist);
}

asio::awaitable<HttpResponse> learn_turns(std::shared_ptr<Router> router, HttpRequest& request) {
  std::optional<std::string> content_type;
  if (std::optional<std::string_view> ct = request.header("content-type")) content_type.emplace(*ct);
  const CollectedBody collected = co_await request.body();
  std::variant<json::value, BodyRejection> extracted = extract_json_value(content_type, collected);
  if (auto* rejected = std::get_if<BodyRejection>(&extracted)) {
    co_return text_response(static_cast<uint16_t>(rejected->status), kPlainTextContentType, std::move(rejected->text));
  }
  json::value& body = std::get<json::value>(extracted);

  json::value* turns = nullptr;
  if (json::object* obj = body.if_object()) turns = obj->if_contains("turns");
  if (turns == nullptr || !turns->is_array()) co_return invalid_request(R"(body must be {"turns": [...]})");
  if (turns->get_array().size() > kMaxLearnTurns) co_return invalid_request("at most 10000 turns per call");

  // Thousands of turns are bulk work: the job owns the turns and the Router
  // and runs whole on the pool, even past a time-out of this request.
  struct Learned {
    LearnTally tally;
    LearnStats stats;
  };
  auto learn = [router, turns = std::move(turns->get_array())]() -> Learned {
    Learned out;
    out.tally = learn_turn_values(*router, turns);
    persist_routes_logged_now(*router);
    out.stats = router->route_memory.stats();
    return out;
  };
  Learned learned = co_await run_blocking_detachable(learn);
  LearnTally& tally = learned.tally;
  const LearnStats& stats = learned.stats;

  json::array shapes;
  for (std::string& s : tally.shapes) shapes.emplace_back(std::move(s));
  json::object out;
  out["learned"] = tally.learned;
  out["skipped"] = tally.skipped;
  out["shapes"] = std::move(shapes);
  out["stats"] = learn_stats_json(stats);
  co_return json_text_response(write_json(out));
}

}  // namespace zelph
