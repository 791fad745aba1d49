// Decoding of Anthropic Messages answers: the stop reason, a complete JSON
// answer into a Completion, and the event machine that turns the payloads of
// a streamed answer into stream events. Pure (no I/O); a MessagesDecoder
// belongs to one stream and is used by one task at a time.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "providers/provider_types.hpp"

namespace zelph {

// "end_turn" and "stop_sequence" → EndTurn, "max_tokens" → MaxTokens,
// "refusal" → Refusal, "tool_use" → ToolUse; anything else or none → Other.
StopReason anthropic_stop_reason(std::optional<std::string_view> reason);

// The Completion of a parsed Messages answer. Lenient: missing keys and
// values of another kind count as absent, so any JSON value decodes (a
// document without the expected keys gives an empty Completion). Tokens read
// from the prompt cache ("cache_read_input_tokens") count as cached tokens.
Completion decode_messages_response(const boost::json::value& doc);


// The state of one streamed Messages answer between its payloads.
class MessagesDecoder {
 public:
  // The item one payload hands out, if any: a stream event, Malformed for a
  // payload that is not JSON, Retryable for an upstream "error" event. Every
  // "message_stop" hands out Done with the counts and stop reason so far.
  std::optional<ProviderResult<StreamEvent>> payload(std::string_view text);

 private:
  // Upstream content-block index → dense tool-call index.
  std::map<uint64_t, uint64_t> blocks_;
  uint32_t input_tokens_ = 0;
  uint32_t output_tokens_ = 0;
  StopReason stop_ = StopReason::Other;
};

}  // namespace zelph
