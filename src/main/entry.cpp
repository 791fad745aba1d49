#include "main/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/offline_output.hpp"
#include "util/async.hpp"
#include "util/free_memory.hpp"
#include "util/io_pool.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {
// Threads of the main context for a command other than `serve`: the command
// itself and whatever its coroutines hand back while it blocks one of them.
constexpr unsigned kCommandThreads = 2;

// The main context, whose queued handlers can be dropped before it is
// destroyed: a handler dropped at exit may own the server and through it the
// Router, whose upstream clients hold timers of the connections' contexts,
// so it must go while those contexts still exist.
class MainContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys every handler still queued, as the destructor does (and does
  // again for any posted meanwhile); the services stay until then.
  void drop_pending() { shutdown(); }
};
}  // namespace

asio::awaitable<Result<void>> async_main(cli::Cli cli) {
  co_return co_await run_command(std::move(cli));
}

int run_main(int argc, char** argv) {
  set_allocator_policies();
  // Logging first, so that everything after it can log.
  log::init_logging();

  std::vector<std::string> args(argv, argv + argc);
  std::ostringstream out, err;
  cli::ParseOutcome parsed = cli::parse_cli(args, out, err);
  if (Result<void> shown = offline_put(stdout, out.str()); !shown.ok() && !out.str().empty()) {
    std::fputs(shown.error().report().c_str(), stderr);
    return 1;
  }
  std::fputs(err.str().c_str(), stderr);
  if (!parsed.cli) return parsed.exit_code;
  // A JSON report on standard output is read by programs: the log, which
  // otherwise shares standard output with a command's result, goes to
  // standard error then, so that the output is the JSON alone.
  if (const auto* mine = std::get_if<cli::Mine>(&parsed.cli->command); mine && mine->json && !mine->report) {
    log::init_logging(stderr);
  }

  const unsigned workers = usable_cores();
  // Only the server has connections to spread over the cores; the other
  // commands run on the main context alone, and a short command should not
  // start and join threads it never uses.
  const bool serves = std::holds_alternative<cli::Serve>(parsed.cli->command);
  const unsigned main_threads = serves ? workers : std::min(workers, kCommandThreads);
  MainContext ctx(static_cast<int>(main_threads));
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  threads.reserve(main_threads);
  for (unsigned i = 0; i < main_threads; ++i) {
    threads.emplace_back([&ctx] { ctx.run(); });
  }
  // The server's connections run on single-threaded io_contexts of their own,
  // so a request never hops between worker threads. Declared after `ctx`:
  // destroyed first, while `ctx` (whose objects its dropped handlers may
  // still own) exists.
  std::optional<IoPool> connections;
  if (serves) {
    connections.emplace(workers);
    connections->start();
    set_process_io_pool(&*connections);
  }

  // The command runs on a strand of its own, like every request coroutine.
  std::future<Result<void>> done =
      asio::co_spawn(asio::make_strand(ctx), async_main(std::move(*parsed.cli)), asio::use_future);
  Result<void> result = Error("command did not complete");
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = Error(e.what());
  }

  // Tasks still pending (periodic background work) are dropped, not run further.
  set_process_io_pool(nullptr);
  guard.reset();
  ctx.stop();
  if (connections) connections->stop_and_join();
  for (auto& t : threads) t.join();
  // Blocking work abandoned by a cancelled coroutine may still post its result
  // back; the io_context must outlive every such post.
  join_blocking_pool();
  // What the main context still queues goes first, while the connections'
  // contexts exist; theirs goes with them, while the main context's
  // services exist.
  ctx.drop_pending();

  // A command's result that standard output did not take is lost: whatever
  // the command printed, the last of it may still sit in the buffer. The
  // server prints no result; its log has nowhere else to go.
  log::flush();
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  const int flush_errno = flush_failed && errno != 0 ? errno : EIO;
  if ((flush_failed || std::ferror(stdout) != 0) && !serves && result.ok()) {
    result = Error(os_error_text(flush_errno)).context("could not write standard output");
  }
  if (!result.ok()) {
    std::string report = result.error().report();
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace zelph
