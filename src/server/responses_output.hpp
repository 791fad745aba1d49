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

// The model a Responses answer names: `model` when not empty, else "zelphgw".
std::string responses_model(const std::string& model);

// The output items: the message item ("msg_" + id, one "output_text" part
// with the whole text) when `text` is not empty, then one "function_call"
// item per call in order, its id "fc_" + id + "_" + its position among the
// calls from 0.
boost::json::array responses_output_items(std::string_view response_id, std::string_view text,
                                          const std::vector<ToolCall>& calls);

// The "response" object of a complete answer: id, object, created_at
// (`created_at`, seconds since the Unix epoch), status "completed", model,
// output, usage (input, output, 32-bit total), and the complete answer's
// extension object under "zelphgw". `result` is only read.
boost::json::object responses_body(std::string_view response_id, uint64_t created_at, const RouteResult& result);
// Its text, written straight from the result without building the values:
// the same bytes as write_json(responses_body(...)).
std::string responses_body_text(std::string_view response_id, uint64_t created_at, const RouteResult& result);

}  // namespace zelph
