/*
 * Gets one short question back from a model, trying the candidates from the cheapest up until one
 * replies with text. All calls share one deadline, and each gets its own timeout cut from what is
 * left. A timeout, an error or a blank reply is noted in the attempt list and the next candidate
 * is tried. That list goes into the result on success and into the error text otherwise.
 */
#include "execution/clarify.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/attempt_debug.hpp"
#include "execution/model_call.hpp"
#include "execution/model_request_builder.hpp"
#include "providers/provider.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;

const char* const kClarifyInstruction =
    "The user's question is under-specified. Do not answer it. Ask exactly one short clarifying question that "
    "would let you answer precisely (for example which region, product, period or metric).";

namespace {

constexpr uint32_t kClarifyMaxTokens = 120;

// The estimated cost in whole nano-dollars, truncated and saturated; NaN
// counts as 0. Costs that differ by less than a nano-dollar compare equal.
int64_t nano_dollars(double usd) {
  // Costs of 1.9 and 1.2 nano-dollars both become 1, and the tier then decides between them.
  const double nano = usd * 1e9;
  // NaN compares false with everything, which would break the ordering std::stable_sort relies on,
  // and converting it to an integer is undefined.
  if (std::isnan(nano)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // The range is tested before the cast, because converting a double that does not fit into
  // int64_t is undefined.
  if (nano >= kLimit) return std::numeric_limits<int64_t>::max();
  if (nano <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(nano);
}

// Cheapest first, then the lower tier; ties keep the analysis' order.
std::vector<Candidate> by_cost(const std::vector<Candidate>& candidates) {
  // Sorts a copy; the decision keeps its own order and is returned with the result.
  std::vector<Candidate> out = candidates;
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    const int64_t ca = nano_dollars(a.estimated_cost_usd);
    const int64_t cb = nano_dollars(b.estimated_cost_usd);
    if (ca != cb) return ca < cb;
    return a.tier < b.tier;
  });
  return out;
}

bool clarify_is_blank(std::string_view s) { return trim_white_space(s).empty(); }

RouteResult clarification(const ModelConfig& model, std::string answer, Usage usage, std::vector<Attempt> attempts,
                          const RouteExplanation& decision) {
  RouteResult r;
  r.answer = std::move(answer);
  r.served_by = model.name;
  r.model = model.model;
  r.usage = usage;
  r.attempts = std::move(attempts);
  // A clarification is not scored; this flag is the only part of the confidence report that is
  // set.
  r.confidence.ambiguous = true;
  r.decision = decision;
  r.clarification = true;
  return r;
}

}  // namespace

asio::awaitable<Result<RouteResult>> ask_clarifying_question(Router& router, const RouteRequest& request,
                                                            const RouteExplanation& decision) {
  const Config& config = router.config;
  const Clock& clock = router.health().clock();
  const std::vector<Candidate> candidates = by_cost(decision.candidates);
  // Fixed once before the loop, so that slow candidates use up the time of later ones instead of
  // extending the request.
  const MonoTime deadline = request_deadline(router, request.max_latency_ms);
  std::vector<Attempt> attempts;

  for (const Candidate& candidate : candidates) {
    // The analysis only proposes configured models; a stray name is passed over.
    const ModelConfig* model = find_model(config, candidate.name);
    if (model == nullptr) continue;
    std::shared_ptr<Provider> provider = provider_of(router, *model);
    // A model without a provider leaves no attempt, so the final error can list fewer models than
    // there were candidates.
    if (!provider) continue;
    const std::chrono::nanoseconds left = time_left(deadline, clock.now());
    // Ends the loop rather than skipping the model, since the time left only shrinks for the
    // candidates after it.
    if (left < kMinCallBudget) break;
    // With 4 seconds left and a model timeout of 30, the call gets 4.
    const std::chrono::nanoseconds timeout =
        std::min(left, duration_from_secs(model->call_timeout_secs(config.routing.default_timeout_secs)));

    // Built anew for each model because the output limit differs. A build error ends the whole
    // step instead of moving to the next candidate.
    auto built = co_await build_model_request_placed(router, request, model->max_output, Intent::Chitchat);
    if (!built.ok()) co_return std::move(built).error();
    ModelRequest call = std::move(built).value();
    // Set apart from a system text of its own by a blank line; alone, it opens the prompt.
    std::string system = std::move(call.system).value_or(std::string());
    if (!system.empty()) system += "\n\n";
    system += kClarifyInstruction;
    call.system = std::move(system);
    // Only ever lowers the limit; a model request already below 120 tokens keeps its own.
    call.max_tokens = std::min(call.max_tokens, kClarifyMaxTokens);

    const MonoTime started = clock.now();
    auto outcome = co_await chat_with_timeout(*provider, *model, call, timeout);
    // An empty outcome means the time ran out; a provider error arrives as a value and is handled
    // below.
    if (!outcome) {
      // Records the time allowed, not a measured latency.
      attempts.push_back(Attempt{model->name, AttemptOutcome::Error, "timed out", whole_ms(timeout), Usage{}});
      continue;
    }
    const uint64_t latency = whole_ms(clock.now() - started);
    if (!outcome->ok()) {
      attempts.push_back(Attempt{model->name, AttemptOutcome::Error, outcome->error().shown(), latency, Usage{}});
      continue;
    }
    Completion& reply = outcome->value();
    // A blank reply would reach the user as an empty question, so it counts as a failed attempt.
    if (clarify_is_blank(reply.text)) {
      attempts.push_back(Attempt{model->name, AttemptOutcome::Empty, std::string(), latency, Usage{}});
      continue;
    }
    const Usage usage = usage_of(*model, reply.input_tokens, reply.output_tokens);
    router.record_call(model->name, AttemptOutcome::Ok, latency, usage.cost_usd, false);
    attempts.push_back(Attempt{model->name, AttemptOutcome::Ok, "clarifying question", latency, usage});
    // The text is moved out of `outcome`, which is not read again after this.
    co_return clarification(*model, std::move(reply.text), usage, std::move(attempts), decision);
  }
  co_return Error("could not produce a clarifying question: " + fmt_attempt_list(attempts));
}

}  // namespace zelph
