#include "execution/coalesce.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "execution/cache_step.hpp"
#include "execution/model_call.hpp"
#include "router/router.hpp"
#include "util/race.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// Requires the in-flight map's lock.
void wake_all(InflightNotifier& notifier) {
  for (const std::shared_ptr<InflightListener>& l : notifier.listeners) {
    l->woken = true;
    asio::post(l->executor, [l] {
      if (l->timer != nullptr) l->timer->cancel();
    });
  }
  notifier.listeners.clear();
}

// Clears the listener's timer when the waiter stops waiting, however it
// stops, so a late wake-up finds nothing to cancel.
struct ListenerTimerGuard {
  InflightListener& listener;
  ~ListenerTimerGuard() { listener.timer = nullptr; }
};

}  // namespace

InflightRegistration::InflightRegistration(InflightRegistration&& o) noexcept
    : router_(o.router_), key_(o.key_), notifier_(std::move(o.notifier_)) {}

InflightRegistration::~InflightRegistration() { release(); }

void InflightRegistration::release() {
  if (!notifier_) return;
  std::shared_ptr<InflightNotifier> mine = std::move(notifier_);
  notifier_.reset();
  router_->inflight.with([&](U64Map<std::shared_ptr<InflightNotifier>>& map) {
    auto it = map.find(key_);
    if (it != map.end() && it->second == mine) map.erase(it);
    wake_all(*mine);
  });
}

void release_inflight(Router&, uint64_t, InflightRegistration& registration) { registration.release(); }

asio::awaitable<CoalesceOutcome> coalesce(Router& router, uint64_t key, MonoTime deadline,
                                          const RouteRequest& request, const RouteExplanation& decision) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<InflightListener>();
  listener->executor = executor;
  std::shared_ptr<InflightNotifier> leading;
  bool waiting = false;
  router.inflight.with([&](U64Map<std::shared_ptr<InflightNotifier>>& map) {
    auto it = map.find(key);
    if (it == map.end()) {
      leading = std::make_shared<InflightNotifier>();
      map.emplace(key, leading);
      return;
    }
    // Listening starts under the lock, so a release after this look-up
    // always reaches this request.
    it->second->listeners.push_back(listener);
    waiting = true;
  });
  if (leading) co_return Lead{InflightRegistration(router, key, std::move(leading))};

  const auto left = time_left(deadline, router.health().clock().now());
  if (waiting && left.count() > 0) {
    Timer timer(executor);
    timer.expires_after(left);
    ListenerTimerGuard guard{*listener};
    // A release that came between the look-up and here has its cancel posted
    // to this executor; it runs once this coroutine waits below.
    bool woken = router.inflight.with([&](auto&) { return listener->woken; });
    if (!woken) {
      listener->timer = &timer;
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
  }
  listener.reset();

  CacheStepResult again = co_await try_cache(deadline, router, request, decision);
  if (again.hit) {
    RouteResult result = std::move(*again.hit);
    result.attempts.push_back(Attempt{result.served_by, AttemptOutcome::Ok,
                                      "coalesced with an identical in-flight request", 0, Usage{}});
    co_return result;
  }
  co_return GoAlone{};
}

}  // namespace zelph
