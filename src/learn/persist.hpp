// Persisting the learned-route memory: the snapshot written to the trace
// store's key/value table and to `routing.learned_routes.persist_path`.
// Blocking (file write, store flush): call it from the blocking pool or from
// a command's own thread of work.
//
// Placeholder until learned routes land: there is nothing to write, so it
// succeeds without writing.
#pragma once

#include "util/error.hpp"

namespace zelph {

class Router;

// Writes the snapshot where the configuration says; an input/output error
// of the file write or the move over the target is the result.
Result<void> persist_learned_routes(Router& router);

}  // namespace zelph
