#include "providers/anthropic_body.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <string>
#include <string_view>

#include "util/json_record.hpp"

namespace zelph {
namespace json = boost::json;

namespace {

// The model writes arguments as text that is usually, but not always, one
// JSON object; the upstream insists on a value, so anything unreadable is
// sent as the empty object rather than failing the whole attempt.
json::value arguments_as_input(const std::string& arguments) {
  auto parsed = parse_json(arguments);
  if (!parsed.ok()) return json::object();
  return std::move(parsed).value();
}

json::object text_block(std::string_view text) {
  json::object b;
  b["type"] = "text";
  b["text"] = text;
  return b;
}

json::array build_messages(const std::vector<ChatMessage>& messages) {
  json::array out;
  for (const ChatMessage& m : messages) {
    if (m.role == "assistant") {
      json::array blocks;
      if (!m.content.empty()) blocks.push_back(text_block(m.content));
      for (const ToolCall& call : m.tool_calls) {
        json::object b;
        b["type"] = "tool_use";
        b["id"] = call.id;
        b["name"] = call.name;
        b["input"] = arguments_as_input(call.arguments);
        blocks.push_back(std::move(b));
      }
      if (blocks.empty()) continue;
      json::object entry;
      entry["role"] = "assistant";
      entry["content"] = std::move(blocks);
      out.push_back(std::move(entry));
    } else if (m.role == "user" && m.tool_call_id) {
      json::object block;
      block["type"] = "tool_result";
      block["tool_use_id"] = *m.tool_call_id;
      block["content"] = m.content;
      // Only an earlier tool result leaves a user entry whose content is a
      // list, so this folds runs of tool results and nothing else.
      if (!out.empty()) {
        json::object& last = out.back().as_object();
        json::value* role = last.if_contains("role");
        json::value* content = last.if_contains("content");
        if (role && role->is_string() && role->get_string() == "user" && content && content->is_array()) {
          content->get_array().push_back(std::move(block));
          continue;
        }
      }
      json::object entry;
      entry["role"] = "user";
      json::array blocks;
      blocks.push_back(std::move(block));
      entry["content"] = std::move(blocks);
      out.push_back(std::move(entry));
    } else if (m.role == "user") {
      json::object entry;
      entry["role"] = "user";
      entry["content"] = m.content;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

json::object tool_choice_value(const std::string& choice) {
  json::object tc;
  if (choice == "required") {
    tc["type"] = "any";
  } else if (choice == "auto" || choice == "none") {
    tc["type"] = choice;
  } else {
    tc["type"] = "tool";
    tc["name"] = choice;
  }
  return tc;
}

void apply_response_format(json::object& body, const json::value& format) {
  const json::object* f = format.if_object();
  if (!f) return;
  const json::value* type = f->if_contains("type");
  if (!type || !type->is_string()) return;
  const json::string& t = type->get_string();
  if (t == "json_schema") {
    json::object config;
    if (const json::value* existing = body.if_contains("output_config"); existing && existing->is_object())
      config = existing->get_object();
    json::value schema = nullptr;
    if (const json::value* js = f->if_contains("json_schema"); js && js->is_object()) {
      if (const json::value* s = js->get_object().if_contains("schema")) schema = *s;
    }
    json::object fmt;
    fmt["type"] = "json_schema";
    fmt["schema"] = std::move(schema);
    config["format"] = std::move(fmt);
    body["output_config"] = std::move(config);
  } else if (t == "json_object") {
    json::value* system = body.if_contains("system");
    if (system && system->is_array()) {
      system->get_array().push_back(text_block(kJsonObjectInstruction));
    } else {
      json::array blocks;
      blocks.push_back(text_block(kJsonObjectInstruction));
      body["system"] = std::move(blocks);
    }
  }
}

}  // namespace

json::object build_messages_body(const ModelConfig& model, const ModelRequest& request, bool stream) {
  json::object body;
  body["model"] = model.model;
  body["max_tokens"] = static_cast<uint64_t>(request.max_tokens);
  body["messages"] = build_messages(request.messages);
  body["stream"] = stream;

  if (request.stable_system || request.system) {
    json::array system;
    if (request.stable_system) {
      json::object b = text_block(*request.stable_system);
      json::object cache;
      cache["type"] = "ephemeral";
      b["cache_control"] = std::move(cache);
      system.push_back(std::move(b));
    }
    if (request.system) system.push_back(text_block(*request.system));
    body["system"] = std::move(system);
  }

  if (model.thinking_requested()) {
    json::object thinking;
    thinking["type"] = "adaptive";
    body["thinking"] = std::move(thinking);
  }

  const std::optional<std::string>& effort = request.effort ? request.effort : model.effort;
  if (effort) {
    json::object config;
    config["effort"] = *effort == "minimal" ? std::string("low") : *effort;
    body["output_config"] = std::move(config);
  }

  if (model.allow_sampling && request.temperature) {
    // Widened, not re-rounded: the upstream sees the float's exact value.
    const double t = static_cast<double>(*request.temperature);
    if (std::isfinite(t)) {
      body["temperature"] = t;
    } else {
      body["temperature"] = nullptr;
    }
  }

  if (model.server_fallbacks) body["fallbacks"] = "default";

  if (request.response_format) apply_response_format(body, *request.response_format);

  if (!request.tools.empty()) {
    json::array tools;
    for (const ToolSpec& spec : request.tools) {
      json::object t;
      t["name"] = spec.name;
      t["description"] = spec.description;
      t["input_schema"] = spec.parameters;
      tools.push_back(std::move(t));
    }
    body["tools"] = std::move(tools);
    if (request.tool_choice) body["tool_choice"] = tool_choice_value(*request.tool_choice);
  }
  return body;
}

}  // namespace zelph
