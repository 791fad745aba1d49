// The answer object of a non-streamed POST /v1/responses and the output
// items that the streamed answer's final event repeats. Pure functions of
// their arguments; called from the request's task.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_result.hpp"

namespace zelph {

struct ResponsesRequest;

// The request's settings that every Response object repeats, as the client
// sent them; each holds the wire format's default when the request had none.
// A function tool given without "strict" is echoed with "strict": null.
struct ResponsesEcho {
  boost::json::value instructions = nullptr;
  boost::json::value tools = boost::json::array();
  boost::json::value tool_choice = "auto";
  boost::json::value parallel_tool_calls = true;
  boost::json::value metadata = boost::json::object();
  boost::json::value temperature = nullptr;
  boost::json::value top_p = nullptr;
};

// The echo of `request`; called before the request is converted, since the
// conversion takes it over.
ResponsesEcho responses_echo(const ResponsesRequest& request);

// The members every Response object carries after "status": "error" (null;
// a failed stream replaces it), "incomplete_details" (null) and
// "instructions", then after "output": "parallel_tool_calls",
// "temperature", "tool_choice", "tools", "top_p", "metadata".
void add_response_head(boost::json::object& response, const ResponsesEcho& echo);
void add_response_settings(boost::json::object& response, const ResponsesEcho& echo);

// "usage" of a Response: input, output and total tokens with the cached,
// cache-write and reasoning counts the upstream gave (0 when it gave none).
boost::json::object responses_usage(uint32_t input_tokens, uint32_t output_tokens, uint32_t cached_tokens,
                                    uint32_t reasoning_tokens, uint32_t cache_write_tokens = 0);

// The model a Responses answer names: `model` when not empty, else "zelphgw".
std::string responses_model(const std::string& model);

// The output items: the message item ("msg_" + id, one "output_text" part
// with the whole text, no annotations and no logprobs) when `text` is not empty, then one "function_call"
// item per call in order, its id "fc_" + id + "_" + its position among the
// calls from 0.
boost::json::array responses_output_items(std::string_view response_id, std::string_view text,
                                          const std::vector<ToolCall>& calls);

// The "response" object of a complete answer: id, object, created_at
// (`created_at`, seconds since the Unix epoch), status "completed", the
// head members of `echo`, model, output, its settings, usage (input, output,
// 32-bit total, the details), and the complete answer's extension object
// under "zelphgw". `result` is only read.
boost::json::object responses_body(std::string_view response_id, uint64_t created_at, const RouteResult& result,
                                   const ResponsesEcho& echo);
// Its text, written straight from the result without building the values:
// the same bytes as write_json(responses_body(...)).
std::string responses_body_text(std::string_view response_id, uint64_t created_at, const RouteResult& result,
                                const ResponsesEcho& echo);

}  // namespace zelph
