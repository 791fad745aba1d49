// Process entry: builds the runtime, sets up logging, parses the command line
// and runs exactly one command. Called once from main() on the main thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/cli.hpp"
#include "util/error.hpp"

namespace zelph {

// Runs the command chosen on the command line; the start-up steps after the
// command line (configuration, routing state, the command body).
boost::asio::awaitable<Result<void>> async_main(cli::Cli cli);

// The whole process: returns the exit status (0, 1 or 2).
int run_main(int argc, char** argv);

}  // namespace zelph
