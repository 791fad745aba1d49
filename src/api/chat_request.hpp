// The body of POST /v1/chat/completions and POST /v1/route (Chat Completions
// wire format plus the "zelphgw" extension) and its body reader. The reader
// checks only the JSON shape; the HTTP server converts the record. Called
// from the request's task; the record is owned by that request.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/chat_message.hpp"
#include "api/json_body.hpp"
#include "api/route_request.hpp"
#include "api/zelph_ext.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace zelph {

// The most messages and tools a chat body may hold. A body with more is
// refused as its read passes the count (400 "too many messages (max 512)",
// the parameter named), whatever follows: the rest is not read.
inline constexpr size_t kMaxMessages = 512;
inline constexpr size_t kMaxTools = 128;

struct ChatRequest {
  std::optional<std::string> model;
  std::vector<boost::json::value> messages;  // message objects, held unread
  std::optional<uint32_t> max_tokens;
  std::optional<uint32_t> max_completion_tokens;
  std::optional<float> temperature;
  bool stream = false;
  std::vector<boost::json::value> tools;  // tool definitions, held unread
  std::optional<boost::json::value> tool_choice;
  std::optional<std::string> reasoning_effort;
  std::optional<boost::json::value> response_format;
  std::optional<std::string> user;
  std::optional<ZelphExt> zelphgw;
  // Passed to the upstream as given ("stop", "seed", "top_p",
  // "presence_penalty", "frequency_penalty", "logit_bias", "logprobs",
  // "top_logprobs", "parallel_tool_calls").
  SamplingOptions sampling;
  std::optional<int64_t> n;                          // the number of choices asked for
  std::optional<boost::json::value> stream_options;  // {"include_usage": true} asks for a usage chunk
  // The official API's name of the end user: stands for `user` where that
  // is absent.
  std::optional<std::string> safety_identifier;
};

// True for the content-part types whose text the gateway carries: "text",
// "input_text", "output_text".
bool is_text_part_type(std::string_view type);

// Reads the record at the cursor (object or positional form); the failure
// stays recorded in the reader. A list over its count (kMaxMessages,
// kMaxTools) fails there as a data error "too many ..." (the body readers
// below answer it as the conversion does).
Result<ChatRequest> read_chat_request(JsonReader& r);

// What the conversion takes from one message, before any check. Of a member
// given twice the later counts, as in any JSON object.
struct ChatMessageFields {
  std::string role;  // the client's role; empty when absent or not a string
  // A string content as it is; the "text" strings of the object entries of
  // a list content joined by line feeds; empty for anything else.
  std::string content;
  // The "tool_calls" entries with a string "id" and a "function" holding a
  // string "name"; "arguments" kept when a string, "{}" when absent or null,
  // else its compact JSON text.
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;  // when a string
  // The type of the first content part the gateway cannot carry (an object
  // part whose "type" is a string other than a text type), when any.
  std::optional<std::string> unsupported_part;
  bool operator==(const ChatMessageFields&) const = default;
};

// A tool definition: the "function" object when the tool has one or its
// "type" is "function", else the tool itself, holding a non-empty string
// "name"; the description when a string (else empty); the parameters when
// an object (else an object schema with no properties); "strict" when a
// boolean. None when no usable name is found.
using ChatToolFields = std::optional<ToolSpec>;

// The chat body read straight into what the conversion uses: the members
// of ChatRequest, with the messages and tools read as fields instead of
// being held as JSON values.
struct ChatBody {
  ChatRequest request;  // every member but messages and tools, which stay empty
  std::vector<ChatMessageFields> messages;
  std::vector<ChatToolFields> tools;
};

// Reads a chat body at the cursor: accepts exactly what read_chat_request
// accepts and fails with the same message, path and position.
Result<ChatBody> read_chat_body(JsonReader& r);

// The body reader: content type, collected body, then the JSON. Whatever
// follows the top-level value is not examined. Rejections carry the status
// and plain text the client receives.
std::variant<ChatRequest, BodyRejection> extract_chat_request(const std::optional<std::string>& content_type,
                                                              const CollectedBody& body);
// The same body reader, reading the body straight into its fields; accepts
// and rejects exactly what extract_chat_request does.
std::variant<ChatBody, BodyRejection> extract_chat_body(const std::optional<std::string>& content_type,
                                                        const CollectedBody& body);

}  // namespace zelph
