// Per-user budgets: the token bucket, the daily spend cap, anonymous
// requests and the sweep, on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "router/router.hpp"
#include "server/budgets.hpp"
#include "server/server_fixture.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

const std::optional<std::string> kAlice = std::string("alice");

class BudgetTest : public test::ServerFixture {
 protected:
  std::shared_ptr<Router> with_budget(const std::string& per_user) {
    return make("server:\n  per_user: " + per_user + "\n");
  }
  // How many of `n` checks at the same instant pass.
  int passes(Router& router, const std::optional<std::string>& user, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += check_user_budget(router, user) ? 0 : 1;
    return ok;
  }
  static size_t buckets(Router& router) { return router.user_budgets.size(); }
};

TEST_F(BudgetTest, WithoutPerUserEverythingPassesAndNothingIsStored) {
  auto router = make();
  EXPECT_EQ(passes(*router, kAlice, 100), 100);
  EXPECT_EQ(passes(*router, std::nullopt, 3), 3);
  router->add_user_spend(kAlice, 5.0);
  EXPECT_EQ(buckets(*router), 0u);
}

TEST_F(BudgetTest, BurstThenRateLimitWithRetryAfter) {
  auto router = with_budget("{}");
  EXPECT_EQ(passes(*router, kAlice, 20), 20);
  auto rejected = check_user_budget(*router, kAlice);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->message, "rate limit: 60 requests/minute per user (burst 20)");
  EXPECT_EQ(rejected->retry_after_secs, 1u);
  // Another user, and the same name in other letters, have their own buckets.
  EXPECT_EQ(passes(*router, std::string("bob"), 1), 1);
  EXPECT_EQ(passes(*router, std::string("Alice"), 1), 1);
  clock.advance(1s);
  EXPECT_EQ(passes(*router, kAlice, 2), 1);
}

TEST_F(BudgetTest, RetryAfterFollowsTheRate) {
  struct Case {
    const char* per_user;
    const char* message;
    uint64_t retry;
  };
  const Case cases[] = {
      {"{requests_per_minute: 30, burst: 1}", "rate limit: 30 requests/minute per user (burst 1)", 2},
      // Zero counts as one, the message still shows what was configured.
      {"{requests_per_minute: 0, burst: 0}", "rate limit: 0 requests/minute per user (burst 0)", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_user);
    auto router = with_budget(c.per_user);
    EXPECT_EQ(passes(*router, kAlice, 1), 1);
    auto rejected = check_user_budget(*router, kAlice);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->message, c.message);
    EXPECT_EQ(rejected->retry_after_secs, c.retry);
    clock.advance(std::chrono::seconds(c.retry));
    EXPECT_EQ(passes(*router, kAlice, 2), 1);
  }
}

TEST_F(BudgetTest, ARejectedRequestStillRefills) {
  // One token per 2 s: a refused check at 1 s has half a token, which is
  // kept, so the check at 2 s passes.
  auto router = with_budget("{requests_per_minute: 30, burst: 1}");
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
  clock.advance(1s);
  auto rejected = check_user_budget(*router, kAlice);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->retry_after_secs, 1u);
  clock.advance(1s);
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
}

TEST_F(BudgetTest, DailyCapIsTestedBeforeATokenIsTaken) {
  // 23:59:30 UTC.
  clock.set_wall_ms((int64_t{19'675} * 86'400 + 86'370) * 1000);
  auto router = with_budget("{daily_cost_usd: 0.5, burst: 2}");
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
  router->add_user_spend(kAlice, 0.3);
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
  router->add_user_spend(kAlice, 0.2);
  for (int i = 0; i < 3; ++i) {
    auto rejected = check_user_budget(*router, kAlice);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->message, "daily model spend cap of $0.50 reached for this user");
    EXPECT_EQ(rejected->retry_after_secs, 30u);
  }
  // After midnight the spend is cleared; the bucket refilled meanwhile.
  clock.advance(30s);
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
}

TEST_F(BudgetTest, ZeroCapRejectsFromTheFirstRequest) {
  auto router = with_budget("{daily_cost_usd: 0}");
  auto rejected = check_user_budget(*router, kAlice);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->message, "daily model spend cap of $0.00 reached for this user");
}

TEST_F(BudgetTest, SpendCountsOnlyForAKnownUserAndAPositiveCost) {
  auto router = with_budget("{daily_cost_usd: 1}");
  router->add_user_spend(kAlice, 5.0);  // no bucket yet: dropped
  EXPECT_EQ(buckets(*router), 0u);
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
  router->add_user_spend(kAlice, 0.0);
  router->add_user_spend(kAlice, -3.0);
  router->add_user_spend(std::nullopt, 3.0);
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
  router->add_user_spend(kAlice, 1.0);
  EXPECT_TRUE(check_user_budget(*router, kAlice));
}

TEST_F(BudgetTest, AnonymousPolicy) {
  auto allow = with_budget("{burst: 1}");
  EXPECT_EQ(passes(*allow, std::nullopt, 5), 5);
  EXPECT_EQ(buckets(*allow), 0u);

  auto reject = with_budget("{anonymous: reject}");
  auto rejected = check_user_budget(*reject, std::nullopt);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->message, "per-user budgets are on: send X-Zelph-User");
  EXPECT_EQ(rejected->retry_after_secs, std::nullopt);
}

TEST_F(BudgetTest, SweepDropsIdleBucketsOnlyAboveTheBound) {
  auto router = with_budget("{burst: 1, daily_cost_usd: 1}");
  EXPECT_EQ(passes(*router, kAlice, 1), 1);
  router->add_user_spend(kAlice, 2.0);
  // Other users whose instants lie ahead of the clock are never idle.
  const MonoTime ahead = clock.now() + 10h;
  router->user_budgets.with([&](StringMap<UserBucket>& m) {
    for (size_t i = m.size(); i < kBudgetSweepAbove; ++i) m["u" + std::to_string(i)] = UserBucket{1, 0, 0, ahead};
  });
  // At the bound nothing is swept: idle alice keeps her spend.
  clock.advance(3600s);
  EXPECT_TRUE(check_user_budget(*router, kAlice));
  // One bucket more: alice, idle for an hour, is swept and starts again.
  router->user_budgets.with([&](StringMap<UserBucket>& m) { m["extra"] = UserBucket{1, 0, 0, ahead}; });
  clock.advance(3600s);
  EXPECT_FALSE(check_user_budget(*router, kAlice));
  EXPECT_EQ(buckets(*router), kBudgetSweepAbove + 1);
}

}  // namespace
}  // namespace zelph
