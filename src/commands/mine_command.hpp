// The `mine` command: runs the miner over the trace store, optionally
// exports the decision training rows, and prints or writes the report.
// Called once from the command dispatcher; blocks its thread throughout.
#pragma once

#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The whole command. The report goes to standard output or the --report file,
// the export line and the progress of a large read (on a terminal) to
// standard error. With --apply, a write the store lost, a failed prune or a
// failed persist fails the command after the report, the error carrying the
// cause. A report that standard output cannot take fails the command.
Result<void> run_mine(Router& router, const cli::Mine& args);

}  // namespace zelph
