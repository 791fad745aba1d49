// Persisting the learned-route memory: the snapshot written to the trace
// store's key/value table and to `routing.learned_routes.persist_path`.
// Blocking (file write, sync, store flush): call it from the blocking pool or
// from a command's own thread of work. Any number of threads may persist at
// once; the file steps run one at a time.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelph {

class Router;

// Writes the snapshot where the configuration says, in this order: with a
// trace store, a snapshot to the kv key "learned_routes" followed by a flush
// (a full queue or a slow writer only waits, at most 10 s for the flush);
// then, with `persist_path` set, a fresh snapshot to that file by
// `write_snapshot_file`, also when the store did not take its copy.
// Success when nothing is configured. Fails, in the context "persisting
// learned routes to {path}", with the operating system's error of the file
// write, sync or rename, after which the target keeps its previous content,
// or the error of a directory sync after the rename (the new snapshot is
// then in place); else, with the store's path, with the reason the store's
// copy was not committed (store_write_failure). Defined with route
// execution (execution/route_persist.cpp), which may use the Router.
Result<void> persist_learned_routes(Router& router);

// The sibling through which `path` is written: the file name's extension
// (after its last dot, when that dot is not the first character) replaced by
// "tmp", or ".tmp" appended when there is none: routes.json -> routes.tmp,
// a.b.json -> a.b.tmp, routes -> routes.tmp, .routes -> .routes.tmp. A path
// that would be its own sibling (routes.tmp) gets ".tmp" appended.
std::string snapshot_temp_path(const std::string& path);

// Replaces the file at `path` with `text` as one step: the text goes to
// `snapshot_temp_path(path)` (created or truncated) and is synced, the
// temporary file is renamed over `path`, and the directory is synced. A crash
// at any moment leaves `path` absent or whole (old or new). Fails with the
// operating system's error text ("No such file or directory (os error 2)");
// the temporary file may then stay behind. The directory is not created.
// When only the sync of the directory fails, the new text is in place but may
// not survive a crash: the error is then `written_but_not_synced`.
Result<void> write_snapshot_file(const std::string& path, std::string_view text);

// "snapshot written to {path}, but its directory could not be synced",
// caused by the system's text of `err`.
Error written_but_not_synced(const std::string& path, int err);

}  // namespace zelph
