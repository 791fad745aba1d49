/*
 * Makes one time-limited call to a model and turns what happens into an attempt record. Provider,
 * remaining time and concurrency slot are checked in that order before a request is built, and the
 * slot is held until the reply is in. Failures may start a cooldown and are recorded in the
 * statistics, unless the gateway itself was short of resources. A reply first passes through plan
 * capture and learning, because its outcome depends on the tool calls that remain.
 */
#include "execution/attempt.hpp"

#include <chrono>
#include <string>

#include "execution/answer_templates.hpp"
#include "execution/learning.hpp"
#include "execution/model_call.hpp"
#include "execution/model_request_builder.hpp"
#include "providers/provider.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// A skipped model was not called, so the record has zero latency and usage, and neither statistics
// nor cooldown are touched.
AttemptResult skipped(const ModelConfig& model, const char* detail) {
  return AttemptResult{Attempt{model.name, AttemptOutcome::Error, detail, 0, Usage{}}, std::nullopt};
}

}  // namespace

boost::asio::awaitable<Result<AttemptResult>> attempt_model(Router& router, const RouteRequest& request,
                                                            const ModelConfig& model, uint64_t attempt_no,
                                                            Intent intent, MonoTime deadline) {
  using std::chrono::nanoseconds;
  const Config& config = router.config;
  const Clock& clock = router.health().clock();

  std::shared_ptr<Provider> provider = provider_of(router, model);
  if (!provider) co_return provider_not_initialised(model);

  const nanoseconds left = time_left(deadline, clock.now());
  if (left < kMinCallBudget) co_return skipped(model, "request latency budget exhausted");

  // The model's own time-out, unless less time than that is left.
  const uint64_t own_secs = model.call_timeout_secs(config.routing.default_timeout_secs);
  const nanoseconds own = duration_from_secs(own_secs);
  // Remembers which limit applies, for the error text and the cooldown. With 60 s of its own and
  // 20 s left, the call gets 20 s and this is false; with 90 s left it gets 60 s and this is true.
  const bool model_timeout = left >= own;
  const nanoseconds timeout = model_timeout ? own : left;

  // Taken before the request is built, so a model at its limit costs no build.
  SlotGrant slot = router.try_acquire_model_slot(model.name);
  if (!slot.allowed()) co_return skipped(model, "at max_concurrency, skipped");

  Result<ModelRequest> built = co_await build_model_request_placed(router, request, model.max_output, intent);
  if (!built.ok()) {
    slot = SlotGrant{};  // the permit goes back before the error is returned
    co_return built.error();
  }
  const ModelRequest& model_request = built.value();
  const uint64_t timeout_ms = whole_ms(timeout);

  log::info(kTargetRouter, "calling",
            {{"model", model.name}, {"tier", tier_name(model.tier)}, {"attempt", attempt_no}, {"timeout_ms", timeout_ms}});

  const MonoTime started = clock.now();
  std::optional<ProviderResult<Completion>> reply =
      co_await chat_with_timeout(*provider, model, model_request, timeout);
  const uint64_t latency = whole_ms(clock.now() - started);
  // Frees the slot as soon as the reply is in, so the learning step awaited below does not keep
  // other calls from the model.
  slot = SlotGrant{};

  // The shortage is the gateway's own, so this returns before the cooldown and the statistics
  // could count it against the model.
  if (reply && !reply->ok() && reply->error().local_shortage()) co_return gateway_shortage(model, reply->error());
  if (!reply || !reply->ok()) {
    const bool fired = !reply;
    const ProviderError err =
        fired ? ProviderError(ProviderError::Kind::Retryable,
                              "timed out after " + std::to_string(timeout_ms) + " ms (" +
                                  (model_timeout ? "model timeout" : "request latency budget") + ")")
              : reply->error();
    // The log keeps the upstream's words; the attempt, which the client and
    // the trace see, the gateway's own where the upstream refused the key.
    const std::string logged = err.display();
    const std::string shown = err.shown();
    log::warn(kTargetRouter, "provider error", {{"model", model.name}, {"error", logged}});
    // Judged by the wording, so an upstream error that says "timed out" counts as well as the
    // local timer.
    const bool timed_out = logged.find("timed out") != std::string::npos;
    const bool cooling_kind =
        err.kind() == ProviderError::Kind::Retryable || err.kind() == ProviderError::Kind::Transport;
    // A call cut short by the request's budget does not show the model to be slow: stopped after 5
    // s when its own limit is 30 s, it gets no cooldown, though the error is still recorded.
    if (cooling_kind && !(fired && !model_timeout)) router.start_cooldown(model.name);
    router.record_call(model.name, AttemptOutcome::Error, latency, 0.0, timed_out);
    co_return AttemptResult{Attempt{model.name, AttemptOutcome::Error, shown, latency, Usage{}, err.refusal(),
                                    err.kind() == ProviderError::Kind::MissingKey},
                            std::nullopt};
  }

  Completion completion = std::move(*reply).value();
  // Must come first: the learning step and the outcome below should see only the calls that stay.
  // A turn holding nothing but a plan is then judged by its text.
  completion.tool_calls = capture_answer_plan(router, request, std::move(completion.tool_calls));
  co_await register_learnable_call(deadline, router, request, completion.tool_calls);

  const Usage usage = usage_of(model, completion.input_tokens, completion.output_tokens);
  const bool blank = trim_white_space(completion.text).empty();
  AttemptOutcome outcome;
  // The order decides. A refusal wins even when tool calls came with it, and tool calls make a
  // blank text acceptable. Hedging lowers the outcome only for strict intents and only without
  // tool calls.
  if (completion.stop == StopReason::Refusal) {
    outcome = AttemptOutcome::Refusal;
  } else if (!completion.tool_calls.empty()) {
    outcome = AttemptOutcome::Ok;
  } else if (!blank && is_strict_intent(intent) && router.has_hedge_phrase(completion.text)) {
    outcome = AttemptOutcome::LowConfidence;
  } else if (!blank) {
    outcome = AttemptOutcome::Ok;
  } else {
    outcome = AttemptOutcome::Empty;
  }
  // The outcome stays Empty; only the log and the detail tell an exhausted output budget from a
  // model that had nothing to say.
  const bool out_of_tokens = outcome == AttemptOutcome::Empty && completion.stop == StopReason::MaxTokens;
  if (out_of_tokens) {
    log::warn(kTargetRouter, "empty answer: output budget exhausted (likely spent on thinking)",
              {{"model", model.name}});
  }
  // Recorded for every outcome of a reply, so refusals and empty answers still add their cost.
  router.record_call(model.name, outcome, latency, usage.cost_usd, false);
  std::string detail = out_of_tokens ? std::string("empty: max_tokens exhausted before any answer (thinking?)")
                                     : "stop_reason=" + std::string(stop_reason_debug(completion.stop));
  co_return AttemptResult{Attempt{model.name, outcome, std::move(detail), latency, usage}, std::move(completion)};
}

}  // namespace zelph
