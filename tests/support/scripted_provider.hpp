// An in-process provider for route-execution tests: each upstream model id
// has a queue of scripted replies (a completion or a provider error, after an
// optional delay) and a default. It records every request and counts calls,
// finished calls and calls abandoned by cancellation. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "providers/provider.hpp"

namespace zelph::test {

struct ScriptedReply {
  std::chrono::milliseconds delay{0};
  std::variant<Completion, ProviderError> result = Completion{};

  static ScriptedReply text(std::string text, std::chrono::milliseconds delay = {}, uint32_t in = 10,
                            uint32_t out = 5);
  static ScriptedReply tool_call(std::string name, std::string arguments, std::chrono::milliseconds delay = {});
  static ScriptedReply error(ProviderError::Kind kind, std::string text, std::chrono::milliseconds delay = {});
};

// A scripted stream: opening waits `open_delay` and may fail; then each item
// comes after its own delay; then the stream ends, or hangs until dropped.
struct ScriptedStream {
  std::chrono::milliseconds open_delay{0};
  std::optional<ProviderError> open_error;
  std::vector<std::pair<std::chrono::milliseconds, ProviderResult<StreamEvent>>> items;
  bool hang = false;

  // Text pieces, then Done with the given counts and stop reason.
  static ScriptedStream text(const std::vector<std::string>& pieces, uint32_t in = 10, uint32_t out = 5,
                             StopReason stop = StopReason::EndTurn);
};

class ScriptedProvider final : public Provider {
 public:
  // Streams for `model_id`, used in order; without one a stream fails to open
  // with Rejected "not scripted".
  void push_stream(const std::string& model_id, ScriptedStream stream);
  // Streams opened and not yet destroyed.
  size_t live_streams() const { return live_streams_->load(); }
  // Replies for calls of upstream model `model_id`: queued ones first, then
  // the default; without either a call fails with Rejected "not scripted".
  void push(const std::string& model_id, ScriptedReply reply);
  void set_default(const std::string& model_id, ScriptedReply reply);

  // Runs `hook` on the calling thread each time a call or a stream opening
  // of `model_id` hands back its outcome, after any delay: a test's way to
  // make that step slow, holding the loop while other timers fall due.
  void on_reply(const std::string& model_id, std::function<void()> hook);

  size_t calls(const std::string& model_id) const;
  size_t calls() const;
  size_t cancelled(const std::string& model_id) const;
  std::vector<ModelRequest> requests(const std::string& model_id) const;

  boost::asio::awaitable<ProviderResult<Completion>> chat(const ModelConfig& model,
                                                          const ModelRequest& request) override;
  boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream(const ModelConfig& model,
                                                                                 const ModelRequest& request) override;

 private:
  void run_hook(const std::string& model_id);

  struct Script {
    std::deque<ScriptedReply> queue;
    std::deque<ScriptedStream> streams;
    std::optional<ScriptedReply> fallback;
    std::function<void()> on_reply;
    std::vector<ModelRequest> requests;
    size_t cancelled = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;  // guarded by mu_
  std::shared_ptr<std::atomic<size_t>> live_streams_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace zelph::test
