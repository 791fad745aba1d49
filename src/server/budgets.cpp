/*
 * Decides whether a user's request may proceed, using a token bucket for the request rate and a
 * daily spend cap. Each call refills the user's bucket for the time elapsed, then tests the cap,
 * then takes one token. Wall time picks the UTC day, while the refill uses the clock's monotonic
 * time. Spending is only read and reset here, never added.
 */
#include "server/budgets.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "router/router.hpp"

namespace zelph {

namespace {

constexpr int64_t kSecsPerDay = 86400;
constexpr std::chrono::seconds kIdleBucket{3600};

// Whole UTC days since the epoch; 0 before 1970.
uint64_t utc_day(int64_t wall_ms) { return wall_ms < 0 ? 0 : static_cast<uint64_t>(wall_ms / 1000 / kSecsPerDay); }

// Seconds to the next midnight UTC, 1 to 86400.
uint64_t secs_to_midnight(int64_t wall_ms) {
  if (wall_ms < 0) return kSecsPerDay;
  // At midnight exactly the remainder is 0 and the result a full 86400; one second before, it is
  // 1.
  return static_cast<uint64_t>(kSecsPerDay - (wall_ms / 1000) % kSecsPerDay);
}

// ceil(x) as an unsigned count, saturating, at least 1.
uint64_t whole_secs_at_least_one(double x) {
  const double up = std::ceil(x);
  // Written as a negation so that NaN also gives 1.
  if (!(up >= 1.0)) return 1;
  // Converting a double beyond the integer's range is undefined, so it is caught first.
  if (up >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(up);
}

}  // namespace

std::optional<BudgetRejection> check_user_budget(Router& router, const std::optional<std::string>& user) {
  const std::optional<PerUserBudget>& settings = router.config.server.per_user;
  if (!settings) return std::nullopt;
  // Without a user there is no bucket: the request is refused or passes unmetered.
  if (!user) {
    if (settings->anonymous == AnonymousPolicy::Reject) return BudgetRejection{kAnonymousRejected, std::nullopt};
    return std::nullopt;
  }

  const Clock& clock = router.health().clock();
  const int64_t wall_ms = clock.wall_ms();
  const uint64_t today = utc_day(wall_ms);
  const double rate = settings->effective_requests_per_minute();
  const double size = settings->effective_burst();

  return router.user_budgets.with([&](StringMap<UserBucket>& buckets) -> std::optional<BudgetRejection> {
    const MonoTime now = clock.now();
    // Sweeps before the lookup below, so the reference taken there cannot be erased.
    if (buckets.size() > kBudgetSweepAbove) {
      std::erase_if(buckets, [&](const auto& entry) {
        return entry.second.last_refill <= now && now - entry.second.last_refill >= kIdleBucket;
      });
    }
    // A new user starts with a full bucket; an existing entry is left untouched.
    auto it = buckets.try_emplace(*user, UserBucket{size, today, 0.0, now}).first;
    UserBucket& bucket = it->second;
    if (bucket.day != today) {
      bucket.day = today;
      bucket.spent_usd = 0.0;
    }
    const double elapsed =
        now > bucket.last_refill ? std::chrono::duration<double>(now - bucket.last_refill).count() : 0.0;
    // At 60 requests a minute and size 10, 2 tokens after 3 seconds become 5, and after 20 seconds
    // stop at 10.
    bucket.tokens = std::min(bucket.tokens + elapsed * rate / 60.0, size);
    bucket.last_refill = now;

    // Tested before the token is taken, so a capped request uses none.
    if (settings->daily_cost_usd && bucket.spent_usd >= *settings->daily_cost_usd) {
      return BudgetRejection{fmt::format("daily model spend cap of ${:.2f} reached for this user",
                                         *settings->daily_cost_usd),
                             secs_to_midnight(wall_ms)};
    }
    if (bucket.tokens >= 1.0) {
      bucket.tokens -= 1.0;
      return std::nullopt;
    }
    // At 30 a minute with 0.25 tokens left, 0.75 / 0.5 is 1.5 seconds, rounded up to 2.
    return BudgetRejection{fmt::format("rate limit: {} requests/minute per user (burst {})",
                                       settings->requests_per_minute, settings->burst),
                           whole_secs_at_least_one((1.0 - bucket.tokens) / (rate / 60.0))};
  });
}

}  // namespace zelph
