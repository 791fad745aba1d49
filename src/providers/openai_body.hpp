// The JSON request bodies of the OpenAI-style client: Chat Completions and
// Responses, written as text straight from the request. Pure functions; any
// thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "config/providers.hpp"
#include "providers/model_request.hpp"

namespace zelph {

class OpenAiProvider;

// "zelph-" and the stable hash of the stable system text as 16 hex digits.
std::string prompt_cache_key(const std::string& stable_system);

// The effort of a call: the request's, else the model's; none when neither.
std::optional<std::string> effective_effort(const ModelConfig& model, const ModelRequest& request);
// The effort text as the upstream accepts it: "max" and "xhigh" become "high".
std::string upstream_effort(const std::string& effort);

// The body of a Chat Completions call, as the text sent. `completion_token_limit`: whether the
// upstream takes "max_completion_tokens" (and a prompt-cache key) rather than
// "max_tokens".
std::string chat_completions_body_text(bool completion_token_limit, const ModelConfig& model,
                                       const ModelRequest& request, bool stream);
std::string chat_completions_body_text(const OpenAiProvider& provider, const ModelConfig& model,
                                       const ModelRequest& request, bool stream);
// The same body as a JSON value, for inspection.
boost::json::value build_chat_completions_body(bool completion_token_limit, const ModelConfig& model,
                                               const ModelRequest& request, bool stream);
boost::json::value build_chat_completions_body(const OpenAiProvider& provider, const ModelConfig& model,
                                               const ModelRequest& request, bool stream);

// The body of a Responses call, as the text sent.
std::string responses_body_text(const ModelConfig& model, const ModelRequest& request, bool stream);

}  // namespace zelph
