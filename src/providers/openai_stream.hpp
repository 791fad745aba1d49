// Streamed OpenAI-style answers: the two event machines (Chat Completions
// chunks, Responses events) that turn server-sent-event payloads into stream
// items, and the stream objects that drive them from a response body. A
// machine and a stream object belong to the one task that reads the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "providers/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/provider_types.hpp"

namespace zelph {

using StreamItem = ProviderResult<StreamEvent>;

// Chat Completions chunks. The token counts come from any chunk with a
// non-null "usage"; the one Done comes at the first "[DONE]", with ToolUse
// when tool calls were streamed and no finish_reason said otherwise. Tool
// indexes are the upstream's, unchanged.
class ChatCompletionsMachine {
 public:
  // Appends the items of one payload to `out`, in order: TextDelta, then per
  // tool-call element its ToolCallStart and ToolCallArgs. A payload that is
  // not JSON gives one Malformed item; decoding goes on afterwards.
  void payload(std::string_view payload, std::deque<StreamItem>& out);

 private:
  uint32_t input_tokens_ = 0;
  uint32_t output_tokens_ = 0;
  StopReason stop_ = StopReason::Other;
  bool done_ = false;
  bool tool_seen_ = false;
};

// Responses events. Function calls are numbered 0, 1, ... in the order they
// are announced, whatever their output index; the one Done comes at the
// first "response.completed" or "response.incomplete"; error events become
// Retryable items. "[DONE]" gives nothing.
class ResponsesMachine {
 public:
  void payload(std::string_view payload, std::deque<StreamItem>& out);

 private:
  // Upstream output index -> tool index handed out.
  std::unordered_map<uint64_t, uint64_t> tool_index_;
  bool done_ = false;
};

// Stream objects over a 2xx response body; nothing is read before the first
// `next`. Dropping one drops the body and so ends the transfer. The client
// is kept alive as long as the body.
std::unique_ptr<ProviderStream> make_chat_completions_stream(std::shared_ptr<HttpClient> client, HttpBody body);
std::unique_ptr<ProviderStream> make_responses_stream(std::shared_ptr<HttpClient> client, HttpBody body);

}  // namespace zelph
