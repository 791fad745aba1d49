// An in-process provider for route-execution tests: each upstream model id
// has a queue of scripted replies (a completion or a provider error, after an
// optional delay) and a default. It records every request and counts calls,
// finished calls and calls abandoned by cancellation. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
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

class ScriptedProvider final : public Provider {
 public:
  // Replies for calls of upstream model `model_id`: queued ones first, then
  // the default; without either a call fails with Rejected "not scripted".
  void push(const std::string& model_id, ScriptedReply reply);
  void set_default(const std::string& model_id, ScriptedReply reply);

  size_t calls(const std::string& model_id) const;
  size_t calls() const;
  size_t cancelled(const std::string& model_id) const;
  std::vector<ModelRequest> requests(const std::string& model_id) const;

  boost::asio::awaitable<ProviderResult<Completion>> chat(const ModelConfig& model,
                                                          const ModelRequest& request) override;
  boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream(const ModelConfig& model,
                                                                                 const ModelRequest& request) override;

 private:
  struct Script {
    std::deque<ScriptedReply> queue;
    std::optional<ScriptedReply> fallback;
    std::vector<ModelRequest> requests;
    size_t cancelled = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;  // guarded by mu_
};

}  // namespace zelph::test
