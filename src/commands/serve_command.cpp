#include "commands/serve_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <vector>
#include <fmt/format.h>

#include "execution/route_persist.hpp"
#include "providers/http_client.hpp"
#include "router/native_reload.hpp"
#include "router/router.hpp"
#include "server/app.hpp"
#include "server/front_layer.hpp"
#include "server/listener.hpp"
#include "server/routes.hpp"
#include "util/async.hpp"
#include "util/descriptors.hpp"
#include "util/io_pool.hpp"
#include "util/json_debug.hpp"
#include "util/log.hpp"
#include "util/duration.hpp"
#include "util/race.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRefreshPeriod{300};
// The longest the final persist waits for background work of requests.
constexpr std::chrono::milliseconds kBackgroundGrace{10000};

// Writes the route snapshot every `period`, the first time one period after
// start; a failure is a warning and the task goes on.
asio::awaitable<void> route_persist_task(std::shared_ptr<Router> router, std::chrono::nanoseconds period) {
  for (;;) {
    co_await sleep_for(period);
    // Detachable: a stop does not wait here for a persist that waits for
    // another process's lock; the final persist, which waits for this one,
    // shortens that wait.
    auto persist = [router] { return persist_learned_routes(*router); };
    Result<void> r = co_await run_blocking_detachable(persist);
    if (!r.ok()) log::warn(kTargetCli, "could not persist learned routes", {{"error", r.error().chain_text()}});
  }
}

// Reloads the native decision models every five minutes, each period counted
// from the end of the previous reload; the result is of no interest here.
asio::awaitable<void> native_refresh_task(std::shared_ptr<Router> router) {
  for (;;) {
    co_await sleep_for(kRefreshPeriod);
    (void)co_await reload_native_models_shared(router);
  }
}

// A task slot that has nothing to do: waits until it is cancelled.
asio::awaitable<void> idle_task() { co_await sleep_for(std::chrono::steady_clock::duration::max() / 2); }

// Ctrl-C, or SIGTERM: the stop signal of service managers and container
// runtimes, which would otherwise end the process without draining, losing
// the queued trace rows and the routes learned since the last persist.
// Caught from before the port opens, so that a stop sent as soon as the
// gateway answers drains as any other. Null when a handler cannot be
// installed: the gateway then stops at once.
std::unique_ptr<asio::signal_set> catch_stop_signals(const asio::any_io_executor& executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) return nullptr;
  signals->add(SIGTERM, ec);
  if (ec) return nullptr;
  return signals;
}

// Completes on the first signal `signals` caught (one that came before the
// wait counts), or at once without a handler.
asio::awaitable<void> wait_for_stop_signal(asio::signal_set* signals) {
  if (signals == nullptr) co_return;
  co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
}

// The requests being answered, event streams until their end: what a
// graceful stop waits for.
struct InFlightCount {
  std::atomic<uint64_t> requests{0};
};

struct InFlightGuard {
  std::shared_ptr<InFlightCount> count;
  explicit InFlightGuard(std::shared_ptr<InFlightCount> c) : count(std::move(c)) { count->requests.fetch_add(1); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { count->requests.fetch_sub(1); }
};

asio::awaitable<HttpResponse> counted_exchange(std::shared_ptr<const HttpHandler> app,
                                               std::shared_ptr<InFlightCount> count, HttpRequest& request) {
  InFlightGuard exchange(count);
  HttpResponse response = co_await (*app)(request);
  // A stream is in flight until its producer is done with (run to its end,
  // or dropped with the answer); taken before the exchange's count is given
  // back, so the count never dips meanwhile.
  if (response.events) {
    auto stream = std::make_shared<InFlightGuard>(count);
    response.events = [inner = std::move(response.events), stream](EventSink& sink) { return inner(sink); };
  }
  co_return response;
}

HttpHandler counted(HttpHandler app, std::shared_ptr<InFlightCount> count) {
  auto shared = std::make_shared<const HttpHandler>(std::move(app));
  return [shared, count](HttpRequest& request) { return counted_exchange(shared, count, request); };
}

// "http://127.0.0.1:8080", an IPv6 address in brackets: "http://[::1]:8080"
// (a host given in brackets keeps its own). A --host holding escape codes or
// of 100 KB is quoted briefly (shown_value).
std::string listen_url(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return shown_value(fmt::format("http://[{}]:{}", host, port));
  }
  return shown_value(fmt::format("http://{}:{}", host, port));
}

// Without client keys every request is served, each spending the providers'
// keys: on a loopback address only this machine can send one, anywhere else
// whoever reaches the port can. A host name other than localhost is not
// looked up and counts as beyond loopback.
void warn_if_open_beyond_loopback(const Config& config, const std::string& host) {
  if (config.server.api_keys_env || is_loopback_host(host)) return;
  log::warn(kTargetCli,
            fmt::format("listening beyond loopback on {} with no client keys (server.api_keys_env): anyone who can "
                        "reach the port is served on the providers' keys",
                        shown_value(host)),
            {{"host", host}});
}

// Serves until the shutdown signal, then drains.
asio::awaitable<Result<void>> serve_until_stopped(std::shared_ptr<Router> router, const cli::Serve& args,
                                                  ServeHooks& hooks) {
  auto executor = co_await asio::this_coro::executor;
  HttpServerOptions options;
  if (IoPool* pool = process_io_pool()) options.connection_executors = pool->executors();
  if (hooks.limits) options.limits = *hooks.limits;
  // Each request in flight holds upstream sockets beside its connection:
  // the connection cap leaves room for them, for the idle upstream
  // connections, libcurl's own descriptors and the files, so that running
  // short is never an upstream's failure. The clients exist by now, so the
  // figures count all their lanes.
  const DescriptorNeeds needs = descriptor_needs(router->config, curl_lane_count());
  const DescriptorPlan plan = plan_descriptors(raise_descriptor_limit(), needs);
  if (plan.fitted) {
    log::warn(kTargetCli, "descriptor limit too low for server.max_in_flight; requests in flight cut to fit",
              {{"descriptor_limit", plan.descriptor_limit},
               {"max_in_flight", needs.max_in_flight},
               {"max_in_flight_fitted", plan.max_in_flight},
               {"upstream_sockets_per_request", needs.sockets_per_request},
               {"upstream_descriptors_per_request", needs.sockets_per_request * needs.descriptors_per_socket},
               {"idle_upstream_connections", plan.idle_upstream_connections},
               {"max_connections", static_cast<uint64_t>(plan.max_connections)},
               {"kept_for_upstreams_and_files", plan.kept_for_upstreams_and_files}});
  }
  if (options.limits.max_connections == 0) options.limits.max_connections = plan.max_connections;
  std::unique_ptr<asio::signal_set> stop_signals;
  if (!hooks.shutdown_signal) stop_signals = catch_stop_signals(executor);
  auto in_flight = std::make_shared<InFlightCount>();
  HttpHandler app = counted(build_http_app(router, gateway_routes(router), plan.max_in_flight), in_flight);
  auto start = [&] { return HttpServer::start(executor, args.host, args.port, app, options); };
  Result<std::unique_ptr<HttpServer>> started = co_await run_blocking(start);
  if (!started.ok()) {
    co_return std::move(started).error().context(fmt::format("could not listen on {}", listen_url(args.host, args.port)));
  }
  std::unique_ptr<HttpServer> server = std::move(started).value();
  // The port bound, not the one asked for: 0 asks the system for a free one.
  log::info(kTargetCli, fmt::format("zelphgw listening on {}", listen_url(args.host, server->port())));
  warn_if_open_beyond_loopback(router->config, args.host);
  if (hooks.on_listening) hooks.on_listening(server->port());
  if (hooks.shutdown_signal) {
    co_await hooks.shutdown_signal();
  } else {
    co_await wait_for_stop_signal(stop_signals.get());
    stop_signals.reset();
  }
  // From here every wait for the routes file's lock (of a learn or import
  // being drained, of the periodic persist, of the final one) ends by one
  // deadline taken now: another process that keeps the lock holds the stop
  // for that long at most.
  router->route_persister.give_up_lock_waits_by(std::chrono::steady_clock::now() + hooks.final_persist_lock_wait);
  // The signal handler is gone with the wait: the next Ctrl-C ends the
  // process the system's way, which is the way out of a long drain.
  if (const uint64_t draining = in_flight->requests.load(); draining > 0) {
    log::info(kTargetCli,
              fmt::format("stopping: draining {} request{} in flight (up to {} ms); a second Ctrl-C quits at once",
                          draining, draining == 1 ? "" : "s", hooks.shutdown_grace.count()));
  }
  // A graceful stop lets exchanges in progress finish, for a while: a client
  // that never reads its answer must not keep the process alive.
  auto stopped = co_await race_deadline(server->stop(), hooks.shutdown_grace);
  if (!stopped) {
    log::warn(kTargetCli, "graceful stop timed out; open exchanges were reset",
              {{"grace_ms", static_cast<uint64_t>(hooks.shutdown_grace.count())}});
  }
  co_return Result<void>{};
}

asio::awaitable<std::optional<Result<void>>> serve_wrapped(std::shared_ptr<Router> router, cli::Serve args,
                                                          ServeHooks hooks) {
  co_return co_await serve_until_stopped(std::move(router), args, hooks);
}

// The group of the three tasks ends when serving has ended; a background task
// that ends early (it never should) leaves the others running.
struct ServingEnded {
  asio::cancellation_type_t operator()(const std::exception_ptr&) const { return asio::cancellation_type::none; }
  asio::cancellation_type_t operator()(const std::exception_ptr&, const std::optional<Result<void>>&) const {
    return asio::cancellation_type::terminal;
  }
};

}  // namespace

DescriptorNeeds descriptor_needs(const Config& config, size_t curl_lanes) {
  DescriptorNeeds needs;
  needs.max_in_flight = config.server.effective_max_in_flight();
  needs.sockets_per_request = config.routing.hedge.after_ms ? 2 : 1;
  std::vector<std::string> urls;
  for (const auto& [name, provider] : config.providers) {
    if (std::optional<std::string> url = provider.effective_base_url()) urls.push_back(std::move(*url));
  }
  if (config.decisions && config.decisions->engine == DecisionEngineKind::External && config.decisions->url) {
    urls.push_back(*config.decisions->url);
  }
  if (config.planner && config.planner->enabled) urls.push_back(config.planner->executor.url);
  bool plain_engine = false;
  bool libcurl = false;
  for (const std::string& url : urls) (sent_through_libcurl(url) ? libcurl : plain_engine) = true;
  // Each engine's idle bound and libcurl's own descriptors only when some
  // upstream goes through it: a libcurl lane opens its handle (and its
  // descriptors) with its first transfer.
  if (plain_engine) needs.idle_upstream_bound += kIdleUpstreamBound;
  if (libcurl) {
    needs.descriptors_per_socket = 2;
    needs.idle_upstream_bound += std::max(kIdleCurlBound, curl_lanes);
    needs.upstream_fixed = kCurlLaneDescriptors * curl_lanes;
  }
  return needs;
}

std::chrono::nanoseconds persist_period(uint64_t persist_interval_secs) {
  return duration_from_secs(std::max<uint64_t>(persist_interval_secs, 5));
}

asio::awaitable<Result<void>> run_serve(std::shared_ptr<Router> router, cli::Serve args, ServeHooks hooks) {
  auto executor = co_await asio::this_coro::executor;
  const Config& config = router->config;
  const auto& learned = config.routing.learned_routes;
  // The background tasks live while the server does; they are stopped (and
  // waited for) before the final persist, so two persists never overlap.
  auto persist = asio::co_spawn(executor,
                                learned.persist_path
                                    ? route_persist_task(router, persist_period(learned.persist_interval_secs))
                                    : idle_task(),
                                asio::deferred);
  const bool refresh = router->trace_store.has_value() && config.decisions.has_value();
  auto refresh_task = asio::co_spawn(executor, refresh ? native_refresh_task(router) : idle_task(), asio::deferred);
  auto serving = asio::co_spawn(executor, serve_wrapped(router, args, hooks), asio::deferred);
  auto [order, e_persist, e_refresh, e_serve, served] =
      co_await asio::experimental::make_parallel_group(std::move(persist), std::move(refresh_task), std::move(serving))
          .async_wait(ServingEnded{}, asio::use_awaitable);
  (void)order;
  (void)e_persist;
  (void)e_refresh;
  if (e_serve) std::rethrow_exception(e_serve);
  if (!served->ok()) co_return std::move(*served).error();

  // Work that answered requests left running (learning from a streamed tool
  // call, itself bounded by a few seconds) goes into the final snapshot.
  if (!co_await wait_idle(router->background_tasks, kBackgroundGrace)) {
    log::warn(kTargetCli, "background work still running at the final persist",
              {{"tasks", static_cast<uint64_t>(router->background_tasks.running())}});
  }
  // Its waits for the routes file's lock end by the deadline the stop took
  // when it began.
  auto final_persist = [router] { return persist_learned_routes(*router); };
  Result<void> persisted = co_await run_blocking(final_persist);
  if (!persisted.ok()) {
    const size_t lost = router->route_memory.unstored();
    co_return std::move(persisted).error().context(
        lost == 0 ? std::string("the learned routes could not be persisted at the stop; none was learned, imported "
                                "or given an agreed template since the last persist that succeeded, so none is lost")
                  : fmt::format("{} route{} learned, imported or given an agreed template since the last persist "
                                "that succeeded {} not stored and will be lost",
                                lost, lost == 1 ? "" : "s", lost == 1 ? "is" : "are"));
  }
  log::info(kTargetCli, "learned routes persisted; bye");
  co_return Result<void>{};
}

}  // namespace zelph
