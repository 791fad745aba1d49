// persist_learned_routes (declared in learn/persist.hpp): it reads the Router,
// which the learn layer may not include.

#include <memory>
#include <mutex>
#include <optional>

#include "learn/persist.hpp"
#include "learn/route_memory.hpp"
#include "router/router.hpp"

namespace zelph {

namespace {

// The persist task, the final persist of `serve` and the endpoints may
// persist at the same moment; they share one temporary file, so the file
// steps take turns.
std::mutex& file_persist_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<void> persist_learned_routes(Router& router) {
  std::optional<Error> store_failed;
  if (router.trace_store) {
    auto tally = std::make_shared<StoreWriteTally>();
    router.trace_store->put_kv("learned_routes", RouteSnapshot::serialize(router.route_memory.snapshot_routes()),
                               tally);
    const bool flushed = router.trace_store->flush();
    if (tally->committed() == 0) store_failed = store_write_failure(*router.trace_store, *tally, flushed);
  }
  // The file is written even when the store failed: it is the other copy.
  Result<void> file_written;
  if (const auto& path = router.config.routing.learned_routes.persist_path) {
    std::lock_guard lk(file_persist_mutex());
    // Taken under the lock, so a later persist never writes an older snapshot.
    const std::string text = RouteSnapshot::serialize(router.route_memory.snapshot_routes());
    file_written = write_snapshot_file(*path, text);
    if (!file_written.ok()) return std::move(file_written).error().context("persisting learned routes to " + *path);
  }
  if (store_failed) {
    return std::move(*store_failed).context("persisting learned routes to " + router.trace_store->path());
  }
  return {};
}

}  // namespace zelph
