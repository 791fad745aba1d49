// Persisting the Router's learned-route memory where the configuration says
// (the trace store's key/value table, `routing.learned_routes.persist_path`),
// through the file and one-at-a-time machinery of learn/persist.hpp.
// Blocking, except the background start: call it from the blocking pool or
// from a command's own thread of work.
#pragma once

#include <memory>

#include "util/error.hpp"

namespace zelph {

class Router;

// Writes the snapshot where the configuration says, through the Router's
// RoutePersister. With `persist_path` set, everything below happens with
// the SnapshotFileLock of that file held, so that processes sharing the
// file (a second gateway, `mine --apply`) take turns and none writes over
// routes it has not read: when the file was replaced since this process
// last wrote or read it, it is read (at most `server.max_body_mb`) and its
// routes are folded into the memory by
// LearnedRouteMemory::adopt_stored_routes; a file that holds no snapshot
// (too large, not text, not a snapshot) is set aside as "{file}.bad-{ms}"
// with a warning; one that cannot be read at all fails the persist and is
// not written over. Then, with a trace store, the snapshot goes to the kv
// key "learned_routes" followed by a flush (a full queue or a slow writer
// only waits, at most 10 s for the flush), and the same snapshot to the
// file by `write_snapshot_file`, also when the store did not take its copy.
// Without `persist_path` the kv value is what another process may have
// replaced, and is folded in the same way (one that cannot be read is
// logged and not folded in). Success when nothing is configured. Fails, in
// the context "persisting learned routes to {path}", when the lock cannot
// be taken, the file can be neither read nor set aside, or with the
// operating system's error of the file write, sync or rename, after which
// the target keeps its previous content, or the error of a directory sync
// after the rename (the new snapshot is then in place); else, with the
// store's path, with the reason the store's copy was not committed
// (store_write_failure).
Result<void> persist_learned_routes(Router& router);

// Starts a persist on the blocking pool unless one is queued that has not
// started yet, and returns at once; a failure is logged as a warning ("could
// not persist learned routes"). The job holds the Router and counts as one
// of its background tasks. Any thread.
void persist_learned_routes_in_background(std::shared_ptr<Router> router);

}  // namespace zelph
