// The `serve` command: the gateway as an HTTP service until Ctrl-C, with the
// periodic route persist and native-model refresh when the configuration asks
// for them, a graceful drain and a final persist. Runs in the command's
// coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "commands/options.hpp"
#include "server/limits.hpp"
#include "server/listener.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;
struct Config;

struct ServeHooks {
  // Completes when the server is to stop; default: the first SIGINT (or at
  // once when the handler cannot be installed).
  std::function<boost::asio::awaitable<void>()> shutdown_signal;
  // Told the bound port once the listener is up (tests bind port 0).
  std::function<void(uint16_t)> on_listening;
  // How long a graceful stop waits for open exchanges before it resets them.
  std::chrono::milliseconds shutdown_grace{30'000};
  // How long after the stop begins any persist may still wait for the
  // routes file's lock that another process holds: one deadline for the
  // persists of requests being drained, of the periodic task and the final
  // one.
  std::chrono::milliseconds final_persist_lock_wait{5'000};
  // The server's connection limits (tests make them small).
  std::optional<ConnectionLimits> limits;
};

// The period of the route persist task: `persist_interval_secs`, at least 5.
std::chrono::nanoseconds persist_period(uint64_t persist_interval_secs);

// What serving `config` needs of the descriptors beside its connections, in
// a process with `curl_lanes` libcurl lanes: the upstream engines are counted
// only when some configured upstream (a provider, the external decision
// engine, the plan executor) goes through them.
DescriptorNeeds descriptor_needs(const Config& config, size_t curl_lanes);

boost::asio::awaitable<Result<void>> run_serve(std::shared_ptr<Router> router, cli::Serve args, ServeHooks hooks = {});

}  // namespace zelph
