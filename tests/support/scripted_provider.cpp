/*
 * Stands in for a model provider by playing answers that a test has prepared for each model id.
 * chat and stream record the request and pick the script under the mutex, then wait out its delay
 * without the lock, run the model's hook and hand over the result. A cancelled delay is counted
 * and reported as a transport error, and a call with nothing prepared is rejected at once. An
 * opened stream plays its own copy of the script and shares only a counter of live streams with
 * the provider.
 */
#include "support/scripted_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/timer.hpp"

namespace zelph::test {

namespace asio = boost::asio;

ScriptedReply ScriptedReply::text(std::string text, std::chrono::milliseconds delay, uint32_t in, uint32_t out) {
  Completion c;
  c.text = std::move(text);
  c.input_tokens = in;
  c.output_tokens = out;
  c.stop = StopReason::EndTurn;
  return ScriptedReply{delay, std::move(c)};
}

// Each call made here carries the same id, "call_scripted", and reports 10 input and 5 output
// tokens.
ScriptedReply ScriptedReply::tool_call(std::string name, std::string arguments, std::chrono::milliseconds delay) {
  Completion c;
  c.tool_calls.push_back(ToolCall{"call_scripted", std::move(name), std::move(arguments)});
  c.input_tokens = 10;
  c.output_tokens = 5;
  c.stop = StopReason::ToolUse;
  return ScriptedReply{delay, std::move(c)};
}

ScriptedReply ScriptedReply::error(ProviderError::Kind kind, std::string text, std::chrono::milliseconds delay) {
  return ScriptedReply{delay, ProviderError(kind, std::move(text))};
}

void ScriptedProvider::push(const std::string& model_id, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  scripts_[model_id].queue.push_back(std::move(reply));
}

void ScriptedProvider::set_default(const std::string& model_id, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  scripts_[model_id].fallback = std::move(reply);
}

void ScriptedProvider::on_reply(const std::string& model_id, std::function<void()> hook) {
  std::lock_guard lk(mu_);
  scripts_[model_id].on_reply = std::move(hook);
}

// Counts calls of chat and stream together. Requests are recorded on entry, so calls that were
// rejected or cancelled are included.
size_t ScriptedProvider::calls(const std::string& model_id) const {
  std::lock_guard lk(mu_);
  auto it = scripts_.find(model_id);
  return it == scripts_.end() ? 0 : it->second.requests.size();
}

size_t ScriptedProvider::calls() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [_, s] : scripts_) n += s.requests.size();
  return n;
}

// Covers the delay before an answer or before a stream opens; a stream cancelled while it plays
// does not count here.
size_t ScriptedProvider::cancelled(const std::string& model_id) const {
  std::lock_guard lk(mu_);
  auto it = scripts_.find(model_id);
  return it == scripts_.end() ? 0 : it->second.cancelled;
}

std::vector<ModelRequest> ScriptedProvider::requests(const std::string& model_id) const {
  std::lock_guard lk(mu_);
  auto it = scripts_.find(model_id);
  return it == scripts_.end() ? std::vector<ModelRequest>{} : it->second.requests;
}

// The hook is copied under the lock but called without it, because it may use methods of this
// provider that take the lock themselves.
void ScriptedProvider::run_hook(const std::string& model_id) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    hook = scripts_[model_id].on_reply;
  }
  if (hook) hook();
}

asio::awaitable<ProviderResult<Completion>> ScriptedProvider::chat(const ModelConfig& model,
                                                                  const ModelRequest& request) {
  std::optional<ScriptedReply> reply;
  {
    // The block ends the lock before the first co_await, so no other caller is held up while this
    // coroutine is suspended.
    std::lock_guard lk(mu_);
    Script& s = scripts_[model.model];
    s.requests.push_back(request);
    if (!s.queue.empty()) {
      reply = std::move(s.queue.front());
      s.queue.pop_front();
    } else if (s.fallback) {
      // The default is copied and stays in place, while a queued reply is used up: with A pushed
      // and D as default, three calls give A, D, D.
      reply = *s.fallback;
    }
  }
  if (!reply) co_return ProviderError(ProviderError::Kind::Rejected, "not scripted");
  if (reply->delay.count() > 0) {
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(reply->delay);
    // as_tuple turns a cancellation into an error code instead of an exception, so it can be
    // counted and reported below.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lk(mu_);
      scripts_[model.model].cancelled += 1;
      // As the HTTP client reports an abandoned transfer.
      co_return ProviderError(ProviderError::Kind::Transport, "request cancelled");
    }
  }
  // Reached for scripted errors as well as for completions, but not after a cancelled delay or
  // without a script.
  run_hook(model.model);
  if (auto* c = std::get_if<Completion>(&reply->result)) co_return *c;
  co_return std::get<ProviderError>(reply->result);
}

namespace {

// Plays the items of one script in order, one for each call of next. The live counter rises on
// construction and falls on destruction; sharing its ownership keeps it valid even if the stream
// outlives the provider.
class PlayedStream final : public ProviderStream {
 public:
  PlayedStream(ScriptedStream script, std::shared_ptr<std::atomic<size_t>> live)
      : script_(std::move(script)), live_(std::move(live)) {
    live_->fetch_add(1);
  }
  ~PlayedStream() override { live_->fetch_sub(1); }

  asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override {
    Timer timer(co_await asio::this_coro::executor);
    if (next_ >= script_.items.size()) {
      if (!script_.hang) co_return std::nullopt;
      // A deadline that is never reached, for a stream that stalls after its last item. Cancelling
      // the wait surfaces as an exception, as it does for the delay between items.
      timer.expires_at(Timer::time_point::max());
      co_await timer.async_wait(asio::use_awaitable);  // only a cancellation ends it
      co_return std::nullopt;
    }
    // The position moves on before the delay, so an item whose wait is cancelled is not played
    // again.
    auto& [delay, item] = script_.items[next_++];
    if (delay.count() > 0) {
      timer.expires_after(delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return item;
  }

 private:
  ScriptedStream script_;
  std::shared_ptr<std::atomic<size_t>> live_;
  size_t next_ = 0;
};

}  // namespace

// Each piece becomes a text delta without delay, and a closing event carries the token counts and
// stop reason: two pieces give three items.
ScriptedStream ScriptedStream::text(const std::vector<std::string>& pieces, uint32_t in, uint32_t out,
                                    StopReason stop) {
  ScriptedStream s;
  for (const std::string& p : pieces) s.items.emplace_back(std::chrono::milliseconds(0), StreamEvent(TextDelta{p}));
  s.items.emplace_back(std::chrono::milliseconds(0), StreamEvent(StreamDone{in, out, stop}));
  return s;
}

void ScriptedProvider::push_stream(const std::string& model_id, ScriptedStream stream) {
  std::lock_guard lk(mu_);
  scripts_[model_id].streams.push_back(std::move(stream));
}

// Works as chat does, but from the separate queue of streams and with no default to fall back on.
asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> ScriptedProvider::stream(
    const ModelConfig& model, const ModelRequest& request) {
  std::optional<ScriptedStream> script;
  {
    std::lock_guard lk(mu_);
    Script& s = scripts_[model.model];
    s.requests.push_back(request);
    if (!s.streams.empty()) {
      script = std::move(s.streams.front());
      s.streams.pop_front();
    }
  }
  if (!script) co_return ProviderError(ProviderError::Kind::Rejected, "not scripted");
  if (script->open_delay.count() > 0) {
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(script->open_delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lk(mu_);
      scripts_[model.model].cancelled += 1;
      co_return ProviderError(ProviderError::Kind::Transport, "request cancelled");
    }
  }
  run_hook(model.model);
  // A failure to open is reported after the delay and the hook; no stream object is made, so the
  // live counter stays as it was.
  if (script->open_error) co_return *script->open_error;
  co_return std::unique_ptr<ProviderStream>(std::make_unique<PlayedStream>(std::move(*script), live_streams_));
}

}  // namespace zelph::test
