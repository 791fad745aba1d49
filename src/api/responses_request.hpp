// The body of POST /v1/responses (Responses wire format plus the "zelphgw"
// extension) and its body reader, with the rules and rejections of the Chat
// Completions reader. Called from the request's task; the record is owned
// by that request.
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

struct ResponsesRequest {
  std::optional<std::string> model;
  boost::json::value input;  // required; a JSON null given here is kept as a value
  std::optional<std::string> instructions;
  std::vector<boost::json::value> tools;
  std::optional<boost::json::value> tool_choice;
  std::optional<uint32_t> max_output_tokens;
  std::optional<float> temperature;
  bool stream = false;
  std::optional<std::string> previous_response_id;
  std::optional<boost::json::value> reasoning;
  std::optional<boost::json::value> text;
  std::optional<std::string> user;
  std::optional<ZelphExt> zelphgw;
  // Passed to the upstream as given.
  std::optional<double> top_p;
  std::optional<uint32_t> top_logprobs;
  std::optional<bool> parallel_tool_calls;
  // Not sent upstream; the answer repeats it as the client sent it.
  std::optional<boost::json::value> metadata;
  // The official API's name of the end user: stands for `user` where that
  // is absent.
  std::optional<std::string> safety_identifier;
};

// Reads the record at the cursor (object or positional form).
Result<ResponsesRequest> read_responses_request(JsonReader& r);

// The body reader; see `extract_chat_request`.
std::variant<ResponsesRequest, BodyRejection> extract_responses_request(
    const std::optional<std::string>& content_type, const CollectedBody& body);

}  // namespace zelph
