// persist_learned_routes (declared in learn/persist.hpp): it reads the Router,
// which the learn layer may not include.

#include <mutex>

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
  if (router.trace_store) {
    router.trace_store->put_kv("learned_routes", RouteSnapshot::serialize(router.route_memory.snapshot_routes()));
    router.trace_store->flush();
  }
  const auto& path = router.config.routing.learned_routes.persist_path;
  if (!path) return {};
  std::lock_guard lk(file_persist_mutex());
  // Taken under the lock, so a later persist never writes an older snapshot.
  const std::string text = RouteSnapshot::serialize(router.route_memory.snapshot_routes());
  return write_snapshot_file(*path, text);
}

}  // namespace zelph
