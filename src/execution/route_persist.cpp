#include "execution/route_persist.hpp"

#include <boost/asio/post.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "learn/persist.hpp"
#include "learn/route_memory.hpp"
#include "router/router.hpp"
#include "store/store_reader.hpp"
#include "util/async.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

// Folds in the routes of a stored text that this process did not write.
void adopt_text(Router& router, const std::string& text, const std::string& source) {
  Result<std::vector<LearnedRoute>> routes = RouteSnapshot::deserialize(text);
  if (!routes.ok()) {
    log::warn(kTargetCli, "stored learned routes changed by another process could not be read; not folded in",
              {{"source", source}, {"error", routes.error().message()}});
    return;
  }
  const size_t adopted = router.route_memory.adopt_stored_routes(std::move(routes).value());
  if (adopted > 0) {
    log::info(kTargetCli, "folded in learned routes stored by another process",
              {{"source", source}, {"routes", static_cast<uint64_t>(adopted)}});
  }
}

// Another writer (the miner's --apply) may have replaced the stored routes
// since this process last wrote or read them; its routes and quarantine
// marks are taken in before they would be overwritten. Runs inside the
// persister, so `own_*` are this run's alone.
void adopt_foreign_routes(Router& router) {
  RoutePersister& persister = router.route_persister;
  const auto& path = router.config.routing.learned_routes.persist_path;
  if (path) {
    std::optional<FileStamp> now = file_stamp(*path);
    if (!now || now == persister.own_file) return;
    int os_error = 0;
    Result<std::string> text = read_text_file(*path, std::numeric_limits<size_t>::max(), &os_error);
    if (!text.ok()) return;  // the write that follows reports a path that cannot be used
    adopt_text(router, *text, *path);
    return;
  }
  if (!router.trace_store) return;
  std::optional<std::string> stored = kv_get(router.trace_store->path(), "learned_routes");
  if (!stored) return;
  const uint64_t hash = stable_hash_str(*stored);
  if (hash == persister.own_kv_hash) return;
  adopt_text(router, *stored, "kv:learned_routes");
}

Result<void> persist_once(Router& router) {
  const auto& path = router.config.routing.learned_routes.persist_path;
  if (!router.trace_store && !path) return {};
  adopt_foreign_routes(router);
  // One copy for both targets; the copy holds the memory lock only for the
  // routes that changed since the last one.
  std::string text = router.route_memory.snapshot_text();
  std::optional<Error> store_failed;
  if (router.trace_store) {
    if (!path) router.route_persister.own_kv_hash = stable_hash_str(text);
    auto tally = std::make_shared<StoreWriteTally>();
    router.trace_store->put_kv("learned_routes", path ? text : std::move(text), tally);
    const bool flushed = router.trace_store->flush();
    if (tally->committed() == 0) store_failed = store_write_failure(*router.trace_store, *tally, flushed);
  }
  // The file is written even when the store failed: it is the other copy.
  if (path) {
    FileStamp written;
    Result<void> r = write_snapshot_file(*path, text, &written);
    // Once renamed (also when only the directory sync failed) the file is ours.
    if (written.ino != 0 && file_stamp(*path) == written) router.route_persister.own_file = written;
    if (!r.ok()) return std::move(r).error().context("persisting learned routes to " + *path);
  }
  if (store_failed) {
    return std::move(*store_failed).context("persisting learned routes to " + router.trace_store->path());
  }
  return {};
}

}  // namespace

Result<void> persist_learned_routes(Router& router) {
  return router.route_persister.run([&router] { return persist_once(router); });
}

void persist_learned_routes_in_background(std::shared_ptr<Router> router) {
  if (!router->route_persister.queue_background()) return;
  TaskTracker::Token token = router->background_tasks.start();
  auto job = [router = std::move(router), token = std::make_shared<TaskTracker::Token>(std::move(token))] {
    router->route_persister.background_started();
    Result<void> r = persist_learned_routes(*router);
    if (!r.ok()) log::warn(kTargetCli, "could not persist learned routes", {{"error", r.error().chain_text()}});
  };
  boost::asio::post(blocking_pool(), std::move(job));
}

}  // namespace zelph
