// The dispatch from a parsed command line to one command body. Runs as a
// coroutine on the process's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

// Loads what the command needs and runs its body; the body's result.
boost::asio::awaitable<Result<void>> run_command(cli::Cli cli);

}  // namespace zelph
