#include "main/commands.hpp"

#include <fmt/format.h>

#include "config/load.hpp"
#include "util/async.hpp"

namespace zelph {

namespace asio = boost::asio;

asio::awaitable<Result<void>> run_command(cli::Cli cli) {
  // Every command starts from the configuration; a failure ends it here.
  // (Wrapped in optional: the blocking pool's result type must be default-constructible.)
  std::optional<Result<Config>> config =
      co_await run_blocking([&cli] { return std::optional<Result<Config>>(load_config(cli.config)); });
  if (!config->ok()) co_return std::move(*config).error();
  co_return Error(fmt::format("{}: not available in this build", cli::command_name(cli.command)));
}

}  // namespace zelph
