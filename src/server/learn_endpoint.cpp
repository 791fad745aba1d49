#include "server/learn_endpoint.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "execution/learning.hpp"
#include "execution/route_persist.hpp"
#include "learn/observed_turn.hpp"
#include "router/router.hpp"
#include "server/errors.hpp"
#include "server/json_value_body.hpp"
#include "server/observed_turn_json.hpp"
#include "util/free_memory.hpp"
#include "util/async.hpp"
#include "util/race.hpp"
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
  // The answer only counts skipped turns; the log says which and why, so a
  // client can mend its turns: the first few each, then one line with the
  // count, so that a call of thousands of bad turns does not crowd the log.
  auto skipped = [&tally](size_t index, const std::string& why) {
    ++tally.skipped;
    if (tally.skipped <= kLoggedSkippedTurns) {
      log::info(kTargetRouter, "learn turn skipped", {{"turn", index}, {"why", why}});
    }
  };
  for (size_t index = 0; index < turns.size(); ++index) {
    Result<ObservedTurn> turn = read_observed_turn(turns[index]);
    if (!turn.ok()) {
      skipped(index, turn.error().chain_text());
      continue;
    }
    std::string why;
    std::optional<std::string> shape = learn_from_observed_turn(router, std::move(turn).value(), &why);
    if (!shape) {
      skipped(index, why);
      continue;
    }
    ++tally.learned;
    if (tally.shapes.size() < kMaxListedShapes &&
        std::find(tally.shapes.begin(), tally.shapes.end(), *shape) == tally.shapes.end()) {
      tally.shapes.push_back(std::move(*shape));
    }
  }
  if (tally.skipped > kLoggedSkippedTurns) {
    log::info(kTargetRouter, "learn turns skipped beyond those logged",
              {{"skipped", static_cast<uint64_t>(tally.skipped)},
               {"not_logged", static_cast<uint64_t>(tally.skipped - kLoggedSkippedTurns)}});
  }
  return tally;
}

asio::awaitable<bool> request_abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool hold_deadline(const std::shared_ptr<DeadlineHold>& deadline) {
  // On the request's executor, as the time-out's own handler: either the
  // time-out has fired (and the answer is its 504) or it never will.
  return !deadline || deadline->hold();
}

HttpResponse not_applied_response() {
  return error_response_with(504, "timeout", "request timed out before its change was applied; nothing was changed");
}

namespace {

// Resumes the caller on its own executor with the result of a persist that
// starts after this call; no thread waits for it meanwhile.
asio::awaitable<Result<void>> persisted_async(std::shared_ptr<Router> router) {
  auto initiation = [](auto handler, std::shared_ptr<Router> r) {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(ex);
    using Handler = decltype(handler);
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto held_work = std::make_shared<std::optional<decltype(work)>>(std::move(work));
    persist_learned_routes_async(r, [held, held_work, ex](Result<void> result) {
      detail::post_back(ex, [held, held_work, result = std::move(result)]() mutable {
        held_work->reset();
        Handler h = std::move(**held);
        held->reset();
        std::move(h)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      initiation, asio::use_awaitable, std::move(router));
}

}  // namespace

asio::awaitable<StoredCount> store_and_count(std::shared_ptr<Router> router) {
  // The routes are in memory and served whatever the persist did: the
  // status stays 200, and the answer says whether they were also stored.
  StoredCount out;
  Result<void> persisted = co_await persisted_async(router);
  if (!persisted.ok()) {
    out.persist_error = persisted.error().chain_text();
    log::warn(kTargetCli, "could not persist learned routes", {{"error", out.persist_error}});
  } else if (std::optional<std::string> why = learned_routes_kept_nowhere(*router)) {
    out.persist_error = std::move(*why);
  } else {
    out.persisted = true;
  }
  out.stats = router->route_memory.stats();
  co_return out;
}

void add_persisted(json::object& answer, const StoredCount& stored) {
  answer["persisted"] = stored.persisted;
  if (!stored.persisted) answer["persist_error"] = stored.persist_error;
}

asio::awaitable<HttpResponse> learn_turns(std::shared_ptr<Router> router, HttpRequest& request) {
  std::optional<std::string> content_type;
  if (std::optional<std::string_view> ct = request.header("content-type")) content_type.emplace(*ct);
  // Taken while the request is certainly alive; only this handle is used
  // after the body has been read.
  std::shared_ptr<DeadlineHold> deadline = request.deadline_hold;
  CollectedBody collected = co_await request.body();

  // Thousands of turns are bulk work, and a large body is parsed on the
  // pool too (into an arena of its own): the job reads and prepares the
  // turns, even past a time-out of this request, but changes nothing.
  struct Staged {
    std::optional<HttpResponse> refused;
    LearnTally tally;
    std::vector<PreparedLearn> steps;
  };
  // Counted as background work, so shutdown (and a test) can wait for a job
  // whose request has gone.
  // The pool thread that staged or stored a large call gives its free
  // memory back once the job is done.
  const size_t body_bytes = collected_bytes(collected);
  auto token = std::make_shared<TaskTracker::Token>(router->background_tasks.start());
  auto stage = [router, token = std::move(token), ctype = std::move(content_type), body_bytes,
                body_in = std::move(collected)]() mutable -> Staged {
    (void)token;  // held until the job has ended
    FreeMemoryAfter give_back;
    give_back.note(body_bytes);
    Staged out;
    std::variant<json::value, BodyRejection> extracted = extract_json_value(ctype, body_in);
    body_in = CollectedBody();
    if (auto* rejected = std::get_if<BodyRejection>(&extracted)) {
      out.refused = body_rejection_response(std::move(*rejected));
      return out;
    }
    json::value& body = std::get<json::value>(extracted);
    json::value* turns = nullptr;
    if (json::object* obj = body.if_object()) turns = obj->if_contains("turns");
    if (turns == nullptr || !turns->is_array()) {
      out.refused = invalid_request(R"(body must be {"turns": [...]})");
      return out;
    }
    if (turns->get_array().size() > kMaxLearnTurns) {
      out.refused = invalid_request("at most 10000 turns per call");
      return out;
    }
    LearnStaging staging(router->route_memory);
    out.tally = learn_turn_values(*router, turns->get_array());
    out.steps = staging.take();
    return out;
  };
  Staged staged = co_await run_blocking_detachable(stage);
  if (staged.refused) co_return std::move(*staged.refused);

  // From here the request answers for its change: the time-out no longer
  // ends it, and the answer comes once the routes are stored, so a client
  // that copies the persist file or stops the gateway on the answer keeps
  // them. The memory takes the steps and the persist runs on the pool.
  if (co_await request_abandoned()) co_return not_applied_response();
  if (!hold_deadline(deadline)) co_return not_applied_response();
  auto apply = [router, body_bytes, steps = std::move(staged.steps)]() mutable {
    FreeMemoryAfter give_back;
    give_back.note(body_bytes);
    router->route_memory.apply_learned(std::move(steps));
  };
  co_await run_blocking(apply);
  // The wait for the persist holds no thread of the pool.
  const StoredCount stored = co_await store_and_count(router);
  LearnTally& tally = staged.tally;

  json::array shapes;
  for (std::string& s : tally.shapes) shapes.emplace_back(std::move(s));
  json::object out;
  out["learned"] = tally.learned;
  out["skipped"] = tally.skipped;
  out["shapes"] = std::move(shapes);
  out["stats"] = learn_stats_json(stored.stats);
  add_persisted(out, stored);
  co_return json_text_response(write_json(out));
}

}  // namespace zelph
