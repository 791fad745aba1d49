#include "execution/stream_layers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "execution/answer_templates.hpp"
#include "execution/confidence.hpp"
#include "execution/large_answer.hpp"
#include "execution/learning.hpp"
#include "execution/model_call.hpp"
#include "learn/answer_template.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/race.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

using Item = std::optional<ProviderResult<StreamEvent>>;

// ---- a ready answer ----

// A shared text (an answer served from the cache) is not copied whole
// into one text delta: a copy of tens of megabytes would hold the shard.
// A large one goes out as deltas of at most kStreamTextPieceBytes cut
// between characters, each copied when it is taken; `events` follow it.
class CannedStream final : public ProviderStream {
 public:
  CannedStream(SharedText text, std::deque<StreamEvent> events)
      : text_(std::move(text)), rest_(text_.view()), events_(std::move(events)) {}
  asio::awaitable<Item> next() override {
    if (!rest_.empty()) {
      const size_t n = rest_.size() >= kLargeAnswerBytes ? utf8_cut(rest_, kStreamTextPieceBytes) : rest_.size();
      StreamEvent piece = TextDelta{std::string(rest_.substr(0, n))};
      rest_.remove_prefix(n);
      if (rest_.empty()) text_ = SharedText();
      co_return Item(std::move(piece));
    }
    if (events_.empty()) co_return std::nullopt;
    StreamEvent e = std::move(events_.front());
    events_.pop_front();
    co_return Item(std::move(e));
  }

 private:
  SharedText text_;
  std::string_view rest_;  // what of text_ is still to go
  std::deque<StreamEvent> events_;
};

// ---- the time-out layer ----

// The bytes of an item that count towards the answer's size.
size_t answer_bytes(const StreamEvent& e) {
  if (const auto* text = std::get_if<TextDelta>(&e)) return text->text.size();
  if (const auto* args = std::get_if<ToolCallArgs>(&e)) return args->delta.size();
  return 0;
}

class TimedStream final : public ProviderStream {
 public:
  TimedStream(std::shared_ptr<Router> router, OpenedStream opened)
      : router_(std::move(router)),
        first_(std::move(opened.first_event)),
        stream_(std::move(opened.stream)),
        permit_(std::move(opened.permit)),
        model_(std::move(opened.model)),
        started_(opened.started) {
    // One fixed instant for the whole rest of the answer; far in the future
    // when the sum would overflow.
    fires_at_ = saturating_add(GatewayClock::now(), opened.timeout);
  }

  std::chrono::steady_clock::time_point deadline() const override { return fires_at_; }

  asio::awaitable<Item> next() override {
    if (first_) {
      StreamEvent e = std::move(*first_);
      first_.reset();
      bytes_ += answer_bytes(e);
      co_return Item(std::move(e));
    }
    if (finished_) {
      stream_.reset();
      co_return std::nullopt;
    }
    // One timer for every pull: its instant never changes.
    if (!timer_) {
      timer_.emplace(co_await asio::this_coro::executor);
      timer_->expires_at(fires_at_);
    }
    auto raced = co_await race_deadline(stream_->next(), *timer_);
    if (!raced) {
      router_->record_call(model_.name, AttemptOutcome::Error, 0, 0.0, true);
      fail();
      co_return Item(stream_timeout_error());
    }
    Item& item = *raced;
    if (!item) {
      finish();
      co_return std::nullopt;
    }
    if (item->ok()) {
      bytes_ += answer_bytes(item->value());
      if (bytes_ > kMaxStreamedAnswer) {
        // Counted as a failed call, as an oversized complete answer is.
        router_->record_call(model_.name, AttemptOutcome::Error, whole_ms(router_->health().clock().now() - started_),
                             0.0, false);
        fail();
        co_return Item(ProviderError(ProviderError::Kind::Malformed,
                                     fmt::format("streamed answer larger than {} bytes", kMaxStreamedAnswer)));
      }
      if (const auto* done = std::get_if<StreamDone>(&item->value())) {
        const Clock& clock = router_->health().clock();
        const Usage usage = usage_of(model_, done->input_tokens, done->output_tokens);
        router_->record_call(model_.name, AttemptOutcome::Ok, whole_ms(clock.now() - started_), usage.cost_usd, false);
        finish();
      }
    }
    co_return std::move(item);
  }

 private:
  void finish() {
    finished_ = true;
    permit_ = SlotGrant{};
  }
  // Ends a failed answer: nothing more of it is read, so the upstream
  // transfer goes now rather than at the next pull.
  void fail() {
    finish();
    stream_.reset();
  }

  std::shared_ptr<Router> router_;
  std::optional<StreamEvent> first_;
  std::unique_ptr<ProviderStream> stream_;
  SlotGrant permit_;
  ModelConfig model_;
  MonoTime started_;
  std::chrono::steady_clock::time_point fires_at_;
  std::optional<Timer> timer_;  // made at the first pull that waits
  size_t bytes_ = 0;  // text and arguments yielded so far
  bool finished_ = false;
};

// ---- the answer-plan filter ----

asio::awaitable<void> run_post_stream_learning(std::shared_ptr<Router> router,
                                               std::shared_ptr<const RouteRequest> request,
                                               std::vector<ToolCall> calls, TaskTracker::Token) {
  const MonoTime deadline = router->health().clock().now() + std::chrono::seconds(5);
  co_await register_learnable_call(deadline, *router, *request, calls);
}

class PlanCallFilter final : public ProviderStream {
 public:
  PlanCallFilter(std::shared_ptr<Router> router, std::shared_ptr<const RouteRequest> request,
              std::unique_ptr<ProviderStream> inner)
      : router_(std::move(router)),
        request_(std::move(request)),
        inner_(std::move(inner)),
        tool_name_(router_->config.routing.speculative_answer.tool_name),
        observing_(route_answer_awaited(*router_, *request_)),
        awaited_(observing_) {}

  std::chrono::steady_clock::time_point deadline() const override { return inner_->deadline(); }

  asio::awaitable<Item> next() override {
    for (;;) {
      Item item = co_await inner_->next();
      if (!item || !item->ok()) co_return item;
      StreamEvent& event = item->value();
      if (auto* start = std::get_if<ToolCallStart>(&event)) {
        if (start->name == tool_name_) {
          plan_index_ = start->index;
          continue;
        }
        // An answer that makes calls gives no template.
        stop_observing();
        const uint64_t position = positions_.size();
        positions_[start->index] = position;
        calls_.push_back(ToolCall{start->id, start->name, ""});
        start->index = position;
        co_return item;
      }
      if (auto* args = std::get_if<ToolCallArgs>(&event)) {
        if (plan_index_ && *plan_index_ == args->index) {
          plan_arguments_ += args->delta;
          continue;
        }
        auto it = positions_.find(args->index);
        const uint64_t position = it != positions_.end() ? it->second : args->index;
        if (position < calls_.size()) calls_[position].arguments += args->delta;
        args->index = position;
        co_return item;
      }
      if (const auto* text = std::get_if<TextDelta>(&event)) {
        if (observing_ && text->text.size() <= kMaxTemplateBytes - observed_.size()) {
          observed_ += text->text;
        } else {
          stop_observing();
        }
        co_return item;
      }
      if (auto* done = std::get_if<StreamDone>(&event)) {
        if (awaited_) {
          // Counted before the client sees the end, as the complete road
          // counts it before it answers.
          awaited_ = false;
          co_await observe_route_answer(*router_, *request_, observed_);
          stop_observing();
        }
        if (plan_index_) {
          std::vector<ToolCall> with_plan = calls_;
          with_plan.push_back(ToolCall{"hidden", tool_name_, plan_arguments_});
          (void)capture_answer_plan(*router_, *request_, std::move(with_plan));
        }
        if (!calls_.empty()) {
          // Outlives the answer; counted so that shutdown waits for it.
          asio::co_spawn(co_await asio::this_coro::executor,
                         run_post_stream_learning(router_, request_, calls_, router_->background_tasks.start()),
                         asio::detached);
        }
        if (done->stop == StopReason::ToolUse && calls_.empty()) done->stop = StopReason::EndTurn;
      }
      co_return item;
    }
  }

 private:
  std::shared_ptr<Router> router_;
  std::shared_ptr<const RouteRequest> request_;
  std::unique_ptr<ProviderStream> inner_;
  std::string tool_name_;
  std::optional<uint64_t> plan_index_;
  std::string plan_arguments_;
  std::vector<ToolCall> calls_;
  std::unordered_map<uint64_t, uint64_t> positions_;
  // The text of an answer to a call a learned route served while its
  // templates wait (route_answer_awaited): kept only while it may still
  // give a template, no tool call made and at most kMaxTemplateBytes long.
  bool observing_;
  bool awaited_;  // the observation is taken when the answer is done
  std::string observed_;

  void stop_observing() {
    observing_ = false;
    observed_ = std::string();
  }
};

// ---- the cache-filling stream ----

class CacheFillingStream final : public ProviderStream {
 public:
  CacheFillingStream(std::shared_ptr<Router> router, RouteRequest request, RouteExplanation decision, std::string served_by,
             std::string model, std::unique_ptr<ProviderStream> inner)
      : router_(std::move(router)),
        request_(std::move(request)),
        decision_(std::move(decision)),
        served_by_(std::move(served_by)),
        model_(std::move(model)),
        inner_(std::move(inner)) {}

  std::chrono::steady_clock::time_point deadline() const override { return inner_->deadline(); }

  asio::awaitable<Item> next() override {
    Item item = co_await inner_->next();
    if (!item || failed_) co_return item;
    if (!item->ok()) {
      // A failed answer is never stored: what was gathered goes now.
      failed_ = true;
      text_ = std::string();
      calls_.clear();
      co_return item;
    }
    const StreamEvent& event = item->value();
    if (const auto* text = std::get_if<TextDelta>(&event)) {
      text_ += text->text;
    } else if (const auto* start = std::get_if<ToolCallStart>(&event)) {
      // Keyed by the index as sent: a huge index costs one entry, not a list
      // that long.
      ToolCall& call = calls_[start->index];
      call.id = start->id;
      call.name = start->name;
    } else if (const auto* args = std::get_if<ToolCallArgs>(&event)) {
      auto it = calls_.find(args->index);
      if (it != calls_.end()) it->second.arguments += args->delta;
    } else if (const auto* done = std::get_if<StreamDone>(&event)) {
      if (done->stop != StopReason::Refusal) co_await store(*done);
    }
    co_return item;
  }

 private:
  asio::awaitable<void> store(const StreamDone& done) {
    // The hedge check and the score read the whole text (the first copies
    // it): for a large answer they run on the pool, as the cache copy does.
    size_t bytes = text_.size();
    for (const auto& [index, call] : calls_) bytes += call.arguments.size();
    auto build = [this, &done] {
      RouteResult result;
      const bool hedged = router_->has_hedge_phrase(text_);
      result.confidence = score_confidence(router_->config, decision_, text_, hedged);
      result.answer = std::move(text_);
      for (auto& [index, call] : calls_) result.tool_calls.push_back(std::move(call));
      result.served_by = served_by_;
      result.model = model_;
      result.usage = Usage{done.input_tokens, done.output_tokens, 0.0};
      result.decision = decision_;
      return result;
    };
    RouteResult result;
    if (bytes >= kLargeAnswerBytes) {
      result = co_await run_blocking(build);
    } else {
      result = build();
    }
    co_await store_answer_in_cache(*router_, request_, result, std::nullopt, std::nullopt);
  }

  std::shared_ptr<Router> router_;
  RouteRequest request_;
  RouteExplanation decision_;
  std::string served_by_;
  std::string model_;
  std::unique_ptr<ProviderStream> inner_;
  // Bounded by the time-out layer's size limit on the answer.
  std::string text_;
  std::map<uint64_t, ToolCall> calls_;  // by index, in index order
  bool failed_ = false;  // an error item came: gather nothing, store nothing
};

}  // namespace

ProviderError stream_timeout_error() {
  return ProviderError(ProviderError::Kind::Retryable, "stream exceeded model timeout");
}

std::unique_ptr<ProviderStream> canned_stream(RouteResult answer) {
  std::deque<StreamEvent> events;
  SharedText shared;
  if (answer.answer.shared()) {
    shared = std::move(answer.answer);
  } else if (!answer.answer.empty()) {
    events.emplace_back(TextDelta{std::move(answer.answer).take()});
  }
  for (size_t i = 0; i < answer.tool_calls.size(); ++i) {
    ToolCall& call = answer.tool_calls[i];
    events.emplace_back(ToolCallStart{i, std::move(call.id), std::move(call.name)});
    events.emplace_back(ToolCallArgs{i, std::move(call.arguments)});
  }
  events.emplace_back(StreamDone{answer.usage.input_tokens, answer.usage.output_tokens,
                                 answer.tool_calls.empty() ? StopReason::EndTurn : StopReason::ToolUse});
  return std::make_unique<CannedStream>(std::move(shared), std::move(events));
}

StreamedRoute canned_route(RouteResult answer) {
  StreamedRoute route;
  route.decision = answer.decision;
  route.cache = answer.cache;
  route.served_by = answer.served_by;
  route.model = answer.model;
  route.attempts = answer.attempts;
  route.events = canned_stream(std::move(answer));
  return route;
}

StreamedRoute wrap_model_stream(std::shared_ptr<Router> router, OpenedStream opened, const RouteExplanation& decision,
                                 std::vector<Attempt> attempts, const RouteRequest& request) {
  const uint64_t ttft_ms = whole_ms(router->health().clock().now() - opened.started);
  attempts.push_back(Attempt{opened.model.name, AttemptOutcome::Ok, "streaming, ttft_ms=" + std::to_string(ttft_ms),
                             ttft_ms, Usage{}});
  StreamedRoute route;
  route.decision = decision;
  route.served_by = opened.model.name;
  route.model = opened.model.model;
  route.attempts = std::move(attempts);
  route.live_model = opened.model;
  const RoutingConfig& routing = router->config.routing;
  const bool relay = routing.speculative_answer.enabled || routing.learned_routes.enabled;
  std::unique_ptr<ProviderStream> timed = std::make_unique<TimedStream>(router, std::move(opened));
  if (relay) {
    route.events = std::make_unique<PlanCallFilter>(router, std::make_shared<const RouteRequest>(request),
                                                 std::move(timed));
  } else {
    route.events = std::move(timed);
  }
  return route;
}

std::unique_ptr<ProviderStream> fill_cache_from_stream(std::shared_ptr<Router> router, RouteRequest request,
                                                   RouteExplanation decision, std::string served_by, std::string model,
                                                   std::unique_ptr<ProviderStream> inner) {
  return std::make_unique<CacheFillingStream>(std::move(router), std::move(request), std::move(decision),
                                      std::move(served_by), std::move(model), std::move(inner));
}

}  // namespace zelph
