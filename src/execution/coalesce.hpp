// In-flight coalescing: of several identical cacheable requests arriving
// together, the first leads (runs the plan stage and the cascade) and the
// others wait for it and then read its answer from the cache. The map and
// the notifiers are shared between request coroutines on any thread; the
// map's lock is held only to look up, insert, remove and wake.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "api/route_explanation.hpp"
#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "router/runtime_tables.hpp"
#include "util/clock.hpp"
#include "util/timer.hpp"

namespace zelph {

class Router;

// One waiting request. Its timer lives in the waiter's coroutine and is
// touched only on the waiter's executor.
struct InflightListener {
  boost::asio::any_io_executor executor;
  Timer* timer = nullptr;  // set while the waiter waits; on `executor` only
  bool woken = false;                          // guarded by the in-flight map's lock
};

// Shared by the map entry, the leader's registration and each waiter.
// `listeners` is guarded by the in-flight map's lock.
struct InflightNotifier {
  std::vector<std::shared_ptr<InflightListener>> listeners;
};

// The leader's hold on its map entry. Released exactly once: by
// release_inflight, or when dropped (a route abandoned by its caller), which
// removes the entry and wakes the waiters as a normal end does.
class InflightRegistration {
 public:
  InflightRegistration(Router& router, uint64_t key, std::shared_ptr<InflightNotifier> notifier)
      : router_(&router), key_(key), notifier_(std::move(notifier)) {}
  InflightRegistration(InflightRegistration&& o) noexcept;
  InflightRegistration& operator=(InflightRegistration&&) = delete;
  InflightRegistration(const InflightRegistration&) = delete;
  ~InflightRegistration();

  uint64_t key() const { return key_; }
  // Removes the entry when it is still this registration's and wakes every
  // waiter listening now. Later calls do nothing.
  void release();

 private:
  Router* router_;
  uint64_t key_;
  std::shared_ptr<InflightNotifier> notifier_;  // null once released
};

// What the coalescing step decided.
struct Lead {
  InflightRegistration registration;
};
struct GoAlone {};
using CoalesceOutcome = std::variant<Lead, GoAlone, RouteResult>;

// Leads (a registration), waits for the leader and reuses its cached answer
// (a result whose last attempt says so), or goes on alone after a wait that
// found nothing. The arguments must outlive the call.
boost::asio::awaitable<CoalesceOutcome> coalesce(Router& router, uint64_t key, MonoTime deadline,
                                                 const RouteRequest& request, const RouteExplanation& decision);

// Releases `registration` (see InflightRegistration::release).
void release_inflight(Router& router, uint64_t key, InflightRegistration& registration);

}  // namespace zelph
