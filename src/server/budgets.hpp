// Per-user budgets of the two model endpoints: a token bucket on each user's
// request rate and an optional cap on each user's model spend per UTC day,
// kept in the Router's `user_budgets` table. Any request task may call the
// check; it takes the table's lock for the map work only.
#pragma once

#include <optional>
#include <string>

#include "server/errors.hpp"

namespace zelph {

class Router;

// Message of a request without a user while `anonymous` is "reject".
inline constexpr const char* kAnonymousRejected = "per-user budgets are on: send X-Zelph-User";
// Above this many buckets every check first drops buckets idle for an hour.
inline constexpr size_t kBudgetSweepAbove = 100000;

// Charges one request of `user` against `server.per_user` and returns
// nothing when it may go on, or why not. Without `server.per_user`, and for
// an anonymous request under "allow", it allows and stores nothing; under
// "reject" an anonymous request is refused with no wait (no retry of it can
// pass). Otherwise the user's bucket
// (made full on first sight) is refilled at max(rate, 1) per minute up to
// max(burst, 1), its spend reset on a new UTC day; a user at the daily cap
// is refused until the next midnight UTC without taking a token, a user
// with less than one token until one has grown back (at least 1 second).
// A refused request has still refilled the bucket. Time comes from the
// Router's clock. Never fails.
std::optional<BudgetRejection> check_user_budget(Router& router, const std::optional<std::string>& user);

}  // namespace zelph
