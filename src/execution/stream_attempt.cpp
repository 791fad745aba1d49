/*
 * Opens a stream on one model and holds it back until its first event shows that the model is
 * really answering. Failures the caller can follow with another candidate come back as an
 * `Attempt`; a missing provider, a failed request build or a local shortage comes back as an
 * error. Cooldowns and call records are written along the way, and only for calls that reached the
 * provider step. On success the first event, the stream and the slot move together into
 * `OpenedStream`, whose reader must replay that event first.
 */
#include "execution/stream_attempt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "execution/model_call.hpp"
#include "execution/model_request_builder.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/race.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// Failed attempts carry zero usage, so they add no cost.
Attempt failed(const ModelConfig& model, AttemptOutcome outcome, std::string detail, uint64_t latency_ms) {
  return Attempt{model.name, outcome, std::move(detail), latency_ms, Usage{}};
}

// Other kinds, a missing key for example, leave the model available to later requests.
bool cools_down(const ProviderError& e) {
  return e.kind() == ProviderError::Kind::Retryable || e.kind() == ProviderError::Kind::Transport;
}

}  // namespace

asio::awaitable<Result<StreamAttemptOutcome>> attempt_stream(Router& router, const RouteRequest& request,
                                                             const ModelConfig& model, MonoTime deadline,
                                                             Intent intent) {
  using std::chrono::nanoseconds;
  const Clock& clock = router.health().clock();

  std::shared_ptr<Provider> provider = provider_of(router, model);
  if (!provider) co_return provider_not_initialised(model);

  const nanoseconds left = time_left(deadline, clock.now());
  // Returns before a slot is taken or a call recorded, so an exhausted request does not count
  // against the model.
  if (left < kMinCallBudget) {
    co_return StreamAttemptOutcome(failed(model, AttemptOutcome::Error, "request latency budget exhausted", 0));
  }
  const uint64_t own_secs = model.call_timeout_secs(router.config.routing.default_timeout_secs);
  const nanoseconds own = duration_from_secs(own_secs);
  // Remembers whose limit applies. With a model time-out of 30 s and 45 s left, the call gets 30 s
  // and this is true; with 12 s left it gets 12 s and this is false. Equal values count as the
  // model's limit.
  const bool model_timeout = left >= own;
  const nanoseconds timeout = model_timeout ? own : left;

  // Does not queue for a slot: a model at its limit is skipped at once. The grant lives in this
  // frame, so each early return gives it back.
  SlotGrant slot = router.try_acquire_model_slot(model.name);
  if (!slot.allowed()) {
    co_return StreamAttemptOutcome(failed(model, AttemptOutcome::Error, "at max_concurrency, skipped", 0));
  }
  Result<ModelRequest> built = co_await build_model_request_placed(router, request, model.max_output, intent);
  if (!built.ok()) {
    slot = SlotGrant{};
    co_return built.error();
  }

  auto executor = co_await asio::this_coro::executor;
  // Taken after the request is built, so recorded latencies leave out the building time.
  const MonoTime started = clock.now();
  Timer open_timer(executor);
  open_timer.expires_after(timeout);
  auto opening = co_await race_deadline(provider->stream(model, built.value()), open_timer);
  if (!opening) {
    // A time-out set by the request's short deadline says little about the model, so it starts no
    // cooldown.
    if (model_timeout) router.start_cooldown(model.name);
    const uint64_t ms = whole_ms(timeout);
    router.record_call(model.name, AttemptOutcome::Error, ms, 0.0, true);
    co_return StreamAttemptOutcome(failed(model, AttemptOutcome::Error, "timed out opening stream", ms));
  }
  ProviderResult<std::unique_ptr<ProviderStream>>& opened = *opening;
  // Checked before the general failure branch, so a shortage on the gateway's side neither cools
  // the model down nor records a failed call.
  if (!opened.ok() && opened.error().local_shortage()) co_return gateway_shortage(model, opened.error());
  if (!opened.ok()) {
    const ProviderError& err = opened.error();
    const std::string shown = err.shown();
    log::warn(kTargetRouter, "stream open failed", {{"model", model.name}, {"error", err.display()}});
    if (cools_down(err)) router.start_cooldown(model.name);
    const uint64_t ms = whole_ms(clock.now() - started);
    router.record_call(model.name, AttemptOutcome::Error, ms, 0.0, false);
    Attempt refused = failed(model, AttemptOutcome::Error, shown, ms);
    refused.refusal = err.refusal();
    refused.key_missing = err.kind() == ProviderError::Kind::MissingKey;
    co_return StreamAttemptOutcome(std::move(refused));
  }
  std::unique_ptr<ProviderStream> stream = std::move(opened).value();

  // The first item: at most the attempt time-out, and never past the deadline.
  const nanoseconds first_wait = std::min(timeout, time_left(deadline, clock.now()));
  Timer first_timer(executor);
  first_timer.expires_after(first_wait);
  auto first = co_await race_deadline(stream->next(), first_timer);
  // Measured from the start of opening, so it spans both the open and the wait for the first
  // event.
  const uint64_t ms = whole_ms(clock.now() - started);
  if (!first) {
    if (model_timeout) router.start_cooldown(model.name);
    router.record_call(model.name, AttemptOutcome::Error, ms, 0.0, true);
    co_return StreamAttemptOutcome(failed(model, AttemptOutcome::Error, "timed out waiting for first token", ms));
  }
  std::optional<ProviderResult<StreamEvent>>& item = *first;
  // Two levels of emptiness differ: an empty `first` means the timer won, an empty `item` means
  // the stream ended by itself. The latter is recorded as `Empty` and starts no cooldown.
  if (!item) {
    router.record_call(model.name, AttemptOutcome::Empty, ms, 0.0, false);
    co_return StreamAttemptOutcome(failed(model, AttemptOutcome::Empty, "stream ended with no events", ms));
  }
  if (!item->ok()) {
    const ProviderError& err = item->error();
    const std::string shown = err.shown();
    log::warn(kTargetRouter, "stream failed before first token", {{"model", model.name}, {"error", err.display()}});
    if (cools_down(err)) router.start_cooldown(model.name);
    router.record_call(model.name, AttemptOutcome::Error, ms, 0.0, false);
    co_return StreamAttemptOutcome(failed(model, AttemptOutcome::Error, shown, ms));
  }
  StreamEvent event = std::move(*item).value();
  // Nothing has been passed on yet, so a refusal can still be reported as a failed attempt. An end
  // with another stop reason counts as an opened stream.
  if (const auto* done = std::get_if<StreamDone>(&event); done != nullptr && done->stop == StopReason::Refusal) {
    router.record_call(model.name, AttemptOutcome::Refusal, ms, 0.0, false);
    co_return StreamAttemptOutcome(failed(model, AttemptOutcome::Refusal, "refused before any output", ms));
  }
  // Success is not recorded here, since the answer is still running; `TimedStream` takes over the
  // slot and records the outcome as it reads on.
  co_return StreamAttemptOutcome(
      OpenedStream{model, std::move(event), started, timeout, std::move(stream), std::move(slot)});
}

}  // namespace zelph
