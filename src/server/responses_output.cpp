#include "server/responses_output.hpp"

#include <utility>

#include "server/chat_completions.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;

std::string responses_model(const std::string& model) { return model.empty() ? std::string("zelphgw") : model; }

json::array responses_output_items(std::string_view response_id, std::string_view text,
                                   const std::vector<ToolCall>& calls) {
  json::array out;
  if (!text.empty()) {
    json::object part;
    part["type"] = "output_text";
    part["text"] = text;
    part["annotations"] = json::array();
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
    item["id"] = "fc_" + std::string(response_id) + "_" + std::to_string(n);
    item["call_id"] = calls[n].id;
    item["name"] = calls[n].name;
    item["arguments"] = calls[n].arguments;
    item["status"] = "completed";
    out.push_back(std::move(item));
  }
  return out;
}

json::object responses_body(std::string_view response_id, uint64_t created_at, const RouteResult& result) {
  json::object usage;
  usage["input_tokens"] = result.usage.input_tokens;
  usage["output_tokens"] = result.usage.output_tokens;
  usage["total_tokens"] = static_cast<uint32_t>(result.usage.input_tokens + result.usage.output_tokens);

  json::object out;
  out["id"] = response_id;
  out["object"] = "response";
  out["created_at"] = created_at;
  out["status"] = "completed";
  out["model"] = responses_model(result.model);
  out["output"] = responses_output_items(response_id, result.answer, result.tool_calls);
  out["usage"] = std::move(usage);
  out["zelphgw"] = complete_extension(result);
  return out;
}

std::string responses_body_text(std::string_view response_id, uint64_t created_at, const RouteResult& result) {
  std::string out;
  // The decision record makes most answers 1 to 2 KB.
  out.reserve(2048 + result.answer.size());
  JsonTextWriter w(out);
  w.begin_object();
  w.member("id", response_id);
  w.member("object", "response");
  w.key("created_at");
  w.unsigned_integer(created_at);
  w.member("status", "completed");
  w.member("model", result.model.empty() ? std::string_view("zelphgw") : std::string_view(result.model));
  w.key("output");
  w.begin_array();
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
    w.member("text", result.answer);
    w.key("annotations");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.end_array();
    w.end_object();
  }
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
  write_usage_and_extension(w, result, "input_tokens", "output_tokens");
  w.end_object();
  return out;
}

}  // namespace zelph
