#include "providers/openai_body.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cmath>

#include "providers/openai.hpp"
#include "util/hash.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

std::optional<std::string> joined_system(const ModelRequest& request) {
  if (!request.stable_system && !request.system) return std::nullopt;
  if (request.stable_system && request.system) return *request.stable_system + "\n\n" + *request.system;
  return request.stable_system ? *request.stable_system : *request.system;
}

// A 32-bit temperature as the 64-bit number it is; null when not finite.
json::value temperature_value(float t) {
  if (!std::isfinite(t)) return nullptr;
  return static_cast<double>(t);
}

bool is_plain_tool_choice(const std::string& choice) {
  return choice == "auto" || choice == "none" || choice == "required";
}

}  // namespace

std::string prompt_cache_key(const std::string& stable_system) {
  return fmt::format("zelph-{:016x}", stable_hash_str(stable_system));
}

std::optional<std::string> effective_effort(const ModelConfig& model, const ModelRequest& request) {
  if (request.effort) return request.effort;
  return model.effort;
}

std::string upstream_effort(const std::string& effort) {
  if (effort == "max" || effort == "xhigh") return "high";
  return effort;
}

json::value build_chat_completions_body(bool completion_token_limit, const ModelConfig& model,
                                        const ModelRequest& request, bool stream) {
  json::object body;
  body["model"] = model.model;

  json::array messages;
  if (auto system = joined_system(request)) {
    json::object m;
    m["role"] = "system";
    m["content"] = *system;
    messages.emplace_back(std::move(m));
  }
  for (const auto& msg : request.messages) {
    json::object m;
    m["role"] = msg.tool_call_id ? std::string("tool") : msg.role;
    m["content"] = msg.content;
    if (!msg.tool_calls.empty()) {
      json::array calls;
      for (const auto& call : msg.tool_calls) {
        json::object fn;
        fn["name"] = call.name;
        fn["arguments"] = call.arguments;
        json::object c;
        c["id"] = call.id;
        c["type"] = "function";
        c["function"] = std::move(fn);
        calls.emplace_back(std::move(c));
      }
      m["tool_calls"] = std::move(calls);
      if (msg.content.empty()) m["content"] = nullptr;
    }
    if (msg.tool_call_id) m["tool_call_id"] = *msg.tool_call_id;
    messages.emplace_back(std::move(m));
  }
  body["messages"] = std::move(messages);
  body["stream"] = stream;

  if (completion_token_limit) {
    body["max_completion_tokens"] = request.max_tokens;
    if (request.stable_system) body["prompt_cache_key"] = prompt_cache_key(*request.stable_system);
  } else {
    body["max_tokens"] = request.max_tokens;
  }

  const auto effort = effective_effort(model, request);
  if (effort) body["reasoning_effort"] = upstream_effort(*effort);

  if (!request.tools.empty()) {
    json::array tools;
    for (const auto& tool : request.tools) {
      json::object fn;
      fn["name"] = tool.name;
      fn["description"] = tool.description;
      fn["parameters"] = tool.parameters;
      json::object t;
      t["type"] = "function";
      t["function"] = std::move(fn);
      tools.emplace_back(std::move(t));
    }
    body["tools"] = std::move(tools);
    if (request.tool_choice) {
      if (is_plain_tool_choice(*request.tool_choice)) {
        body["tool_choice"] = *request.tool_choice;
      } else {
        json::object fn;
        fn["name"] = *request.tool_choice;
        json::object choice;
        choice["type"] = "function";
        choice["function"] = std::move(fn);
        body["tool_choice"] = std::move(choice);
      }
    }
  }

  if (request.temperature && !effort) body["temperature"] = temperature_value(*request.temperature);
  if (request.response_format) body["response_format"] = *request.response_format;
  if (stream) {
    json::object opts;
    opts["include_usage"] = true;
    body["stream_options"] = std::move(opts);
  }
  return body;
}

json::value build_chat_completions_body(const OpenAiProvider& provider, const ModelConfig& model,
                                        const ModelRequest& request, bool stream) {
  return build_chat_completions_body(provider.uses_completion_token_limit(), model, request, stream);
}

namespace {

json::object responses_text_format(const json::value& format) {
  json::object f;
  const json::object* obj = format.if_object();
  const json::value* type = obj ? obj->if_contains("type") : nullptr;
  const json::string* type_text = type ? type->if_string() : nullptr;
  if (type_text && *type_text == "json_schema") {
    const json::value* js = obj->if_contains("json_schema");
    const json::object* js_obj = js ? js->if_object() : nullptr;
    const json::value* name = js_obj ? js_obj->if_contains("name") : nullptr;
    const json::value* schema = js_obj ? js_obj->if_contains("schema") : nullptr;
    const json::value* strict = js_obj ? js_obj->if_contains("strict") : nullptr;
    f["type"] = "json_schema";
    f["name"] = (name && name->is_string()) ? json::value(name->as_string()) : json::value("output");
    f["schema"] = schema ? *schema : json::value(nullptr);
    f["strict"] = (strict && strict->is_bool()) ? strict->as_bool() : true;
  } else if (type_text && *type_text == "json_object") {
    f["type"] = "json_object";
  } else {
    f["type"] = "text";
  }
  return f;
}

}  // namespace

json::value build_responses_body(const ModelConfig& model, const ModelRequest& request, bool stream) {
  json::object body;
  body["model"] = model.model;

  json::array input;
  for (const auto& msg : request.messages) {
    if (msg.tool_call_id) {
      json::object item;
      item["type"] = "function_call_output";
      item["call_id"] = *msg.tool_call_id;
      item["output"] = msg.content;
      input.emplace_back(std::move(item));
      continue;
    }
    if (!msg.content.empty() || msg.tool_calls.empty()) {
      json::object item;
      item["role"] = msg.role;
      item["content"] = msg.content;
      input.emplace_back(std::move(item));
    }
    for (const auto& call : msg.tool_calls) {
      json::object item;
      item["type"] = "function_call";
      item["call_id"] = call.id;
      item["name"] = call.name;
      item["arguments"] = call.arguments;
      input.emplace_back(std::move(item));
    }
  }
  body["input"] = std::move(input);
  body["stream"] = stream;
  body["store"] = false;
  body["max_output_tokens"] = request.max_tokens;
  if (auto system = joined_system(request)) body["instructions"] = *system;

  if (auto effort = effective_effort(model, request)) {
    json::object reasoning;
    reasoning["effort"] = upstream_effort(*effort);
    body["reasoning"] = std::move(reasoning);
  } else if (request.temperature) {
    body["temperature"] = temperature_value(*request.temperature);
  }

  if (!request.tools.empty()) {
    json::array tools;
    for (const auto& tool : request.tools) {
      json::object t;
      t["type"] = "function";
      t["name"] = tool.name;
      t["description"] = tool.description;
      t["parameters"] = tool.parameters;
      tools.emplace_back(std::move(t));
    }
    body["tools"] = std::move(tools);
    if (request.tool_choice) {
      if (is_plain_tool_choice(*request.tool_choice)) {
        body["tool_choice"] = *request.tool_choice;
      } else {
        json::object choice;
        choice["type"] = "function";
        choice["name"] = *request.tool_choice;
        body["tool_choice"] = std::move(choice);
      }
    }
  }

  if (request.response_format) {
    json::object text;
    text["format"] = responses_text_format(*request.response_format);
    body["text"] = std::move(text);
  }
  if (request.stable_system) body["prompt_cache_key"] = prompt_cache_key(*request.stable_system);
  return body;
}

}  // namespace zelph
