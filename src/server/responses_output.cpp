/*
 * Builds the answer object of a finished route in two forms that must agree byte for byte: as JSON
 * values (responses_body) and as text written directly (responses_body_text). Each step of the
 * value form has a counterpart in the text form, so a member added, renamed or moved in one has to
 * change in the other too. The echo, the head and settings members, the usage and the output items
 * also serve the event stream, which assembles its own response objects from them.
 */
#include "server/responses_output.hpp"

#include <utility>

#include "api/responses_request.hpp"
#include "server/answer_text.hpp"
#include "server/chat_completions.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;

std::string responses_model(const std::string& model) { return model.empty() ? std::string("zelphgw") : model; }

// Starts from the defaults in ResponsesEcho and overwrites just the settings the request carries,
// so an absent one keeps its default.
ResponsesEcho responses_echo(const ResponsesRequest& request) {
  ResponsesEcho echo;
  if (request.instructions) echo.instructions = json::string(*request.instructions);
  if (!request.tools.empty()) {
    // A copy, since the request is only read here and its own tools must reach the conversion
    // without the added "strict".
    json::array tools(request.tools.begin(), request.tools.end());
    // A function tool of a Response always says whether it is strict: the
    // client's value, or null when it did not say.
    for (json::value& tool : tools) {
      json::object* o = tool.if_object();
      // Left as they are: values that are not objects, tools that nest their definition under
      // "function", and tools that already have "strict", even a null one. So
      // {"type":"function","name":"f"} gains "strict": null, while
      // {"type":"function","function":{...}} does not.
      if (o == nullptr || o->contains("function") || o->contains("strict")) continue;
      const json::value* type = o->if_contains("type");
      if (type != nullptr && *type == "function") (*o)["strict"] = nullptr;
    }
    echo.tools = std::move(tools);
  }
  if (request.tool_choice) echo.tool_choice = *request.tool_choice;
  if (request.parallel_tool_calls) echo.parallel_tool_calls = *request.parallel_tool_calls;
  if (request.metadata) echo.metadata = *request.metadata;
  // Read as a 32-bit float; written back by its shortest text (0.2, not
  // 0.20000000298...), as the client wrote it.
  if (request.temperature) echo.temperature = json_f32_value(*request.temperature);
  if (request.top_p) echo.top_p = *request.top_p;
  return echo;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order in the
// text, and write_response_head has to follow it. Assigning "error" again later replaces the null
// in its place.
void add_response_head(json::object& response, const ResponsesEcho& echo) {
  response["error"] = nullptr;
  response["incomplete_details"] = nullptr;
  response["instructions"] = echo.instructions;
}

// The same six members in the same order as write_response_settings.
void add_response_settings(json::object& response, const ResponsesEcho& echo) {
  response["parallel_tool_calls"] = echo.parallel_tool_calls;
  response["temperature"] = echo.temperature;
  response["tool_choice"] = echo.tool_choice;
  response["tools"] = echo.tools;
  response["top_p"] = echo.top_p;
  response["metadata"] = echo.metadata;
}

json::object responses_usage(uint32_t input_tokens, uint32_t output_tokens, uint32_t cached_tokens,
                             uint32_t reasoning_tokens, uint32_t cache_write_tokens) {
  json::object usage;
  usage["input_tokens"] = input_tokens;
  usage["input_tokens_details"] =
      json::object{{"cached_tokens", cached_tokens}, {"cache_write_tokens", cache_write_tokens}};
  usage["output_tokens"] = output_tokens;
  usage["output_tokens_details"] = json::object{{"reasoning_tokens", reasoning_tokens}};
  // The sum stays within 32 bits and wraps: 4294967295 and 1 give 0. write_responses_usage casts
  // the same way, so both forms show the same total.
  usage["total_tokens"] = static_cast<uint32_t>(input_tokens + output_tokens);
  return usage;
}

namespace {

void write_response_head(JsonTextWriter& w, const ResponsesEcho& echo) {
  w.key("error");
  w.null();
  w.key("incomplete_details");
  w.null();
  w.key("instructions");
  w.value(echo.instructions);
}

void write_response_settings(JsonTextWriter& w, const ResponsesEcho& echo) {
  w.key("parallel_tool_calls");
  w.value(echo.parallel_tool_calls);
  w.key("temperature");
  w.value(echo.temperature);
  w.key("tool_choice");
  w.value(echo.tool_choice);
  w.key("tools");
  w.value(echo.tools);
  w.key("top_p");
  w.value(echo.top_p);
  w.key("metadata");
  w.value(echo.metadata);
}

// The text twin of responses_usage: same keys, same nesting, same order. The token totals come
// from `result.usage`, the detail counts from `result` itself.
void write_responses_usage(JsonTextWriter& w, const RouteResult& result) {
  const Usage& usage = result.usage;
  w.key("usage");
  w.begin_object();
  w.key("input_tokens");
  w.unsigned_integer(usage.input_tokens);
  w.key("input_tokens_details");
  w.begin_object();
  w.key("cached_tokens");
  w.unsigned_integer(result.cached_tokens);
  w.key("cache_write_tokens");
  w.unsigned_integer(result.cache_write_tokens);
  w.end_object();
  w.key("output_tokens");
  w.unsigned_integer(usage.output_tokens);
  w.key("output_tokens_details");
  w.begin_object();
  w.key("reasoning_tokens");
  w.unsigned_integer(result.reasoning_tokens);
  w.end_object();
  w.key("total_tokens");
  w.unsigned_integer(static_cast<uint32_t>(usage.input_tokens + usage.output_tokens));
  w.end_object();
}

}  // namespace

json::array responses_output_items(std::string_view response_id, std::string_view text,
                                   const std::vector<ToolCall>& calls) {
  json::array out;
  // An empty text gives no message item at all, so an answer of tool calls starts with its first
  // call, and an answer with neither is an empty array.
  if (!text.empty()) {
    json::object part;
    part["type"] = "output_text";
    part["text"] = text;
    part["annotations"] = json::array();
    part["logprobs"] = json::array();
    json::array content;
    content.push_back(std::move(part));
    json::object message;
    message["type"] = "message";
    message["id"] = "msg_" + std::string(response_id);
    message["status"] = "completed";
    message["role"] = "assistant";
    message["content"] = std::move(content);
    out.push_back(std::move(message));
  }
  for (size_t n = 0; n < calls.size(); ++n) {
    json::object item;
    item["type"] = "function_call";
    // The position makes the id unique within the response: for the id "resp_ab" the second call
    // gets "fc_resp_ab_1". The provider's own id goes into "call_id" instead.
    item["id"] = "fc_" + std::string(response_id) + "_" + std::to_string(n);
    item["call_id"] = calls[n].id;
    item["name"] = calls[n].name;
    item["arguments"] = calls[n].arguments;
    item["status"] = "completed";
    out.push_back(std::move(item));
  }
  return out;
}

// The order of the assignments is the wire order that responses_body_text repeats; the head goes
// in before "model" and the settings after "output".
json::object responses_body(std::string_view response_id, uint64_t created_at, const RouteResult& result,
                            const ResponsesEcho& echo) {
  json::object out;
  out["id"] = response_id;
  out["object"] = "response";
  out["created_at"] = created_at;
  out["status"] = "completed";
  add_response_head(out, echo);
  out["model"] = responses_model(result.model);
  out["output"] = responses_output_items(response_id, result.answer.view(), result.tool_calls);
  add_response_settings(out, echo);
  out["usage"] = responses_usage(result.usage.input_tokens, result.usage.output_tokens, result.cached_tokens,
                                 result.reasoning_tokens, result.cache_write_tokens);
  out["zelphgw"] = complete_extension(result);
  return out;
}

// Writes members in the order they are to appear, since text already written is not revisited.
// Each begin_object or begin_array needs its matching end on every path, including when the
// message is left out.
std::string responses_body_text(std::string_view response_id, uint64_t created_at, const RouteResult& result,
                                const ResponsesEcho& echo) {
  std::string out;
  // Room is made once from an estimate, so that a long answer is not copied again and again as the
  // string grows.
  out.reserve(answer_text_reserve(result));
  JsonTextWriter w(out);
  w.begin_object();
  w.member("id", response_id);
  w.member("object", "response");
  w.key("created_at");
  w.unsigned_integer(created_at);
  w.member("status", "completed");
  write_response_head(w, echo);
  // The same fallback as responses_model, but as a view into `result`, which spares a copy of the
  // name.
  w.member("model", result.model.empty() ? std::string_view("zelphgw") : std::string_view(result.model));
  w.key("output");
  w.begin_array();
  // The same condition as in responses_output_items: the message is left out when there is no
  // text, and the calls then come first.
  if (!result.answer.empty()) {
    w.begin_object();
    w.member("type", "message");
    w.member("id", "msg_" + std::string(response_id));
    w.member("status", "completed");
    w.member("role", "assistant");
    w.key("content");
    w.begin_array();
    w.begin_object();
    w.member("type", "output_text");
    w.member("text", result.answer.view());
    w.key("annotations");
    w.begin_array();
    w.end_array();
    w.key("logprobs");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.end_array();
    w.end_object();
  }
  // Numbers the calls from 0 whether or not a message came before them, so the ids match those of
  // responses_output_items.
  for (size_t n = 0; n < result.tool_calls.size(); ++n) {
    const ToolCall& call = result.tool_calls[n];
    w.begin_object();
    w.member("type", "function_call");
    w.member("id", "fc_" + std::string(response_id) + "_" + std::to_string(n));
    w.member("call_id", call.id);
    w.member("name", call.name);
    w.member("arguments", call.arguments);
    w.member("status", "completed");
    w.end_object();
  }
  w.end_array();
  write_response_settings(w, echo);
  write_responses_usage(w, result);
  w.key("zelphgw");
  // The counterpart of complete_extension in responses_body.
  write_complete_extension(w, result);
  w.end_object();
  return out;
}

}  // namespace zelph
