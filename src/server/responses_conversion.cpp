/*
 * Converts a request whose conversation is a string or a list of typed items into a chat request
 * made of messages, then optionally into a route request. The input items are walked in order,
 * each becoming a message of its own or, for a tool call, possibly joining the message before it.
 * Tools, tool choice and output format are reshaped from flat objects into ones nested under a
 * "function" or "json_schema" key. Whatever cannot be carried over in the input ends the
 * conversion with an error response instead of a partial chat.
 */
#include "server/responses_conversion.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/errors.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

// The value of `key` in `v` when `v` is an object holding it, else null.
json::value field_or_null(const json::value& v, std::string_view key) {
  // Returns a copy, so the result outlives `v`. A missing key, an explicit null and a non-object
  // all look the same to the caller.
  if (const json::object* o = v.if_object()) {
    if (const json::value* found = o->if_contains(key)) return *found;
  }
  return nullptr;
}

// A part with a string "text" but no string "type" still counts as text; with a type, it must be
// one of the three names below.
bool is_text_part(const json::value& part) {
  const json::object* o = part.if_object();
  if (o == nullptr) return false;
  const json::value* text = o->if_contains("text");
  if (text == nullptr || !text->is_string()) return false;
  const json::value* type = o->if_contains("type");
  if (type == nullptr || !type->is_string()) return true;
  const json::string& t = type->get_string();
  return t == "text" || t == "input_text" || t == "output_text";
}

std::string message_text(const json::value& item) {
  const json::value content = field_or_null(item, "content");
  if (const json::string* s = content.if_string()) return std::string(*s);
  std::string out;
  if (const json::array* parts = content.if_array()) {
    // A flag is used rather than testing whether `out` is empty, so that an empty first part still
    // gets its separator: "" and "b" give a newline followed by "b". Skipped parts add no
    // separator.
    bool first = true;
    for (const json::value& part : *parts) {
      if (!is_text_part(part)) continue;
      if (!first) out += '\n';
      out += part.at("text").get_string();
      first = false;
    }
  }
  return out;
}

// The type of the first content part of a message item that the gateway
// cannot carry (an image, a file, audio), when any.
std::optional<std::string> unsupported_part(const json::value& item) {
  const json::value content = field_or_null(item, "content");
  if (const json::array* parts = content.if_array()) {
    for (const json::value& part : *parts) {
      // A part without a string type is let through here; message_text then keeps it only if it
      // has a string "text".
      const json::value type = field_or_null(part, "type");
      if (const json::string* t = type.if_string(); t != nullptr && !is_text_part_type(*t)) return std::string(*t);
    }
  }
  return std::nullopt;
}

json::object message_from_item(const json::value& item) {
  const json::value role = field_or_null(item, "role");
  json::object m;
  if (const json::string* r = role.if_string()) {
    m["role"] = *r;
  } else {
    m["role"] = "user";
  }
  m["content"] = message_text(item);
  return m;
}

json::object tool_result_from_item(const json::value& item) {
  const json::value output = field_or_null(item, "output");
  json::object m;
  m["role"] = "tool";
  // Carries the same "call_id" that tool_call_from_item stores as the call's "id", which is what
  // ties a result to its call.
  m["tool_call_id"] = field_or_null(item, "call_id");
  if (const json::string* s = output.if_string()) {
    m["content"] = *s;
  } else {
    // Message content has to be text, so a structured output such as {"ok": true} is sent as its
    // JSON text.
    m["content"] = write_json(output);
  }
  return m;
}

json::object tool_call_from_item(const json::value& item) {
  json::object function;
  function["name"] = field_or_null(item, "name");
  function["arguments"] = field_or_null(item, "arguments");
  json::object call;
  call["id"] = field_or_null(item, "call_id");
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

// Consecutive calls share one assistant message; an assistant message item
// has no "tool_calls", so a call after it starts a message of its own.
void append_tool_call(std::vector<json::value>& messages, json::object call) {
  if (!messages.empty()) {
    if (json::object* last = messages.back().if_object()) {
      const json::value* role = last->if_contains("role");
      json::value* calls = last->if_contains("tool_calls");
      // Only the last message is looked at, so a tool result between two calls ends the run. The
      // items call, call, result, call give an assistant message with two calls, a tool message,
      // then an assistant message with one call.
      if (role != nullptr && *role == "assistant" && calls != nullptr && calls->is_array()) {
        calls->get_array().push_back(std::move(call));
        return;
      }
    }
  }
  json::array calls;
  calls.push_back(std::move(call));
  json::object m;
  m["role"] = "assistant";
  m["content"] = nullptr;
  m["tool_calls"] = std::move(calls);
  messages.emplace_back(std::move(m));
}

json::value rewrite_tool(json::value tool) {
  // A tool that already has a "function" key is in the nested form and passes unchanged.
  if (const json::object* o = tool.if_object(); o != nullptr && o->contains("function")) return tool;
  json::object function;
  function["name"] = field_or_null(tool, "name");
  function["description"] = field_or_null(tool, "description");
  function["parameters"] = field_or_null(tool, "parameters");
  if (const json::object* o = tool.if_object()) {
    // Left out unless it is a boolean, whereas a missing name, description or parameters is
    // written as null.
    if (const json::value* strict = o->if_contains("strict"); strict != nullptr && strict->is_bool()) {
      function["strict"] = strict->get_bool();
    }
  }
  json::object out;
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

json::value rewrite_tool_choice(json::value choice) {
  const json::object* o = choice.if_object();
  // Plain strings such as "auto" and choices already nested pass as they are. Only the flat form
  // changes: {"type": "function", "name": "f"} becomes {"type": "function", "function": {"name":
  // "f"}}.
  if (o == nullptr || o->contains("function")) return choice;
  const json::value* type = o->if_contains("type");
  if (type == nullptr || *type != "function") return choice;
  json::object function;
  function["name"] = field_or_null(choice, "name");
  json::object out;
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

std::optional<std::string> reasoning_effort(const std::optional<json::value>& reasoning) {
  if (!reasoning) return std::nullopt;
  const json::value effort = field_or_null(*reasoning, "effort");
  if (const json::string* s = effort.if_string()) return std::string(*s);
  return std::nullopt;
}

// Gives no value, and no error, when the format is missing, is not an object or has a type other
// than the three handled here; the chat then carries no response format.
std::optional<json::value> response_format(const std::optional<json::value>& text) {
  if (!text) return std::nullopt;
  const json::value format = field_or_null(*text, "format");
  if (!format.is_object()) return std::nullopt;
  const json::value type = field_or_null(format, "type");
  const json::string* t = type.if_string();
  if (t == nullptr) return std::nullopt;
  json::object out;
  if (*t == "text" || *t == "json_object") {
    out["type"] = *t;
    return out;
  }
  if (*t != "json_schema") return std::nullopt;
  const json::value name = field_or_null(format, "name");
  const json::value strict = field_or_null(format, "strict");
  json::object schema;
  if (const json::string* n = name.if_string()) {
    schema["name"] = *n;
  } else {
    schema["name"] = "output";
  }
  schema["schema"] = field_or_null(format, "schema");
  // Strict is on unless the request gives a boolean: a missing or null value counts as true.
  schema["strict"] = strict.is_bool() ? strict.get_bool() : true;
  out["type"] = "json_schema";
  out["json_schema"] = std::move(schema);
  return out;
}

bool has_text(std::string_view s) { return !trim_white_space(s).empty(); }

}  // namespace

std::variant<ChatRequest, HttpResponse> responses_to_chat_request(ResponsesRequest body) {
  if (body.previous_response_id) {
    return invalid_request("previous_response_id is not supported: the router is stateless, send the full input",
                           "previous_response_id");
  }
  std::vector<json::value> messages;
  // Instructions made only of white space add no message, but others are sent untrimmed. They go
  // in before the input, so the system message comes first.
  if (body.instructions && has_text(*body.instructions)) {
    json::object m;
    m["role"] = "system";
    m["content"] = *body.instructions;
    messages.emplace_back(std::move(m));
  }
  if (const json::string* text = body.input.if_string()) {
    json::object m;
    m["role"] = "user";
    m["content"] = *text;
    messages.emplace_back(std::move(m));
  } else if (const json::array* items = body.input.if_array()) {
    for (const json::value& item : *items) {
      const json::value kind = field_or_null(item, "type");
      const json::string* k = kind.if_string();
      // An item without a string "type" is taken as a message, so a bare {"role": "user",
      // "content": "hi"} works.
      if (k == nullptr || *k == "message") {
        // This check has to come before message_from_item, which silently leaves out parts that
        // are not text: an image would otherwise vanish from the conversation without the client
        // being told.
        if (std::optional<std::string> part = unsupported_part(item)) {
          return invalid_request("unsupported content part type " + quote_input(*part, "'", "'"), "input");
        }
        messages.emplace_back(message_from_item(item));
      } else if (*k == "function_call_output") {
        messages.emplace_back(tool_result_from_item(item));
      } else if (*k == "function_call") {
        append_tool_call(messages, tool_call_from_item(item));
      } else {
        return invalid_request("unsupported input item type " + quote_input(*k, "'", "'"), "input");
      }
    }
  } else {
    return invalid_request("input must be a string or an array of items", "input");
  }

  ChatRequest chat;
  chat.model = std::move(body.model);
  chat.messages = std::move(messages);
  chat.max_tokens = body.max_output_tokens;
  chat.temperature = body.temperature;
  chat.stream = body.stream;
  chat.tools.reserve(body.tools.size());
  // Each tool is moved out of `body`, so body.tools holds only moved-from values afterwards. The
  // order of the tools is kept.
  for (json::value& tool : body.tools) chat.tools.push_back(rewrite_tool(std::move(tool)));
  if (body.tool_choice) chat.tool_choice = rewrite_tool_choice(std::move(*body.tool_choice));
  chat.reasoning_effort = reasoning_effort(body.reasoning);
  chat.response_format = response_format(body.text);
  chat.user = std::move(body.user);
  chat.safety_identifier = std::move(body.safety_identifier);
  chat.zelphgw = std::move(body.zelphgw);
  chat.sampling.top_p = body.top_p;
  chat.sampling.top_logprobs = body.top_logprobs;
  chat.sampling.parallel_tool_calls = body.parallel_tool_calls;
  return chat;
}

std::variant<RouteRequest, HttpResponse> responses_to_route_request(ResponsesRequest body,
                                                                    const HeaderFields& headers) {
  std::variant<ChatRequest, HttpResponse> chat = responses_to_chat_request(std::move(body));
  // A refusal is returned before the headers are used. Past this line the variant can only hold a
  // ChatRequest, so the std::get below cannot throw.
  if (auto* refused = std::get_if<HttpResponse>(&chat)) return std::move(*refused);
  return chat_to_route_request(std::move(std::get<ChatRequest>(chat)), headers);
}

}  // namespace zelph
