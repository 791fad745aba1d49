#include "commands/dispatch.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "commands/ask_command.hpp"
#include "commands/augment_command.hpp"
#include "commands/check_command.hpp"
#include "commands/decide_eval_command.hpp"
#include "commands/eval_command.hpp"
#include "commands/export_models_command.hpp"
#include "commands/gateway.hpp"
#include "commands/label_command.hpp"
#include "commands/mine_command.hpp"
#include "commands/route_command.hpp"
#include "commands/serve_command.hpp"
#include "commands/warm_command.hpp"
#include "config/load.hpp"
#include "router/router.hpp"
#include "store/store_async.hpp"
#include "util/async.hpp"
#include "util/json_debug.hpp"
#include "util/log.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// `route` and `eval` never call a model: they get the Router without
// providers and prompts.
bool is_offline(const cli::Command& c) {
  return std::holds_alternative<cli::Route>(c) || std::holds_alternative<cli::Eval>(c);
}

// The option checks a command makes before the gateway is assembled.
Result<void> check_before_assembly(const cli::Command& c) {
  if (const auto* label = std::get_if<cli::Label>(&c)) return check_label_task(label->task);
  if (const auto* decide = std::get_if<cli::DecideEval>(&c)) return check_label_task(decide->task);
  return {};
}

// A misspelt key is no error, and its section keeps its defaults: `check`,
// which a new configuration is tried with, and `serve` say which keys they
// did not read.
void warn_of_unknown_keys(const yaml::UnknownKeys& unknown) {
  for (const std::string& path : unknown.paths) {
    // The key as a configuration file wrote it: quoted briefly and escaped.
    log::warn(kTargetCli, "unknown configuration key " + shown_value(path, "`", "`") + " ignored", {{"key", path}});
  }
  if (unknown.more > 0) {
    log::warn(kTargetCli, fmt::format("{} more unknown configuration key{} ignored", unknown.more,
                                      unknown.more == 1 ? "" : "s"));
  }
}

}  // namespace

asio::awaitable<Result<void>> run_command(cli::Cli cli) {
  // Every command starts from the configuration; a failure ends it here.
  // Nothing else runs yet, so reading it may block this worker (a small
  // file; the blocking pool would start its threads for this one read).
  yaml::UnknownKeys unknown;
  Result<Config> config = load_config(cli.config, &unknown);
  if (!config.ok()) co_return std::move(config).error();
  if (std::holds_alternative<cli::Check>(cli.command) || std::holds_alternative<cli::Serve>(cli.command)) {
    warn_of_unknown_keys(unknown);
  }

  if (std::holds_alternative<cli::Check>(cli.command)) {
    Config cfg = std::move(config).value();
    co_return co_await run_check(std::move(cfg));
  }

  if (Result<void> checked = check_before_assembly(cli.command); !checked.ok()) co_return checked;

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
  } else if (const auto* label = std::get_if<cli::Label>(&cli.command)) {
    result = co_await run_label(state, *label);
  } else if (const auto* export_models = std::get_if<cli::ExportModels>(&cli.command)) {
    result = run_export_models(*state, *export_models);
  } else if (const auto* decide = std::get_if<cli::DecideEval>(&cli.command)) {
    result = co_await run_decide_eval(*state, *decide);
  } else if (const auto* augment = std::get_if<cli::Augment>(&cli.command)) {
    result = co_await run_augment(*state, *augment);
  } else if (const auto* warm = std::get_if<cli::Warm>(&cli.command)) {
    result = co_await run_warm(state, *warm);
  }

  // The command's writes reach the file before the process ends: the store
  // drains its queue and joins its writer here, not in a destructor at exit.
  if (state->trace_store) co_await close_async(*state->trace_store);
  co_return result;
}

}  // namespace zelph
