// The provider-neutral request of one model attempt, built by the request
// builder and consumed by the provider clients. Plain value; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_request.hpp"

namespace zelph {

struct ModelRequest {
  // The conversation without system messages; their text travels in the two
  // system texts below.
  std::vector<ChatMessage> messages;
  std::vector<ToolSpec> tools;
  // The part of the system prompt that stays the same across requests of one
  // prompt: the source of the upstream prompt-cache key and of the cached
  // block. A present empty text still counts as present.
  std::optional<std::string> stable_system;
  // The part of the system prompt that changes with each request.
  std::optional<std::string> system;
  // "auto", "none", "required" or the name of one tool.
  std::optional<std::string> tool_choice;
  // Wins over the model's configured effort when present.
  std::optional<std::string> effort;
  // The client's response_format object ("type": "text", "json_object" or
  // "json_schema" with "json_schema": {"name", "schema", "strict"}).
  std::optional<boost::json::value> response_format;
  std::optional<float> temperature;
  uint32_t max_tokens = 0;  // the output limit of this attempt
  // The client's other sampling settings, sent where the upstream has them.
  SamplingOptions sampling;

  bool operator==(const ModelRequest&) const = default;
};

// Whether writing this request into an upstream's body runs on the blocking
// pool: the one rule of util/work_estimate.hpp over what the body will hold
// (its texts counted as they will be written, a body of megabytes from its
// sizes alone).
bool body_written_on_pool(const ModelRequest& request);

}  // namespace zelph
