#include "main/commands.hpp"

#include <fmt/format.h>

#include "config/load.hpp"
#include "util/async.hpp"

namespace zelph {

namespace asio = boost::asio;

asio::awaitable<Result<void>> run_command(cli::Cli cli) {
  // Every command starts from the configuration; a failure ends it here.
  auto load = [path = cli.config] { return load_config(path); };
  Result<Config> config = co_await run_blocking(std::move(load));
  if (!config.ok()) co_return std::move(config).error();
  co_return Error(fmt::format("{}: not available in this build", cli::command_name(cli.command)));
}

}  // namespace zelph
