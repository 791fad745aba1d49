/*
 * Tries the candidate models in the order of the analysis and turns a route without an answer into
 * a classified error. Each round of run_cascade makes one attempt, or two raced ones in the first
 * round, appends the outcomes to a shared attempt list and judges each answer that has text but no
 * tool calls. A good answer ends the route; a weak one is set aside while a higher tier is still
 * untried. The length of the attempt list is also the step counter, so an attempt left out of it
 * would give the route an extra step. The two error builders read the finished attempts or the
 * rejected candidates.
 */
#include "execution/cascade.hpp"


#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "api/attempt_debug.hpp"
#include "execution/attempt.hpp"
#include "execution/confidence.hpp"
#include "execution/hedge.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/json_debug.hpp"
#include "util/log.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// A completion alone is not enough: an attempt may carry text and still be marked LowConfidence,
// and such a result must not end a hedge race.
bool is_success(const AttemptResult& r) { return r.attempt.outcome == AttemptOutcome::Ok && r.completion.has_value(); }

// Gives the cancelled side of a race its own entry, with zero latency and empty usage, so that
// both models of a hedged step count against the step limit.
AttemptResult cancelled_attempt(const ModelConfig& model) {
  return AttemptResult{Attempt{model.name, AttemptOutcome::Error, "cancelled: hedge lost the race", 0, Usage{}},
                       std::nullopt};
}

// `cursor` must already be past each candidate that was tried. The comparison is strict, so an
// untried model of the same tier is no reason to go on after a weak answer.
bool has_higher_tier_untried(const RouteExplanation& decision, size_t cursor, Tier tier) {
  for (size_t i = cursor; i < decision.candidates.size(); ++i) {
    if (decision.candidates[i].tier > tier) return true;
  }
  return false;
}

// The analysis proposes configured models only; a candidate without one is
// reported rather than trusted.
Error unknown_candidate(const Candidate& c) { return Error("candidate " + c.name + " is not a configured model"); }

// Status 429 is in neither this set nor the next, so a mix of 400 and 429 ends up without a class.
bool is_client_error(uint16_t status) { return status == 400 || status == 404 || status == 413 || status == 422; }

bool is_credentials_refusal(uint16_t status) { return status == 401 || status == 403; }

}  // namespace

// The order of the tests matters, because the credentials test accepts client errors too. Refusals
// of 400 and 404 give InvalidRequest, 401 and 400 give CredentialsRefused; with the tests swapped,
// the first pair would be blamed on the keys.
Error all_candidates_failed(const std::vector<Attempt>& attempts) {
  Error e("all candidates failed: " + fmt_attempt_list(attempts));
  // std::all_of is true for an empty range, so without this return an empty list would pass the
  // first test and front() would be read from an empty vector.
  if (attempts.empty()) return e;
  // An attempt with no upstream refusal, such as a cancelled one, fails the test, so a single one
  // keeps the whole error out of the class.
  auto all = [&](auto&& test) {
    return std::all_of(attempts.begin(), attempts.end(),
                       [&](const Attempt& a) { return a.refusal.has_value() && test(a.refusal->status); });
  };
  if (all(is_client_error)) {
    return std::move(e).with_class(
        FailureClass{FailureClass::Kind::InvalidRequest, attempts.front().refusal->message, std::nullopt});
  }
  // Keys refused or missing (some attempts may also have been refused as
  // client errors): no retry of the same request can get past them.
  const bool credentials = std::all_of(attempts.begin(), attempts.end(), [](const Attempt& a) {
    // A model without a key has no refusal to look at, so the flag is tested first.
    return a.key_missing ||
           (a.refusal.has_value() && (is_credentials_refusal(a.refusal->status) || is_client_error(a.refusal->status)));
  });
  if (credentials) {
    return std::move(e).with_class(FailureClass{FailureClass::Kind::CredentialsRefused, "", std::nullopt});
  }
  if (all([](uint16_t status) { return status == 429; })) {
    // Only a wait an upstream named: without one (a spent quota, say) the
    // refusal may not pass with time, and an invented wait would say it does.
    std::optional<uint64_t> wait;
    // The first wait in attempt order is taken, not the shortest. Each refusal is present here,
    // since the 429 test required it.
    for (const Attempt& a : attempts) {
      if (a.refusal->retry_after_secs) {
        wait = *a.refusal->retry_after_secs;
        break;
      }
    }
    return std::move(e).with_class(FailureClass{FailureClass::Kind::RateLimited, "", wait});
  }
  return e;
}

Error no_model_satisfies(const Router& router, const RouteExplanation& decision) {
  Error e("no model satisfies the constraints: " + debug_str_list(decision.reasons));
  std::optional<std::chrono::nanoseconds> first;
  for (const Candidate& c : decision.rejected) {
    if (c.reason != "in error cooldown") continue;
    // A model may have left its cooldown since the analysis; it is usable now.
    const std::chrono::nanoseconds left = router.cooldown_left(c.name).value_or(std::chrono::nanoseconds(0));
    // Keeps the shortest wait, as one usable model is enough for a retry.
    if (!first || left < *first) first = left;
  }
  if (!first) return e;
  const int64_t ns = first->count();
  // Rounds up so that a retry does not come too early: 1,200,000,000 ns gives 1 + 1 = 2 seconds,
  // exactly 2,000,000,000 ns gives 2. A cooldown that has just ended gives 0, which the max below
  // lifts to 1.
  const uint64_t secs = static_cast<uint64_t>(ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0));
  return std::move(e).with_class(
      FailureClass{FailureClass::Kind::Unavailable, "", std::optional<uint64_t>(std::max<uint64_t>(secs, 1))});
}

void sort_step_results(std::vector<StepResult>& results) {
  // When both results have a completion, neither sorts before the other, so the race winner stays
  // in front.
  std::stable_sort(results.begin(), results.end(), [](const StepResult& a, const StepResult& b) {
    return !a.completion.has_value() && b.completion.has_value();
  });
}

asio::awaitable<Result<RouteResult>> run_cascade(Router& router, const RouteRequest& request,
                                                 const RouteExplanation& decision, MonoTime deadline) {
  const Config& config = router.config;
  const RoutingConfig& routing = config.routing;
  // Counts attempts, not rounds: max_steps of 2 allows the first attempt and two more. With the
  // cascade off the limit is 1, which also rules out hedging below.
  const uint64_t limit = routing.cascade.enabled ? routing.cascade.max_steps + 1 : 1;
  const std::vector<Candidate>& candidates = decision.candidates;
  const Intent intent = decision.signals.intent;

  std::vector<Attempt> attempts;
  // Index of the next untried candidate; a hedged step that used both models moves it by two.
  size_t cursor = 0;
  std::optional<RouteResult> best_low;
  bool stop = false;

  while (cursor < candidates.size() && attempts.size() < limit) {
    std::vector<StepResult> step;
    const ModelConfig* model_ptr = find_model(config, candidates[cursor].name);
    if (model_ptr == nullptr) co_return unknown_candidate(candidates[cursor]);
    const ModelConfig& model = *model_ptr;
    const uint64_t number = attempts.size() + 1;
    // Only the first step can be hedged, and only with a second candidate and room for two
    // attempts under the limit.
    const bool hedged = routing.hedge.after_ms.has_value() && attempts.empty() && cursor + 1 < candidates.size() &&
                        attempts.size() + 1 < limit;
    if (!hedged) {
      Result<AttemptResult> r = co_await attempt_model(router, request, model, number, intent, deadline);
      // An error in the Result ends the route at once. An ordinary failed attempt arrives as a
      // value without a completion and lets the cascade go on.
      if (!r.ok()) co_return std::move(r).error();
      step.push_back(StepResult{std::move(r.value().attempt), cursor, std::move(r.value().completion)});
      cursor += 1;
    } else {
      const size_t hedge_index = cursor + 1;
      const ModelConfig* hedge_ptr = find_model(config, candidates[hedge_index].name);
      if (hedge_ptr == nullptr) co_return unknown_candidate(candidates[hedge_index]);
      const ModelConfig& hedge_model = *hedge_ptr;
      const uint64_t after_ms = *routing.hedge.after_ms;
      auto on_hedge = [&] {
        log::info(kTargetRouter, "hedging", {{"primary", model.name}, {"hedge", hedge_model.name}, {"after_ms", after_ms}});
      };
      // A success or a hard error decides the race; a failed attempt lets the
      // other one finish.
      auto decisive = [](const Result<AttemptResult>& r) { return !r.ok() || is_success(r.value()); };
      HedgeDecision<Result<AttemptResult>> raced = co_await run_hedged(
          attempt_model(router, request, model, number, intent, deadline),
          attempt_model(router, request, hedge_model, number + 1, intent, deadline), duration_from_ms(after_ms),
          on_hedge, decisive);
      if (!raced.result.ok()) co_return std::move(raced.result).error();
      const ModelConfig* models[2] = {&model, &hedge_model};
      const size_t indexes[2] = {cursor, hedge_index};
      // The winner is 0 for the primary or 1 for the hedge, so this gives the other index.
      const size_t loser = 1 - raced.winner;
      AttemptResult winner = std::move(raced.result).value();
      step.push_back(StepResult{std::move(winner.attempt), indexes[raced.winner], std::move(winner.completion)});
      if (!raced.hedged) {
        // The primary ended before the hedge was due; the hedge is tried later
        // in the ordinary way.
        cursor += 1;
      } else {
        if (raced.other_cancelled()) {
          AttemptResult lost = cancelled_attempt(*models[loser]);
          step.push_back(StepResult{std::move(lost.attempt), indexes[loser], std::nullopt});
        } else {
          if (!raced.other->ok()) co_return std::move(*raced.other).error();
          AttemptResult other = std::move(*raced.other).value();
          step.push_back(StepResult{std::move(other.attempt), indexes[loser], std::move(other.completion)});
        }
        cursor = hedge_index + 1;
      }
    }

    // Failures have to be recorded before an answer is judged, because the answer copies the
    // attempt list and may return right away.
    sort_step_results(step);
    for (StepResult& sr : step) {
      if (!sr.completion) {
        // Only sets a flag, so a hedged partner that did answer is still judged before the loop
        // ends.
        if (routing.cascade.stop_on_invalid_request && sr.attempt.detail.starts_with("invalid request")) stop = true;
        attempts.push_back(std::move(sr.attempt));
        continue;
      }
      const ModelConfig& answered = *find_model(config, candidates[sr.candidate].name);
      attempts.push_back(sr.attempt);
      // Refers into the vector, so nothing may be appended to `attempts` while it is in use.
      Attempt& recorded = attempts.back();
      RouteResult answer;
      answer.decision = decision;
      answer.answer = std::move(sr.completion->text);
      answer.tool_calls = std::move(sr.completion->tool_calls);
      answer.served_by = answered.name;
      answer.model = answered.model;
      answer.usage = recorded.usage;
      answer.logprobs = std::move(sr.completion->logprobs);
      answer.refusal = std::move(sr.completion->refusal);
      answer.cached_tokens = sr.completion->cached_tokens;
      answer.cache_write_tokens = sr.completion->cache_write_tokens;
      answer.reasoning_tokens = sr.completion->reasoning_tokens;

      // Tool calls carry no text to judge; they get a fixed report and skip the threshold.
      if (!answer.tool_calls.empty()) {
        answer.confidence = ConfidenceReport{0.9, 1.0, false, false, false, std::nullopt};
      } else if (recorded.outcome == AttemptOutcome::Ok || recorded.outcome == AttemptOutcome::LowConfidence) {
        const bool hedged_text =
            recorded.outcome == AttemptOutcome::LowConfidence || router.has_hedge_phrase(answer.answer);
        answer.confidence = co_await assess_confidence(router, request, decision, answer.answer, hedged_text, deadline);
        const double threshold = routing.confidence.threshold;
        // Only an Ok attempt is downgraded. A score of 0.42 against a threshold of 0.60 is
        // recorded as "confidence 0.42 < 0.60".
        if (routing.confidence.enabled && recorded.outcome == AttemptOutcome::Ok &&
            answer.confidence.score < threshold) {
          recorded.outcome = AttemptOutcome::LowConfidence;
          recorded.detail = fmt::format("confidence {:.2f} < {:.2f}", answer.confidence.score, threshold);
        }
      }
      // Copied after the downgrade above, so that the list in the answer shows the final outcome.
      answer.attempts = attempts;

      switch (recorded.outcome) {
        case AttemptOutcome::Ok:
          co_return answer;
        case AttemptOutcome::LowConfidence:
          if (routing.cascade.enabled && has_higher_tier_untried(decision, cursor, candidates[sr.candidate].tier)) {
            // On equal scores the earlier answer is kept.
            if (!best_low || answer.confidence.score > best_low->confidence.score) best_low = std::move(answer);
            break;
          }
          co_return answer;
        default:
          break;
      }
    }
    if (stop) {
      log::warn(kTargetRouter, "upstream rejected the request as invalid; not retrying on other candidates");
      break;
    }
  }

  if (best_low) {
    // The kept answer holds the list as it was when it was judged. If it came from attempt 1 and
    // attempts 2 and 3 failed, this replaces one entry with three.
    best_low->attempts = std::move(attempts);
    co_return std::move(*best_low);
  }
  co_return all_candidates_failed(attempts);
}

}  // namespace zelph
