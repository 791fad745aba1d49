#include "main/commands.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "config/load.hpp"
#include "main/ask_command.hpp"
#include "main/check_command.hpp"
#include "main/eval_command.hpp"
#include "main/gateway.hpp"
#include "main/mine_command.hpp"
#include "main/route_command.hpp"
#include "main/serve_command.hpp"
#include "router/router.hpp"
#include "store/store_async.hpp"
#include "util/async.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// `route` and `eval` never call a model: they get the Router without
// providers and prompts.
bool is_offline(const cli::Command& c) {
  return std::holds_alternative<cli::Route>(c) || std::holds_alternative<cli::Eval>(c);
}

}  // namespace

asio::awaitable<Result<void>> run_command(cli::Cli cli) {
  // Every command starts from the configuration; a failure ends it here.
  // Nothing else runs yet, so reading it may block this worker (a small
  // file; the blocking pool would start its threads for this one read).
  Result<Config> config = load_config(cli.config);
  if (!config.ok()) co_return std::move(config).error();

  if (std::holds_alternative<cli::Check>(cli.command)) {
    Config cfg = std::move(config).value();
    co_return co_await run_check(std::move(cfg));
  }

  // Nothing else runs on the workers yet, so the start-up may block this one.
  // Building here rather than on the blocking pool also keeps the TLS
  // library's per-thread state on a worker, which ends before the process.
  auto executor = co_await asio::this_coro::executor;
  Config cfg = std::move(config).value();
  Result<std::shared_ptr<Router>> router =
      is_offline(cli.command) ? Router::offline(std::move(cfg), executor) : assemble_gateway(std::move(cfg), executor);
  if (!router.ok()) co_return std::move(router).error();
  std::shared_ptr<Router> state = std::move(router).value();

  Result<void> result;
  if (const auto* serve = std::get_if<cli::Serve>(&cli.command)) {
    result = co_await run_serve(state, *serve);
  } else if (const auto* ask = std::get_if<cli::Ask>(&cli.command)) {
    result = co_await run_ask(state, *ask);
  } else if (const auto* route = std::get_if<cli::Route>(&cli.command)) {
    result = run_route(*state, *route);
  } else if (const auto* eval = std::get_if<cli::Eval>(&cli.command)) {
    result = run_eval(*state, *eval);
  } else if (const auto* mine = std::get_if<cli::Mine>(&cli.command)) {
    result = run_mine(*state, *mine);
  } else {
    result = Error(fmt::format("{}: not available in this build", cli::command_name(cli.command)));
  }

  // The command's writes reach the file before the process ends: the store
  // drains its queue and joins its writer here, not in a destructor at exit.
  if (state->trace_store) co_await close_async(*state->trace_store);
  co_return result;
}

}  // namespace zelph
