#include "main/commands.hpp"

#include <fmt/format.h>

namespace zelph {

namespace asio = boost::asio;

asio::awaitable<Result<void>> run_command(cli::Cli cli) {
  co_return Error(fmt::format("{}: not available in this build", cli::command_name(cli.command)));
}

}  // namespace zelph
