// The operation decision: which catalog operation, with which parameters,
// answers a question, taken by the decision models instead of the planner
// model. Offers only the operations whose parameters the question can fill
// (plus UNSUPPORTED), checks the answer against those fits, a catalog-wide
// second question and the threshold, resolves open enum parameters by
// further questions, and fills the rest from the question. Runs in a request
// coroutine (or the offline evaluation's); never calls a model or the
// executor, writes no trace row and logs nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "planner/plan.hpp"
#include "router/decision.hpp"
#include "util/clock.hpp"

namespace zelph {

class Router;

struct OperationDecision {
  enum class Outcome { Decided, Unsupported, Fallback };
  Outcome outcome = Outcome::Fallback;
  Plan plan;           // Decided: `op` the operation, `params` an object
  std::string reason;  // Fallback: why no decision was taken
  // The answer to the operation question, present once it was answered,
  // whatever came after.
  std::optional<Decision> decision;
};

// The decision for `question` over the Router's catalog, which the caller
// has checked is present. Awaits one decision call for the operation, one for
// the consensus check (native engine, with structural fits), and one per open
// enum parameter, one after another. Every reason not to decide is a
// Fallback with its text: "decisions off", "no decision model available",
// "unsupported at {:.2} with {} structural fits", "model prefers {} ({:.2}),
// which the question does not fit", "{} does not fit the question's
// structure", "{} at {:.2} below {:.2}", "unknown op", "could not resolve
// every unnamed parameter", "slots: {:?}". Every call is bounded by
// `deadline` on the Router's clock (none by default): a call that it cuts
// short decides nothing. `router` must outlive the call.
boost::asio::awaitable<OperationDecision> decide_operation(const Router& router, std::string question,
                                                           MonoTime deadline = MonoTime::max());

}  // namespace zelph
