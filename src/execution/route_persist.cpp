#include "execution/route_persist.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "learn/persist.hpp"
#include "learn/route_bounds.hpp"
#include "learn/route_memory.hpp"
#include "router/router.hpp"
#include "store/store_reader.hpp"
#include "util/async.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

void log_adopted(size_t adopted, const std::string& source) {
  if (adopted > 0) {
    log::info(kTargetCli, "folded in learned routes stored by another process",
              {{"source", source}, {"routes", static_cast<uint64_t>(adopted)}});
  }
}

// Another writer (a second gateway on the same file, the miner's --apply)
// may have replaced the stored file since this process last wrote or read
// it: its routes and quarantine marks are taken in before the file is
// written over. Runs with the file's lock held, inside the persister, so
// `own_file` is this run's alone. A file that holds no snapshot is set
// aside (kept beside it as "{file}.bad-{ms}") and the persist goes on.
// Fails when the file cannot be read, or is a snapshot over the bound of
// what this gateway may write: a peer with a larger max_routes may have
// answered for the routes in it, so it is left in place for its owner.
Result<void> adopt_foreign_file(Router& router, const std::string& path) {
  RoutePersister& persister = router.route_persister;
  std::optional<FileStamp> now = file_stamp(path);
  if (!now || now == persister.own_file) return {};
  const size_t bound = static_cast<size_t>(std::min<uint64_t>(
      max_snapshot_bytes(router.config.routing.learned_routes.effective_max_routes()), std::numeric_limits<size_t>::max()));
  ZELPH_TRY_ASSIGN(StoredSnapshot stored, read_stored_snapshot(path, bound, router.health().clock().wall_ms()));
  switch (stored.state) {
    case StoredSnapshot::State::OverBound:
      return Error(stored.error);
    case StoredSnapshot::State::SetAside:
      log::warn(kTargetCli, "set aside a routes file that holds no snapshot of learned routes",
                {{"path", path}, {"error", stored.error}, {"moved_to", stored.moved_to}});
      return {};
    case StoredSnapshot::State::Read:
      log_adopted(router.route_memory.adopt_stored_routes(std::move(stored.routes)), path);
      return {};
    case StoredSnapshot::State::Missing:
    case StoredSnapshot::State::NoSnapshot:  // not asked for
      return {};
  }
  return {};
}

// The same for the trace store's copy, when no file is configured.
void adopt_foreign_kv(Router& router) {
  RoutePersister& persister = router.route_persister;
  std::optional<std::string> stored = kv_get(router.trace_store->path(), "learned_routes");
  if (!stored) return;
  const uint64_t hash = stable_hash_str(*stored);
  if (hash == persister.own_kv_hash) return;
  Result<std::vector<LearnedRoute>> routes = RouteSnapshot::deserialize(*stored);
  if (!routes.ok()) {
    log::warn(kTargetCli, "stored learned routes changed by another process could not be read; not folded in",
              {{"source", "kv:learned_routes"}, {"error", routes.error().message()}});
    return;
  }
  log_adopted(router.route_memory.adopt_stored_routes(std::move(routes).value()), "kv:learned_routes");
}

// The trace store's copy of `text`; the reason it was not committed, if so.
std::optional<Error> store_copy(Router& router, std::string text, bool keep_hash) {
  if (keep_hash) router.route_persister.own_kv_hash = stable_hash_str(text);
  auto tally = std::make_shared<StoreWriteTally>();
  router.trace_store->put_kv("learned_routes", std::move(text), tally);
  const bool flushed = router.trace_store->flush();
  if (tally->committed() > 0) return std::nullopt;
  return store_write_failure(*router.trace_store, *tally, flushed);
}

Result<void> persist_once(Router& router) {
  const auto& path = router.config.routing.learned_routes.persist_path;
  if (!router.trace_store && !path) return {};
  std::optional<Error> store_failed;
  uint64_t covers = 0;
  if (!path) {
    adopt_foreign_kv(router);
    if (auto failed = store_copy(router, router.route_memory.snapshot_text(&covers), true)) {
      return std::move(*failed).context("persisting learned routes to " + router.trace_store->path());
    }
    router.route_memory.forget_stored(covers);
    return {};
  }
  auto in_context = [&path](Error e) { return std::move(e).context("persisting learned routes to " + *path); };
  // Reading the file, folding it in and renaming the new one over it are
  // one step against every other process persisting to the same file: the
  // lock beside it is held throughout, so no route another gateway has
  // answered for is written over unread.
  std::optional<Error> file_failed;
  std::optional<SnapshotFileLock> lock;
  if (Result<std::string> target = snapshot_target(*path, true); !target.ok()) {
    file_failed = std::move(target).error();
  } else if (Result<SnapshotFileLock> held = SnapshotFileLock::acquire(*target, &router.route_persister); !held.ok()) {
    file_failed = std::move(held).error();
  } else {
    lock.emplace(std::move(held).value());
    if (Result<void> adopted = adopt_foreign_file(router, *path); !adopted.ok()) {
      file_failed = std::move(adopted).error().context("its routes could not be read, so it was not written over");
    }
  }
  // One copy for both targets; the copy holds the memory lock only for the
  // routes that changed since the last one. The store takes its copy also
  // when the file cannot be written.
  std::string text = router.route_memory.snapshot_text(&covers);
  if (router.trace_store) store_failed = store_copy(router, text, false);
  if (file_failed) return in_context(std::move(*file_failed));
  // The file is written even when the store failed: it is the other copy.
  FileStamp written;
  Result<void> r = write_snapshot_file(*path, text, &written);
  // Once renamed (also when only the directory sync failed) the file is ours.
  if (written.ino != 0 && file_stamp(*path) == written) router.route_persister.own_file = written;
  if (!r.ok()) return in_context(std::move(r).error());
  router.route_memory.forget_stored(covers);
  // The file is what the next start reads, so the persist succeeded; the
  // store's copy that did not make it is said here.
  if (store_failed) {
    log::warn(kTargetCli, "could not copy learned routes to the trace store; the persist file holds them",
              {{"path", *path},
               {"store", router.trace_store->path()},
               {"error", store_failed->chain_text()}});
  }
  return {};
}

}  // namespace

Result<void> persist_learned_routes(Router& router) {
  return router.route_persister.run([&router] { return persist_once(router); });
}

void persist_learned_routes_async(const std::shared_ptr<Router>& router, std::function<void(Result<void>)> done) {
  std::weak_ptr<Router> weak = router;
  // The persist holds the Router while it runs; the persister lives in it.
  auto persist = [weak]() -> Result<void> {
    std::shared_ptr<Router> held = weak.lock();
    if (!held) return Error("the gateway has stopped");
    return persist_once(*held);
  };
  // The run holds the Router (and so the persister it runs in) until it
  // ends; the persister keeps only this weak form, never a cycle.
  auto start = [weak](std::function<void()> job) {
    std::shared_ptr<Router> held = weak.lock();
    if (!held) return;
    boost::asio::post(blocking_pool(), [held = std::move(held), job = std::move(job)] { job(); });
  };
  router->route_persister.run_async(std::move(persist), std::move(done), start);
}

}  // namespace zelph
