/*
 * Writes the JSON bodies of both API forms straight into a string through JsonTextWriter, one
 * member after another. The two writers take the same request and share the helpers for system
 * text, effort, tool choice and cache key, so those rules stay the same in both while the layout
 * of messages, tools and formats differs. The functions that return a JSON value write the text
 * first and then parse it. No state is kept between calls.
 */
#include "providers/openai_body.hpp"

#include <fmt/format.h>

#include <cmath>

#include "providers/openai.hpp"
#include "util/hash.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

// The system text: one of the two as it stands, or both joined into
// `joined` (a copy only then).
std::optional<std::string_view> joined_system(const ModelRequest& request, std::string& joined) {
  // Presence decides, not length: an empty text that is set still counts as system text. With "A"
  // and "B" the result is "A", a blank line, then "B". The view points into the request or into
  // `joined`, so both must outlive its use.
  if (!request.stable_system && !request.system) return std::nullopt;
  if (request.stable_system && request.system) {
    joined = *request.stable_system + "\n\n" + *request.system;
    return std::string_view(joined);
  }
  return std::string_view(request.stable_system ? *request.stable_system : *request.system);
}

// A 32-bit temperature in its own shortest form, so 0.2 reaches the
// upstream as 0.2 and not as the widened double; null when not finite.
void write_temperature(JsonTextWriter& w, float t) { w.number_f32(t); }

// The match is exact and case-sensitive. Any other text is taken as the name of a tool to force.
bool is_plain_tool_choice(const std::string& choice) {
  return choice == "auto" || choice == "none" || choice == "required";
}

// The document form of a body text this file wrote.
json::value parsed(const std::string& text) {
  // Text that does not parse gives a JSON null, not an error.
  auto v = parse_own_json(text);
  return v.ok() ? std::move(v).value() : json::value();
}

}  // namespace

// Depends on the stable text alone, so calls that differ only in messages or in the other system
// text share one key. Short hashes are padded with zeros: 0x2a gives "zelph-000000000000002a".
std::string prompt_cache_key(const std::string& stable_system) {
  return fmt::format("zelph-{:016x}", stable_hash_str(stable_system));
}

// Returns the text unmapped; the body writers pass it through upstream_effort. A request effort
// that is set but empty still wins over the model's.
std::optional<std::string> effective_effort(const ModelConfig& model, const ModelRequest& request) {
  if (request.effort) return request.effort;
  return model.effort;
}

// Any other text passes unchecked, so "low" stays "low" and an unknown word reaches the upstream
// as it is.
std::string upstream_effort(const std::string& effort) {
  if (effort == "max" || effort == "xhigh") return "high";
  return effort;
}

// The other Chat Completions functions here all end up in this overload, so a change to the body
// belongs here. Taking a plain flag lets it work without a provider object.
std::string chat_completions_body_text(bool completion_token_limit, const ModelConfig& model,
                                       const ModelRequest& request, bool stream) {
  std::string out;
  out.reserve(256);
  JsonTextWriter w(out);
  w.begin_object();
  w.member("model", model.model);

  w.key("messages");
  w.begin_array();
  std::string joined;
  if (auto system = joined_system(request, joined)) {
    w.begin_object();
    w.member("role", "system");
    w.member("content", *system);
    w.end_object();
  }
  for (const auto& msg : request.messages) {
    w.begin_object();
    // A message that carries a tool call id is a tool result, whatever its own role says.
    w.member("role", msg.tool_call_id ? std::string_view("tool") : std::string_view(msg.role));
    w.key("content");
    // A turn that only calls tools gets a null content; an empty message without calls keeps an
    // empty string.
    if (!msg.tool_calls.empty() && msg.content.empty()) {
      w.null();
    } else {
      w.string(msg.content);
    }
    if (!msg.tool_calls.empty()) {
      w.key("tool_calls");
      w.begin_array();
      for (const auto& call : msg.tool_calls) {
        w.begin_object();
        w.member("id", call.id);
        w.member("type", "function");
        w.key("function");
        w.begin_object();
        w.member("name", call.name);
        // The arguments go out as a string holding JSON text, not as a nested object, which is the
        // form the API defines.
        w.member("arguments", call.arguments);
        w.end_object();
        w.end_object();
      }
      w.end_array();
    }
    if (msg.tool_call_id) w.member("tool_call_id", *msg.tool_call_id);
    w.end_object();
  }
  w.end_array();
  w.key("stream");
  w.boolean(stream);

  if (completion_token_limit) {
    w.key("max_completion_tokens");
    w.unsigned_integer(request.max_tokens);
    if (request.stable_system) w.member("prompt_cache_key", prompt_cache_key(*request.stable_system));
  } else {
    w.key("max_tokens");
    w.unsigned_integer(request.max_tokens);
  }

  const auto effort = effective_effort(model, request);
  if (effort) w.member("reasoning_effort", upstream_effort(*effort));

  // The tool choice is written inside this block, so a choice without any tools is dropped.
  if (!request.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : request.tools) {
      w.begin_object();
      w.member("type", "function");
      w.key("function");
      w.begin_object();
      w.member("name", tool.name);
      w.member("description", tool.description);
      w.key("parameters");
      w.value(tool.parameters);
      // An unset strict is left out, which leaves the default to the upstream; a set false is
      // written as false.
      if (tool.strict) {
        w.key("strict");
        w.boolean(*tool.strict);
      }
      w.end_object();
      w.end_object();
    }
    w.end_array();
    if (request.tool_choice) {
      w.key("tool_choice");
      if (is_plain_tool_choice(*request.tool_choice)) {
        w.string(*request.tool_choice);
      } else {
        // A choice of "lookup" becomes an object of type function whose nested function object has
        // the name "lookup".
        w.begin_object();
        w.member("type", "function");
        w.key("function");
        w.begin_object();
        w.member("name", *request.tool_choice);
        w.end_object();
        w.end_object();
      }
    }
  }

  // Effort from either the request or the model suppresses the temperature, even one the request
  // set itself.
  if (request.temperature && !effort) {
    w.key("temperature");
    write_temperature(w, *request.temperature);
  }
  if (request.response_format) {
    w.key("response_format");
    w.value(*request.response_format);
  }
  // The client's own settings, as it gave them; parallel_tool_calls only
  // with tools, which the API asks for.
  for (const auto& member : sampling_to_json(request.sampling)) {
    if (member.key() == "parallel_tool_calls" && request.tools.empty()) continue;
    w.key(member.key());
    w.value(member.value());
  }
  // A streamed answer carries token usage only when asked to; without this the stream would end
  // with no counts.
  if (stream) {
    w.key("stream_options");
    w.begin_object();
    w.key("include_usage");
    w.boolean(true);
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string chat_completions_body_text(const OpenAiProvider& provider, const ModelConfig& model,
                                       const ModelRequest& request, bool stream) {
  return chat_completions_body_text(provider.uses_completion_token_limit(), model, request, stream);
}

json::value build_chat_completions_body(bool completion_token_limit, const ModelConfig& model,
                                        const ModelRequest& request, bool stream) {
  return parsed(chat_completions_body_text(completion_token_limit, model, request, stream));
}

json::value build_chat_completions_body(const OpenAiProvider& provider, const ModelConfig& model,
                                        const ModelRequest& request, bool stream) {
  return build_chat_completions_body(provider.uses_completion_token_limit(), model, request, stream);
}

namespace {

// Turns the Chat Completions format, which nests name, schema and strict under "json_schema", into
// the flat Responses one. A value that is no object, or has an unknown type, becomes plain "text".
void write_responses_text_format(JsonTextWriter& w, const json::value& format) {
  const json::object* obj = format.if_object();
  const json::value* type = obj ? obj->if_contains("type") : nullptr;
  const json::string* type_text = type ? type->if_string() : nullptr;
  w.begin_object();
  if (type_text && *type_text == "json_schema") {
    // `obj` cannot be null here, because `type_text` was read out of it.
    const json::value* js = obj->if_contains("json_schema");
    const json::object* js_obj = js ? js->if_object() : nullptr;
    const json::value* name = js_obj ? js_obj->if_contains("name") : nullptr;
    const json::value* schema = js_obj ? js_obj->if_contains("schema") : nullptr;
    const json::value* strict = js_obj ? js_obj->if_contains("strict") : nullptr;
    w.member("type", "json_schema");
    if (name && name->is_string()) {
      const json::string& n = name->get_string();
      w.member("name", std::string_view(n.data(), n.size()));
    } else {
      w.member("name", "output");
    }
    w.key("schema");
    if (schema) {
      w.value(*schema);
    } else {
      w.null();
    }
    w.key("strict");
    // A missing or non-boolean strict counts as true, unlike a tool's strict, which is left out
    // when unset.
    w.boolean((strict && strict->is_bool()) ? strict->get_bool() : true);
  } else if (type_text && *type_text == "json_object") {
    w.member("type", "json_object");
  } else {
    w.member("type", "text");
  }
  w.end_object();
}

}  // namespace

// Input is a flat list of items here, so one message can become several: a text with two tool
// calls gives three items, and the same calls without text give two. The system text goes to
// "instructions" instead of the list.
std::string responses_body_text(const ModelConfig& model, const ModelRequest& request, bool stream) {
  std::string out;
  out.reserve(256);
  JsonTextWriter w(out);
  w.begin_object();
  w.member("model", model.model);

  w.key("input");
  w.begin_array();
  for (const auto& msg : request.messages) {
    // The call id ties this output to the function_call item with the same call_id. Role and tool
    // calls of such a message are not written.
    if (msg.tool_call_id) {
      w.begin_object();
      w.member("type", "function_call_output");
      w.member("call_id", *msg.tool_call_id);
      w.member("output", msg.content);
      w.end_object();
      continue;
    }
    // An empty message is skipped only when its tool calls stand in for it; otherwise the turn is
    // kept with empty content.
    if (!msg.content.empty() || msg.tool_calls.empty()) {
      w.begin_object();
      w.member("role", msg.role);
      w.member("content", msg.content);
      w.end_object();
    }
    for (const auto& call : msg.tool_calls) {
      w.begin_object();
      w.member("type", "function_call");
      w.member("call_id", call.id);
      w.member("name", call.name);
      w.member("arguments", call.arguments);
      w.end_object();
    }
  }
  w.end_array();
  w.key("stream");
  w.boolean(stream);
  // Asks the upstream not to keep the response, so each call has to carry its whole conversation
  // in "input".
  w.key("store");
  w.boolean(false);
  w.key("max_output_tokens");
  w.unsigned_integer(request.max_tokens);
  std::string joined;
  if (auto system = joined_system(request, joined)) w.member("instructions", *system);

  if (auto effort = effective_effort(model, request)) {
    w.key("reasoning");
    w.begin_object();
    w.member("effort", upstream_effort(*effort));
    w.end_object();
  } else if (request.temperature) {
    w.key("temperature");
    write_temperature(w, *request.temperature);
  }
  // The sampling settings the Responses API has.
  if (request.sampling.top_p) {
    // These are written one by one, not through sampling_to_json, so a new sampling setting
    // reaches this body only when it is added here.
    w.key("top_p");
    w.value(boost::json::value(*request.sampling.top_p));
  }
  if (request.sampling.top_logprobs) {
    w.key("top_logprobs");
    w.value(boost::json::value(*request.sampling.top_logprobs));
  }

  if (!request.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : request.tools) {
      w.begin_object();
      // Name, description and parameters sit directly in the tool, without the nested "function"
      // object of Chat Completions; the forced tool choice below is flat in the same way.
      w.member("type", "function");
      w.member("name", tool.name);
      w.member("description", tool.description);
      w.key("parameters");
      w.value(tool.parameters);
      if (tool.strict) {
        w.key("strict");
        w.boolean(*tool.strict);
      }
      w.end_object();
    }
    w.end_array();
    if (request.sampling.parallel_tool_calls) {
      w.key("parallel_tool_calls");
      w.boolean(*request.sampling.parallel_tool_calls);
    }
    if (request.tool_choice) {
      w.key("tool_choice");
      if (is_plain_tool_choice(*request.tool_choice)) {
        w.string(*request.tool_choice);
      } else {
        w.begin_object();
        w.member("type", "function");
        w.member("name", *request.tool_choice);
        w.end_object();
      }
    }
  }

  if (request.response_format) {
    w.key("text");
    w.begin_object();
    w.key("format");
    write_responses_text_format(w, *request.response_format);
    w.end_object();
  }
  // No flag guards the key here: it is written whenever there is stable text.
  if (request.stable_system) w.member("prompt_cache_key", prompt_cache_key(*request.stable_system));
  w.end_object();
  return out;
}

}  // namespace zelph
