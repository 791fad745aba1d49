#include "server/route_memory_endpoints.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>

#include "api/explanation_json.hpp"
#include "api/intent_json.hpp"
#include "execution/route_persist.hpp"
#include "learn/shapes.hpp"
#include "router/router.hpp"
#include "server/errors.hpp"
#include "server/json_value_body.hpp"
#include "server/learn_endpoint.hpp"
#include "util/free_memory.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/race.hpp"
#include "util/mapped_pages.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// A found text in double quotes, with only quotes and backslashes escaped.
std::string quoted_text(const json::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error invalid_type(const json::value& found, std::string_view expected) {
  std::string what;
  if (found.is_null()) {
    what = "unit value";
  } else if (found.is_string()) {
    what = "string " + quoted_text(found.get_string());
  } else {
    what = describe_json_value(found);
  }
  return Error("invalid type: " + what + ", expected " + std::string(expected));
}

bool memory_all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The message without the reader's " at line {} column {}" ending.
std::string without_position(const std::string& message) {
  constexpr std::string_view kAtLine = " at line ";
  const size_t at = message.rfind(kAtLine);
  if (at == std::string::npos) return message;
  std::string_view rest = std::string_view(message).substr(at + kAtLine.size());
  const size_t col = rest.find(" column ");
  if (col == std::string_view::npos) return message;
  if (!memory_all_digits(rest.substr(0, col)) || !memory_all_digits(rest.substr(col + 8))) return message;
  return message.substr(0, at);
}

// The routes of the array `routes`, read by the snapshot reader. The text
// it reads is written, one route at a time, into mapped pages that go back
// whole (an import may be tens of megabytes).
Result<std::vector<LearnedRoute>> read_routes(const json::value& routes, SnapshotDrops* dropped) {
  if (!routes.is_array()) return invalid_type(routes, "a sequence");
  MappedText text;
  text.append(R"({"routes":[)");
  std::string piece;
  bool first = true;
  for (const json::value& route : routes.get_array()) {
    piece.clear();
    if (!first) piece.push_back(',');
    first = false;
    append_json(piece, route);
    text.append(piece);
  }
  text.append("]}");
  std::string().swap(piece);
  Result<std::vector<LearnedRoute>> read = RouteSnapshot::deserialize(text.view(), dropped);
  if (!read.ok()) return Error(without_position(read.error().message()));
  return read;
}

HttpResponse route_list_response(const std::vector<LearnedRoute>& routes) {
  std::vector<json::value> shown = LearnedRoute::serialize(routes);
  json::object out;
  out["routes"] = json::array(std::make_move_iterator(shown.begin()), std::make_move_iterator(shown.end()));
  return json_text_response(write_json(out));
}

}  // namespace

Result<std::vector<LearnedRoute>> read_route_list(const json::value& body, SnapshotDrops* dropped) {
  if (const json::object* obj = body.if_object()) {
    const json::value* routes = obj->if_contains("routes");
    if (routes == nullptr) return Error("missing field `routes`");
    return read_routes(*routes, dropped);
  }
  if (const json::array* arr = body.if_array()) {
    if (arr->empty()) return Error("invalid length 0, expected struct RouteSnapshot with 1 element");
    Result<std::vector<LearnedRoute>> routes = read_routes(arr->front(), dropped);
    if (!routes.ok()) return routes;
    if (arr->size() > 1) {
      return Error("invalid length " + std::to_string(arr->size()) + ", expected fewer elements in array");
    }
    return routes;
  }
  return invalid_type(body, "struct RouteSnapshot");
}

// The copy may wait for a persist's snapshot, and the answer grows with the
// memory: both run on the blocking pool, never on the shard.
asio::awaitable<HttpResponse> list_routes(std::shared_ptr<Router> router, HttpRequest&) {
  auto list = [router] {
    std::vector<LearnedRoute> routes = router->route_memory.snapshot_routes();
    sort_routes_by_hits(routes);
    return route_list_response(routes);
  };
  co_return co_await run_blocking_detachable(list);
}

asio::awaitable<HttpResponse> export_routes(std::shared_ptr<Router> router, HttpRequest&) {
  auto list = [router] { return route_list_response(router->route_memory.snapshot_routes()); };
  co_return co_await run_blocking_detachable(list);
}

asio::awaitable<HttpResponse> import_routes(std::shared_ptr<Router> router, HttpRequest& request) {
  std::optional<std::string> content_type;
  if (std::optional<std::string_view> ct = request.header("content-type")) content_type.emplace(*ct);
  // Taken while the request is certainly alive; only this handle is used
  // after the body has been read.
  std::shared_ptr<DeadlineHold> deadline = request.deadline_hold;
  CollectedBody collected = co_await request.body();

  // An import may be a whole other gateway's memory, tens of megabytes:
  // parsing and reading it run on the pool (the parsed body in an arena of
  // its own, gone before the job ends), even past a time-out of this
  // request, but change nothing.
  struct Read {
    std::optional<HttpResponse> refused;
    std::vector<LearnedRoute> routes;
  };
  // The pool thread that parsed or merged a large import gives its free
  // memory back once the job is done.
  const size_t body_bytes = collected_bytes(collected);
  auto token = std::make_shared<TaskTracker::Token>(router->background_tasks.start());
  auto read = [token = std::move(token), ctype = std::move(content_type), body_bytes,
               body_in = std::move(collected)]() mutable -> Read {
    (void)token;  // held until the job has ended
    FreeMemoryAfter give_back;
    give_back.note(body_bytes);
    Read out;
    std::variant<json::value, BodyRejection> extracted = extract_json_value(ctype, body_in);
    body_in = CollectedBody();
    if (auto* rejected = std::get_if<BodyRejection>(&extracted)) {
      out.refused = body_rejection_response(std::move(*rejected));
      return out;
    }
    SnapshotDrops dropped;
    Result<std::vector<LearnedRoute>> routes = read_route_list(std::get<json::value>(extracted), &dropped);
    extracted = json::value();
    if (!routes.ok()) {
      out.refused = invalid_request(routes.error().message());
      return out;
    }
    if (dropped.total() > 0) {
      log::warn(kTargetCli, "dropped parts over the route bounds from imported routes",
                {{"templates", dropped.templates}, {"vectors", dropped.vectors}, {"routes", dropped.routes}});
    }
    out.routes = std::move(routes).value();
    return out;
  };
  Read got = co_await run_blocking_detachable(read);
  if (got.refused) co_return std::move(*got.refused);

  // From here the request answers for its merge: the time-out no longer
  // ends it, and the answer comes once the routes are stored. The merge
  // holds the memory lock for a bounded number of routes at a time.
  if (co_await request_abandoned()) co_return not_applied_response();
  if (!hold_deadline(deadline)) co_return not_applied_response();
  auto merge = [router, body_bytes, routes = std::move(got.routes)]() mutable -> uint64_t {
    FreeMemoryAfter give_back;
    give_back.note(body_bytes);
    return router->route_memory.merge_routes(std::move(routes));
  };
  const uint64_t imported = co_await run_blocking(merge);
  // The wait for the persist holds no thread of the pool.
  const StoredCount stored = co_await store_and_count(router);

  json::object out;
  out["imported"] = imported;
  out["stats"] = learn_stats_json(stored.stats);
  add_persisted(out, stored);
  co_return json_text_response(write_json(out));
}

}  // namespace zelph
