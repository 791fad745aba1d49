// Persisting the Router's learned-route memory where the configuration says
// (the trace store's key/value table, `routing.learned_routes.persist_path`),
// through the file and one-at-a-time machinery of learn/persist.hpp.
// Blocking, except the background start: call it from the blocking pool or
// from a command's own thread of work.
#pragma once

#include <functional>
#include <memory>

#include "util/error.hpp"

namespace zelph {

class Router;

// Writes the snapshot where the configuration says, through the Router's
// RoutePersister. With `persist_path` set, everything below happens with
// the SnapshotFileLock of that file held, so that processes sharing the
// file (a second gateway, `mine --apply`) take turns and none writes over
// routes it has not read: when the file was replaced since this process
// last wrote or read it, it is read (at most max_snapshot_bytes of
// `max_routes`, what this gateway may write) and its routes are folded
// into the memory by LearnedRouteMemory::adopt_stored_routes; a file that
// cannot be read, or holds no snapshot this gateway reads (over that
// bound, not text, not a snapshot), fails the persist and is left in place,
// neither written over nor set aside. Then, with a trace store, the
// snapshot goes to the kv key "learned_routes" followed by a flush (a full
// queue or a slow writer only waits, at most 10 s for the flush), and the
// same snapshot to the file by `write_snapshot_file`, also when the store
// did not take its copy. The result follows the file, which is what the
// next start reads: a store copy that was not committed is a warning
// ("could not copy learned routes to the trace store; ..."). Without
// `persist_path` the kv value is what another process may have replaced,
// and is folded in the same way (one that cannot be read is logged and not
// folded in), and the result is the store's. Success when nothing is
// configured. Fails, in the context "persisting learned routes to {path}",
// when the lock cannot be taken (also once the persister's lock_give_up()
// has passed), the file cannot be read, or with the operating system's
// error of the file write, sync or rename, after which the target keeps
// its previous content, or the error of a directory sync after the rename
// (the new snapshot is then in place); without `persist_path`, with the
// store's path, with the reason the store's copy was not committed
// (store_write_failure). Blocking.
Result<void> persist_learned_routes(Router& router);

// Asks for a persist that starts after this call and returns at once:
// `done` gets its result (as persist_learned_routes gives it) on the
// blocking-pool thread that made it. No thread waits meanwhile: callers
// that ask while a persist runs are served together by the next one. Any
// thread.
void persist_learned_routes_async(const std::shared_ptr<Router>& router, std::function<void(Result<void>)> done);

}  // namespace zelph
