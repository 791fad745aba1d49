/*
 * Turns one request into a StreamedRoute. run_stream_stages first looks for a ready answer in the
 * front stages and the plan stage; failing that, it walks the candidates in order, one attempt or
 * one hedged pair at a time, until a stream opens, and wraps that stream in its layers.
 * route_stream times this work and settles who writes the trace row: itself for a failure or a
 * ready answer, RecordedStream for a live stream. RecordedStream is the outermost layer, so it
 * sees what the reader sees, and its row appears only once the events are read to their end or
 * destroyed.
 */
#include "execution/stream_route.hpp"

#include "api/attempt_debug.hpp"
#include "decide/stages.hpp"
#include "execution/answer_templates.hpp"
#include "execution/cache_step.hpp"
#include "execution/cascade.hpp"
#include "execution/hedge.hpp"
#include "execution/large_answer.hpp"
#include "execution/learning.hpp"
#include "execution/model_call.hpp"
#include "execution/stage_chain.hpp"
#include "execution/stream_attempt.hpp"
#include "execution/stream_layers.hpp"
#include "native/select_prompts.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/json_debug.hpp"
#include "util/log.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// Records the trace row of a live model stream, once, when the stream ends
// or is dropped, with the usage of its Done; the cost is charged then too.
// A stream that fails, ends early or is dropped keeps the route's result in
// its row (served-by label, analysis, attempts) beside the error.
class RecordedStream final : public ProviderStream {
 public:
  RecordedStream(std::shared_ptr<Router> router, RouteRequest request, RouteResult provisional, ModelConfig model,
                 uint64_t latency_ms, std::unique_ptr<ProviderStream> inner)
      : router_(std::move(router)),
        request_(std::move(request)),
        result_(std::move(provisional)),
        model_(std::move(model)),
        latency_ms_(latency_ms),
        inner_(std::move(inner)) {}
  // Runs before inner_ is destroyed, so the row is written before the layers below are released.
  // An error item that already went past is reported in preference to the client having closed the
  // stream.
  ~RecordedStream() override {
    if (!recorded_) record(error_ ? *error_ : std::string("stream closed by the client before it ended"));
  }

  std::chrono::steady_clock::time_point deadline() const override { return inner_->deadline(); }

  // Hands each item on unchanged, writing the row before the Done or the end reaches the reader.
  // Once the row exists, later reads pass straight through, so reading on after Done neither
  // charges nor records twice.
  asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override {
    std::optional<ProviderResult<StreamEvent>> item = co_await inner_->next();
    if (recorded_) co_return item;
    if (!item) {
      record(error_ ? *error_ : std::string("stream ended without completing"));
    } else if (!item->ok()) {
      // An error item does not write the row yet: a Done that still follows records success, while
      // an end or a drop reports this text.
      error_ = item->error().shown();
    } else if (const auto* done = std::get_if<StreamDone>(&item->value())) {
      // The usage must be in result_ before record() runs, because the row is taken from result_.
      result_.usage = usage_of(model_, done->input_tokens, done->output_tokens);
      // This layer charges on Done alone, the only event that carries token counts; a stream that
      // breaks off adds nothing to the spend here.
      router_->add_user_spend(request_.user, result_.usage.cost_usd);
      record(std::nullopt);
    }
    co_return item;
  }

 private:
  void record(std::optional<std::string> error) {
    // Set before the router call, so that if the call throws out of next(), the destructor does
    // not try to write the row again.
    recorded_ = true;
    router_->record_served_trace("stream", request_, &result_, error, latency_ms_);
  }

  // Shared ownership, because the stream outlives the route_stream coroutine and its destructor
  // still calls the router.
  std::shared_ptr<Router> router_;
  RouteRequest request_;
  RouteResult result_;
  ModelConfig model_;
  // Fixed when the stream opened; the time spent relaying events is not added.
  uint64_t latency_ms_;
  std::unique_ptr<ProviderStream> inner_;
  std::optional<std::string> error_;  // the last error item, reported if no Done follows
  bool recorded_ = false;
};

// Copies rather than moves, since the route itself still goes to the caller. No usage is filled
// in: for a live stream it is known only at Done.
RouteResult provisional_result(const StreamedRoute& route) {
  RouteResult r;
  r.decision = route.decision;
  r.cache = route.cache;
  r.served_by = route.served_by;
  r.model = route.model;
  r.attempts = route.attempts;
  return r;
}

// `original` is held by reference across suspensions, so the caller must keep it alive until this
// coroutine finishes; route_stream does so in its own frame.
asio::awaitable<Result<StreamedRoute>> run_stream_stages(std::shared_ptr<Router> handle, const RouteRequest& original,
                                                         std::optional<RouteExplanation> analysed) {
  Router& router = *handle;
  Result<ChainFront> started = co_await run_front_stages(router, original, std::move(analysed), ChainRoad::Stream);
  if (!started.ok()) co_return std::move(started).error();
  // The references below lead into `started` (`request` may instead be `original`), so `started`
  // must stay in place for the rest of the coroutine.
  ChainFront& front = started.value();
  const RouteRequest& request = front.request(original);
  const RouteExplanation& decision = front.decision;
  const MonoTime deadline = front.deadline;
  std::optional<RouteResult>& ready = front.ready;
  if (!ready) {
    ready = co_await run_plan_stage(deadline, router, request, decision);
    if (ready) {
      router.add_user_spend(request.user, ready->usage.cost_usd);
      // Must come before the return below, which moves the answer out of `ready`.
      co_await store_answer_in_cache(router, request, *ready, std::nullopt, front.cached.key);
    }
  }
  if (ready) co_return canned_route(std::move(*ready));
  // Only the cascade needs a candidate model: the stages above answer
  // without one even while every model cools down.
  if (decision.candidates.empty()) co_return no_model_satisfies(router, decision);

  const RoutingConfig& routing = router.config.routing;
  // Counts attempts, not loop rounds: max_steps 2 allows three. With the cascade off the cap is 1,
  // which also rules out hedging, as a race may add two attempts.
  const uint64_t cap = routing.cascade.enabled ? routing.cascade.max_steps + 1 : 1;
  const std::vector<Candidate>& candidates = decision.candidates;
  const Intent intent = decision.signals.intent;
  std::vector<Attempt> attempts;
  size_t index = 0;
  std::optional<OpenedStream> winner;

  while (!winner && index < candidates.size() && attempts.size() < cap) {
    const ModelConfig* model = find_model(router.config, candidates[index].name);
    if (model == nullptr) co_return Error("candidate " + candidates[index].name + " is not a configured model");
    // Only the first round can race, as a failed attempt makes `attempts` non-empty.
    const bool hedged =
        routing.hedge.after_ms.has_value() && index + 1 < candidates.size() && attempts.empty() && cap >= 2;
    if (!hedged) {
      Result<StreamAttemptOutcome> r = co_await attempt_stream(router, request, *model, deadline, intent);
      // An error result ends the whole route, whereas a returned Attempt is an ordinary failure
      // that moves on to the next candidate.
      if (!r.ok()) co_return std::move(r).error();
      if (auto* a = std::get_if<Attempt>(&r.value())) {
        attempts.push_back(std::move(*a));
        index += 1;
      } else {
        winner = std::move(std::get<OpenedStream>(r.value()));
      }
      continue;
    }
    const size_t hedge_index = index + 1;
    const ModelConfig* hedge_model = find_model(router.config, candidates[hedge_index].name);
    if (hedge_model == nullptr) {
      co_return Error("candidate " + candidates[hedge_index].name + " is not a configured model");
    }
    const uint64_t after_ms = *routing.hedge.after_ms;
    auto on_hedge = [&] {
      log::info(kTargetRouter, "hedging stream",
                {{"primary", model->name}, {"hedge", hedge_model->name}, {"after_ms", after_ms}});
    };
    // An opened stream or a hard error decides the race; a failed attempt
    // lets the other one finish.
    auto decisive = [](const Result<StreamAttemptOutcome>& r) {
      return !r.ok() || std::holds_alternative<OpenedStream>(r.value());
    };
    HedgeDecision<Result<StreamAttemptOutcome>> raced =
        co_await run_hedged(attempt_stream(router, request, *model, deadline, intent),
                            attempt_stream(router, request, *hedge_model, deadline, intent),
                            duration_from_ms(after_ms), on_hedge, decisive);
    if (!raced.result.ok()) co_return std::move(raced.result).error();
    const ModelConfig* models[2] = {model, hedge_model};
    // The race reports its winner as 0 (primary) or 1 (hedge), so this gives the index of the
    // other one.
    const size_t loser = 1 - raced.winner;
    StreamAttemptOutcome& win = raced.result.value();
    // The primary finished before the hedge came into play. Only the primary is recorded and
    // `index` advances by one, so the hedge model is still next in line for a plain attempt.
    if (!raced.hedged) {
      if (auto* a = std::get_if<Attempt>(&win)) {
        attempts.push_back(std::move(*a));
        index += 1;
      } else {
        winner = std::move(std::get<OpenedStream>(win));
      }
      continue;
    }
    if (auto* opened_stream = std::get_if<OpenedStream>(&win)) {
      // Decisive: the other attempt was cancelled.
      attempts.push_back(
          Attempt{models[loser]->name, AttemptOutcome::Error, "cancelled: hedge lost the race", 0, Usage{}});
      winner = std::move(*opened_stream);
      continue;
    }
    // A failed first finisher: the other attempt ran to its end.
    attempts.push_back(std::move(std::get<Attempt>(win)));
    if (!raced.other->ok()) co_return std::move(*raced.other).error();
    StreamAttemptOutcome& other = raced.other->value();
    if (auto* a = std::get_if<Attempt>(&other)) {
      attempts.push_back(std::move(*a));
      // Both racers are used up: from index 0 the next candidate is 2, with two attempts counted
      // against the cap.
      index = hedge_index + 1;
    } else {
      winner = std::move(std::get<OpenedStream>(other));
    }
  }
  // Reached when the candidates run out, or when the cap stops the loop with candidates left.
  if (!winner) co_return all_candidates_failed(attempts);

  StreamedRoute route = wrap_model_stream(handle, std::move(*winner), decision, std::move(attempts), request);
  // Applied before RecordedStream is added in route_stream, so the cache layer sits beneath the
  // recording one.
  if (router.is_cacheable(request)) {
    route.events = fill_cache_from_stream(handle, request, decision, route.served_by, route.model, std::move(route.events));
  }
  co_return route;
}

}  // namespace

asio::awaitable<Result<StreamedRoute>> route_stream(std::shared_ptr<Router> router, RouteRequest request,
                                                    std::optional<RouteExplanation> analysed) {
  router->record_skill_label(request);
  const Clock& clock = router->health().clock();
  const MonoTime start = clock.now();
  Result<StreamedRoute> result = co_await run_stream_stages(router, request, std::move(analysed));
  const uint64_t latency = whole_ms(clock.now() - start);
  if (!result.ok()) {
    // A failed route has no served-by label or attempts to show, hence the null result beside the
    // error message.
    router->record_served_trace("stream", request, nullptr, result.error().message(), latency);
    co_return result;
  }
  StreamedRoute& route = result.value();
  RouteResult provisional = provisional_result(route);
  if (!route.live_model) {
    router->record_served_trace("stream", request, &provisional, std::nullopt, latency);
    co_return result;
  }
  // From here the stream owns the request and the duty to write the row. The model is copied, so
  // route.live_model stays set for the caller.
  route.events = std::make_unique<RecordedStream>(router, std::move(request), std::move(provisional),
                                                  *route.live_model, latency, std::move(route.events));
  co_return result;
}

}  // namespace zelph
