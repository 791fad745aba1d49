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
// RoutePersister, in this order: routes that another process stored since
// this one last wrote (the file when `persist_path` is set, else the kv
// value; `mine --apply` beside a running gateway) are folded into the memory
// by LearnedRouteMemory::adopt_stored_routes, so this write keeps them; with
// a trace store, the snapshot to the kv key "learned_routes" followed by a
// flush (a full queue or a slow writer only waits, at most 10 s for the
// flush); then, with `persist_path` set, the same snapshot to that file by
// `write_snapshot_file`, also when the store did not take its copy. Success
// when nothing is configured. A stored text that cannot be read is logged
// and not folded in. Fails, in the context "persisting learned routes to
// {path}", with the operating system's error of the file write, sync or
// rename, after which the target keeps its previous content, or the error of
// a directory sync after the rename (the new snapshot is then in place);
// else, with the store's path, with the reason the store's copy was not
// committed (store_write_failure).
Result<void> persist_learned_routes(Router& router);

// Starts a persist on the blocking pool unless one is queued that has not
// started yet, and returns at once; a failure is logged as a warning ("could
// not persist learned routes"). The job holds the Router and counts as one
// of its background tasks. Any thread.
void persist_learned_routes_in_background(std::shared_ptr<Router> router);

}  // namespace zelph
