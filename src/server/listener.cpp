#include "server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "providers/http_client.hpp"
#include "server/connection.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/race.hpp"
#include "util/saturating.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// "Address already in use (os error 98)" for errors of the system category,
// the library's own text otherwise.
std::string system_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

constexpr std::string_view kListenerLog = "zelphgw::server";
const auto kListenerTuple = asio::as_tuple(asio::use_awaitable);

// The open connections allowed: the configured cap, else the descriptor
// limit less the reserve (half the limit when the limit is smaller than
// twice the reserve), never less than 1.
size_t connection_cap(const ConnectionLimits& limits) {
  const uint64_t descriptors = raise_descriptor_limit();
  if (limits.max_connections > 0) return limits.max_connections;
  if (descriptors == 0) return SIZE_MAX;
  const uint64_t reserve = limits.descriptor_reserve;
  const uint64_t cap = descriptors >= 2 * reserve ? descriptors - reserve : descriptors / 2;
  return static_cast<size_t>(std::max<uint64_t>(cap, 1));
}

// The addresses of host:port in the system resolver's order (an address
// literal gives itself). A failure is worded as the system resolver words it
// ("Name or service not known"), without context.
Result<std::vector<tcp::endpoint>> resolve_listen_addresses(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string node(host);
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(node.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Error(os_error_text(errno));
    return Error(::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

DescriptorPlan plan_descriptors(uint64_t descriptor_limit, const DescriptorNeeds& needs) {
  DescriptorPlan plan;
  plan.descriptor_limit = descriptor_limit;
  const uint64_t configured = std::max<uint64_t>(needs.max_in_flight, 1);
  plan.max_in_flight = configured;
  const uint64_t sockets = std::clamp<uint64_t>(needs.sockets_per_request, 1, 1024);
  const uint64_t per_request = sockets * std::clamp<uint64_t>(needs.descriptors_per_socket, 1, 1024);
  const uint64_t idle_bound = needs.idle_upstream_bound;
  const uint64_t fixed = saturating_add<uint64_t>(needs.upstream_fixed, kDescriptorsForFiles);
  // Idle upstream connections were once held by requests in flight: never
  // more of them than those requests hold sockets.
  auto idle_for = [&](uint64_t in_flight) { return std::min(idle_bound, saturating_mul<uint64_t>(in_flight, sockets)); };
  auto upstream_for = [&](uint64_t in_flight) {
    return saturating_add<uint64_t>(saturating_mul<uint64_t>(in_flight, per_request), idle_for(in_flight));
  };
  plan.idle_upstream_connections = idle_for(configured);
  plan.kept_for_upstreams_and_files = saturating_add<uint64_t>(upstream_for(configured), fixed);
  if (descriptor_limit == 0) return plan;  // unlimited, or unknown
  const uint64_t available = descriptor_limit > fixed ? descriptor_limit - fixed : 0;
  const uint64_t upstream = upstream_for(configured);
  if (upstream <= available && available - upstream >= kMinUsefulConnections) {
    plan.max_connections = static_cast<size_t>(available - upstream);
    return plan;
  }
  // Too few for both: each request in flight holds its upstream sockets (and
  // may leave as many idle) beside its own connection. The most requests in
  // flight that fit either leave the idle bound under their sockets or fill
  // it whole.
  plan.fitted = true;
  const uint64_t below_bound = std::min(available / (per_request + sockets + 1), idle_bound / sockets);
  const uint64_t past_bound = available >= idle_bound ? (available - idle_bound) / (per_request + 1) : 0;
  plan.max_in_flight = std::clamp<uint64_t>(std::max(below_bound, past_bound), 1, configured);
  const uint64_t used = std::min(available, upstream_for(plan.max_in_flight));
  // A connection beyond the requests that may be in flight would only be
  // refused at max_in_flight: when requests in flight were cut, the cap is
  // theirs exactly (what is left over stays unused).
  const uint64_t left = std::max<uint64_t>(available - used, 1);
  plan.max_connections =
      static_cast<size_t>(plan.max_in_flight < configured ? std::min(left, plan.max_in_flight) : left);
  plan.idle_upstream_connections = idle_for(plan.max_in_flight);
  plan.kept_for_upstreams_and_files = saturating_add<uint64_t>(upstream_for(plan.max_in_flight), fixed);
  return plan;
}

// The listener's shared state. The acceptor and `done_` belong to `strand_`;
// the connection set is shared with the connections' strands under `mu_`.
class HttpServer::Core : public std::enable_shared_from_this<HttpServer::Core> {
 public:
  Core(asio::any_io_executor ex, HttpHandler handler, HttpServerOptions options)
      : executor_(ex),
        strand_(asio::make_strand(ex)),
        acceptor_(strand_),
        done_(strand_, Timer::time_point::max()),
        slot_free_(strand_, Timer::time_point::max()),
        handler_(std::make_shared<const HttpHandler>(std::move(handler))),
        options_(options),
        max_connections_(connection_cap(options.limits)) {}

  // Called once the core is shared: the wake-up holds it weakly.
  void start() {
    std::weak_ptr<Core> weak = shared_from_this();
    idle_wakeup_->wake = [weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->slot_free_.cancel(); });
    };
    asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
  }

  Result<void> bind(std::string_view host, uint16_t port) {
    boost::system::error_code ec;
    Result<std::vector<tcp::endpoint>> resolved = resolve_listen_addresses(host, port);
    if (!resolved.ok()) return std::move(resolved).error();
    if (resolved->empty()) return Error("could not resolve to any address");
    std::string last;
    for (const tcp::endpoint& ep : *resolved) {
      acceptor_.close(ec);
      acceptor_.open(ep.protocol(), ec);
      if (ec) {
        last = system_text(ec);
        continue;
      }
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
      acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last = system_text(ec);
        continue;
      }
      local_ = acceptor_.local_endpoint(ec);
      return {};
    }
    acceptor_.close(ec);
    return Error(last);
  }

  asio::strand<asio::any_io_executor> strand() const { return strand_; }

  bool stop_requested() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // On strand_.
  asio::awaitable<void> stop() {
    std::vector<std::shared_ptr<HttpConnection>> live;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      live.assign(connections_.begin(), connections_.end());
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    slot_free_.cancel();
    for (auto& c : live) asio::post(c->executor(), [c] { c->shutdown(); });
    while (!all_done()) {
      co_await done_.async_wait(kListenerTuple);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        close_all();
        co_await throw_if_cancelled();
      }
    }
  }

  // Any thread.
  void close_all() {
    std::vector<std::shared_ptr<HttpConnection>> live;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      live.assign(connections_.begin(), connections_.end());
    }
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->slot_free_.cancel();
    });
    for (auto& c : live) asio::post(c->executor(), [c] { c->force_close(); });
  }

  tcp::endpoint local() const { return local_; }

 private:
  // Only the accept loop calls this, on the listener's strand. A pool
  // io_context has one thread, which orders a connection's handlers as a
  // strand would, without a strand's queue and lock on every step.
  asio::any_io_executor next_connection_executor() {
    const auto& pool = options_.connection_executors;
    if (pool.empty()) return asio::make_strand(executor_);
    return pool[next_executor_++ % pool.size()];
  }

  size_t open_connections() {
    std::lock_guard lock(mu_);
    return connections_.size();
  }

  // Waits until a client waits in the listen backlog (true) or a
  // connection ends (false). On strand_.
  asio::awaitable<bool> client_waiting() {
    auto arrives = [](Core* self) -> asio::awaitable<bool> {
      auto [ec] = co_await self->acceptor_.async_wait(tcp::acceptor::wait_read, kListenerTuple);
      co_return !ec;
    };
    auto slot_frees = [](Core* self) -> asio::awaitable<void> {
      co_await self->slot_free_.async_wait(kListenerTuple);
    };
    const auto first = co_await race(arrives(this), slot_frees(this));
    co_return first.index() == 0 && std::get<0>(first);
  }

  // Asks the connections that have waited longest for a request of which
  // no byte came to close: up to an eighth of them, at least one and at most
  // 32, so that one pass over the set makes room for a run of accepts.
  // Returns whether any was asked. A connection that turned busy meanwhile
  // stays, and wakes the accept loop to look again; one that closes wakes it
  // as it ends. On strand_.
  bool reclaim_idle() {
    if (reclaims_pending_ > 0) return true;
    std::vector<std::pair<int64_t, std::shared_ptr<HttpConnection>>> idle;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : connections_) {
        if (const int64_t since = c->idle_since(); since != 0) idle.emplace_back(since, c);
      }
    }
    if (idle.empty()) return false;
    const size_t count = std::clamp<size_t>(idle.size() / 8, 1, 32);
    std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count - 1), idle.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    idle.resize(count);
    reclaims_pending_ = count;
    for (auto& entry : idle) {
      auto ex = entry.second->executor();
      asio::post(ex, [self = shared_from_this(), c = std::move(entry.second)] {
        const bool closed = c->reclaim();
        asio::post(self->strand_, [self, closed] {
          --self->reclaims_pending_;
          if (!closed) self->slot_free_.cancel();
        });
      });
    }
    return true;
  }

  // A shortage is logged at most once per interval; what was held back is
  // counted in the next line. On strand_.
  void note_shortage(std::string_view what, const std::string& detail) {
    const auto now = GatewayClock::now();
    if (logged_shortage_ && now - last_shortage_log_ < options_.limits.shortage_log_interval) {
      ++shortages_unlogged_;
      return;
    }
    log::warn(kListenerLog, what,
              {{"error", detail},
               {"open_connections", static_cast<uint64_t>(open_connections())},
               {"max_connections", static_cast<uint64_t>(max_connections_)},
               {"not_logged", shortages_unlogged_}});
    logged_shortage_ = true;
    last_shortage_log_ = now;
    shortages_unlogged_ = 0;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Core> self) {
    for (;;) {
      // At the cap, connections that wait for a request of which they sent
      // nothing make room, oldest first; when none does, nothing is accepted
      // until a connection ends or turns idle (clients wait in the listen
      // backlog): a connection whose answer went out is the one to reclaim
      // then, long before its keep-alive time-out would close it.
      while (self->acceptor_.is_open() && self->open_connections() >= self->max_connections_) {
        // Nothing is closed for a client that is not there yet.
        if (!co_await self->client_waiting()) continue;
        // Raised before looking, so that a connection turning idle after the
        // look still wakes the wait below (see HttpConnection::set_idle).
        self->idle_wakeup_->wanted.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!self->reclaim_idle()) {
          self->note_shortage("connection limit reached; accepting again when a connection closes or turns idle",
                              "at capacity");
        }
        co_await self->slot_free_.async_wait(kListenerTuple);
        self->idle_wakeup_->wanted.store(false, std::memory_order_relaxed);
      }
      if (!self->acceptor_.is_open()) break;
      auto [ec, socket] =
          co_await self->acceptor_.async_accept(self->next_connection_executor(), kListenerTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) break;
        if (is_local_shortage(ec)) {
          // Idle upstream connections give their descriptors back first.
          release_idle_upstream_connections();
          self->note_shortage("accept failed: out of descriptors", ec.message());
        } else {
          log::warn(kListenerLog, "accept failed", {{"error", ec.message()}});
        }
        // Out of descriptors and the like: give the process a moment.
        Timer pause(self->strand_, std::chrono::milliseconds(50));
        co_await pause.async_wait(kListenerTuple);
        continue;
      }
      auto conn =
          std::make_shared<HttpConnection>(std::move(socket), self->handler_, self->options_, self->idle_wakeup_);
      {
        std::lock_guard lock(self->mu_);
        if (self->stopping_) break;
        self->connections_.insert(conn);
      }
      asio::co_spawn(conn->executor(), serve(self, conn),
                     asio::bind_cancellation_slot(conn->serving_signal()->slot(),
                                                  [signal = conn->serving_signal()](std::exception_ptr) {}));
    }
    {
      std::lock_guard lock(self->mu_);
      self->accepting_ = false;
    }
    self->notify();
  }

  static asio::awaitable<void> serve(std::shared_ptr<Core> self, std::shared_ptr<HttpConnection> conn) {
    co_await conn->run();
    {
      std::lock_guard lock(self->mu_);
      self->connections_.erase(conn);
    }
    asio::post(self->strand_, [self] { self->slot_free_.cancel(); });
    self->notify();
  }

  bool all_done() {
    std::lock_guard lock(mu_);
    return stopping_ && !accepting_ && connections_.empty();
  }

  void notify() {
    if (!all_done()) return;
    asio::post(strand_, [self = shared_from_this()] { self->done_.cancel(); });
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  Timer done_;
  Timer slot_free_;  // woken when a connection ends, or turns idle while the cap is reached
  std::shared_ptr<IdleWakeup> idle_wakeup_ = std::make_shared<IdleWakeup>();
  std::shared_ptr<const HttpHandler> handler_;
  HttpServerOptions options_;
  const size_t max_connections_;
  size_t next_executor_ = 0;
  bool logged_shortage_ = false;
  std::chrono::steady_clock::time_point last_shortage_log_;
  uint64_t shortages_unlogged_ = 0;
  size_t reclaims_pending_ = 0;  // connections asked to close and not yet answered
  tcp::endpoint local_;

  std::mutex mu_;
  std::set<std::shared_ptr<HttpConnection>> connections_;  // guarded by mu_
  bool stopping_ = false;                                   // guarded by mu_
  bool accepting_ = true;                                   // guarded by mu_
};

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, std::string_view host,
                                                      uint16_t port, HttpHandler handler, HttpServerOptions options) {
  auto core = std::make_shared<Core>(std::move(executor), std::move(handler), options);
  if (auto bound = core->bind(host, port); !bound.ok()) return bound.error();
  core->start();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

HttpServer::~HttpServer() {
  if (core_ && !core_->stop_requested()) core_->close_all();
}

std::string HttpServer::address() const { return core_->local().address().to_string(); }

uint16_t HttpServer::port() const { return core_->local().port(); }

asio::awaitable<void> HttpServer::stop() {
  auto core = core_;
  co_await asio::co_spawn(core->strand(), core->stop(), asio::use_awaitable);
}

}  // namespace zelph
