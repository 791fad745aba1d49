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

// The text of an answer of every route goes out in groups of about this
// many bytes: each is made on the blocking pool and written before the next
// is made.
constexpr size_t kListGroupBytes = size_t{1} << 20;

// 200 {"routes":[...]} of `routes`, in their order, written a group at a
// time once the head has gone; each route is freed once written, so the
// answer holds the copy and one group at most.
HttpResponse route_list_response(std::vector<LearnedRoute> routes) {
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/json");
  // A JSON text sent in pieces: a comment between them would break it.
  r.keepalive_comments = false;
  auto held = std::make_shared<std::vector<LearnedRoute>>(std::move(routes));
  r.events = [held](EventSink& sink) -> asio::awaitable<void> {
    size_t at = 0;
    for (bool done = false; !done;) {
      auto group = [&]() {
        std::string text;
        if (at == 0) text = "{\"routes\":[";
        while (at < held->size() && text.size() < kListGroupBytes) {
          if (at > 0) text.push_back(',');
          RouteSnapshot::append_endpoint_route(text, (*held)[at]);
          (*held)[at] = LearnedRoute{};
          ++at;
        }
        if (at == held->size()) {
          text += "]}";
          std::vector<LearnedRoute>().swap(*held);
          done = true;
        }
        return text;
      };
      const std::string text = co_await run_blocking(group);
      if (!co_await sink.write(text)) co_return;
    }
  };
  return r;
}

}  // namespace

// The copy may wait for a persist's snapshot, and the answer grows with the
// memory: both run on the blocking pool, never on the shard.
asio::awaitable<HttpResponse> list_routes(std::shared_ptr<Router> router, HttpRequest&) {
  auto list = [router] {
    std::vector<LearnedRoute> routes = router->route_memory.snapshot_routes();
    sort_routes_by_hits(routes);
    return route_list_response(std::move(routes));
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

  // An import may be a whole other gateway's memory, tens of megabytes: it
  // is read on the pool route by route into one list (no tree of the body
  // is made), even past a time-out of this request, but changes nothing
  // until the whole body has been read.
  struct Read {
    std::optional<HttpResponse> refused;
    std::vector<LearnedRoute> routes;
    size_t body_routes = 0;  // the body's routes, those over the bounds included
  };
  // The pool thread that read or merged a large import gives its free
  // memory back once the job is done.
  const size_t body_bytes = collected_bytes(collected);
  auto token = std::make_shared<TaskTracker::Token>(router->background_tasks.start());
  auto read = [token = std::move(token), ctype = std::move(content_type), body_bytes,
               body_in = std::move(collected)]() mutable -> Read {
    (void)token;  // held until the job has ended
    FreeMemoryAfter give_back;
    give_back.note(body_bytes);
    Read out;
    std::variant<std::string_view, BodyRejection> checked = check_json_body(ctype, body_in);
    if (auto* rejected = std::get_if<BodyRejection>(&checked)) {
      out.refused = body_rejection_response(std::move(*rejected));
      return out;
    }
    SnapshotDrops dropped;
    JsonFailure failure;
    Result<std::vector<LearnedRoute>> routes = read_route_list(std::get<std::string_view>(checked), failure, &dropped);
    body_in = CollectedBody();
    if (!routes.ok()) {
      if (failure.is_data()) {
        out.refused = invalid_request(routes.error().message());
      } else {
        out.refused = body_rejection_response(json_read_rejection(failure));
      }
      return out;
    }
    if (dropped.total() > 0) {
      log::warn(kTargetCli, "dropped parts over the route bounds from imported routes",
                {{"templates", dropped.templates}, {"vectors", dropped.vectors}, {"routes", dropped.routes}});
    }
    out.routes = std::move(routes).value();
    out.body_routes = out.routes.size() + dropped.routes;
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
    size_t held = 0;
    router->route_memory.merge_routes(std::move(routes), &held);
    return held;
  };
  const uint64_t imported = co_await run_blocking(merge);
  const uint64_t dropped = got.body_routes - std::min<uint64_t>(imported, got.body_routes);
  // The wait for the persist holds no thread of the pool.
  const StoredCount stored = co_await store_and_count(router);

  json::object out;
  out["imported"] = imported;
  out["dropped"] = dropped;
  out["stats"] = learn_stats_json(stored.stats);
  add_persisted(out, stored);
  co_return json_text_response(write_json(out));
}

}  // namespace zelph
