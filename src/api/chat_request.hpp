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

#include "api/json_body.hpp"
#include "api/zelph_ext.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace zelph {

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
};

// Reads the record at the cursor (object or positional form); the failure
// stays recorded in the reader.
Result<ChatRequest> read_chat_request(JsonReader& r);

// The body reader: content type, collected body, then the JSON. Whatever
// follows the top-level value is not examined. Rejections carry the status
// and plain text the client receives.
std::variant<ChatRequest, BodyRejection> extract_chat_request(const std::optional<std::string>& content_type,
                                                              const CollectedBody& body);

}  // namespace zelph
