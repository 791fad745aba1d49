/*
 * Writes a request body as JSON text in one forward pass, without building a tree first. A key
 * that several settings share must be complete before the next one starts, so the response format
 * is worked out up front and folded into "system" or "output_config" while they are open, or given
 * that key later if they were not written. Messages are regrouped on the way. The object form is
 * parsed from the finished text, so both forms come from the same code.
 */
#include "providers/anthropic_body.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <string>
#include <string_view>

#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace json = boost::json;

namespace {

// The model writes arguments as text that is usually, but not always, one
// JSON object; the upstream insists on a value, so anything unreadable is
// sent as the empty object rather than failing the whole attempt.
void write_arguments_as_input(JsonTextWriter& w, const std::string& arguments) {
  // Success means any JSON value, not just an object: "[1]" goes out as it stands, while cut-off
  // text such as "[1," becomes {}.
  auto parsed = parse_json(arguments);
  if (!parsed.ok()) {
    w.begin_object();
    w.end_object();
    return;
  }
  w.value(*parsed);
}

void write_text_block(JsonTextWriter& w, std::string_view text) {
  w.begin_object();
  w.member("type", "text");
  w.member("text", text);
  w.end_object();
}

void write_messages(JsonTextWriter& w, const std::vector<ChatMessage>& messages) {
  w.begin_array();
  // Runs of tool results share one user entry: while this is set, the last
  // entry written is such an entry and its content list is still open.
  bool tool_results_open = false;
  auto close_tool_results = [&] {
    if (!tool_results_open) return;
    w.end_array();
    w.end_object();
    tool_results_open = false;
  };
  // Two tool results followed by a user text give two entries: a user entry with two tool_result
  // blocks, then one with plain text. A message whose role is neither "assistant" nor "user"
  // writes nothing.
  for (const ChatMessage& m : messages) {
    if (m.role == "assistant") {
      // Skipped before the run is closed, so an empty assistant message between two tool results
      // does not split them into two entries.
      if (m.content.empty() && m.tool_calls.empty()) continue;
      close_tool_results();
      w.begin_object();
      w.member("role", "assistant");
      w.key("content");
      w.begin_array();
      if (!m.content.empty()) write_text_block(w, m.content);
      for (const ToolCall& call : m.tool_calls) {
        w.begin_object();
        w.member("type", "tool_use");
        w.member("id", call.id);
        w.member("name", call.name);
        w.key("input");
        write_arguments_as_input(w, call.arguments);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    } else if (m.role == "user" && m.tool_call_id) {
      if (!tool_results_open) {
        w.begin_object();
        w.member("role", "user");
        w.key("content");
        w.begin_array();
        tool_results_open = true;
      }
      w.begin_object();
      w.member("type", "tool_result");
      w.member("tool_use_id", *m.tool_call_id);
      w.member("content", m.content);
      w.end_object();
    } else if (m.role == "user") {
      close_tool_results();
      w.begin_object();
      w.member("role", "user");
      w.member("content", m.content);
      w.end_object();
    }
  }
  // A list that ends in tool results still has its entry open here; without this call the brackets
  // would not balance.
  close_tool_results();
  w.end_array();
}

void write_tool_choice(JsonTextWriter& w, const std::string& choice) {
  w.begin_object();
  if (choice == "required") {
    w.member("type", "any");
  } else if (choice == "auto" || choice == "none") {
    w.member("type", choice);
  } else {
    // Other text is taken as a tool's name: "search" gives type "tool" with name "search".
    w.member("type", "tool");
    w.member("name", choice);
  }
  w.end_object();
}

// What a response format adds to the body.
struct FormatEffect {
  bool json_object = false;           // the instruction block joins the system blocks
  // Borrowed from the request's response format, so it is valid only while the request is.
  const json::value* schema = nullptr;  // json_schema: the schema (null when absent)
  // Kept apart from the pointer because a json_schema format without a schema is still written,
  // with a null schema.
  bool json_schema = false;
};

// An absent format, a value that is not an object and an unknown type give the default, which adds
// nothing to the body. At most one of the two flags gets set.
FormatEffect format_effect(const std::optional<json::value>& format) {
  FormatEffect e;
  if (!format) return e;
  const json::object* f = format->if_object();
  if (!f) return e;
  const json::value* type = f->if_contains("type");
  if (!type || !type->is_string()) return e;
  const json::string& t = type->get_string();
  if (t == "json_schema") {
    e.json_schema = true;
    if (const json::value* js = f->if_contains("json_schema"); js && js->is_object())
      e.schema = js->get_object().if_contains("schema");
  } else if (t == "json_object") {
    e.json_object = true;
  }
  return e;
}

void write_schema_format(JsonTextWriter& w, const FormatEffect& e) {
  w.key("format");
  w.begin_object();
  w.member("type", "json_schema");
  w.key("schema");
  if (e.schema) {
    w.value(*e.schema);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

std::string messages_body_text(const ModelConfig& model, const ModelRequest& request, bool stream) {
  const FormatEffect format = format_effect(request.response_format);
  std::string out;
  out.reserve(256);
  JsonTextWriter w(out);
  w.begin_object();
  w.member("model", model.model);
  w.key("max_tokens");
  w.unsigned_integer(request.max_tokens);
  w.key("messages");
  write_messages(w, request.messages);
  w.key("stream");
  w.boolean(stream);

  const bool has_system = request.stable_system || request.system;
  if (has_system) {
    w.key("system");
    w.begin_array();
    if (request.stable_system) {
      w.begin_object();
      w.member("type", "text");
      w.member("text", *request.stable_system);
      // The cache mark sits on the stable block, ahead of the other system text, since prompt
      // caching covers the prefix up to the marked block.
      w.key("cache_control");
      w.begin_object();
      w.member("type", "ephemeral");
      w.end_object();
      w.end_object();
    }
    if (request.system) write_text_block(w, *request.system);
    if (format.json_object) write_text_block(w, kJsonObjectInstruction);
    w.end_array();
  }

  if (model.thinking_requested()) {
    w.key("thinking");
    w.begin_object();
    w.member("type", "adaptive");
    w.end_object();
  }

  // The request's effort wins and the model's is the fallback; with neither, "output_config" is
  // left to the schema step further down.
  const std::optional<std::string>& effort = request.effort ? request.effort : model.effort;
  if (effort) {
    w.key("output_config");
    w.begin_object();
    w.member("effort", *effort == "minimal" ? std::string_view("low") : std::string_view(*effort));
    if (format.json_schema) write_schema_format(w, format);
    w.end_object();
  }

  if (model.allow_sampling && request.temperature) {
    // The float's own shortest text: the number as the client wrote it.
    w.key("temperature");
    // Widened to a double, a float 0.7 would print as 0.699999988079071.
    w.number_f32(*request.temperature);
  }
  if (model.allow_sampling && request.sampling.top_p) {
    w.key("top_p");
    w.number(*request.sampling.top_p);
  }
  // The client's stop sequences; the other sampling settings have no
  // counterpart in this API and are not sent.
  if (std::vector<std::string> stops = stop_sequences(request.sampling); !stops.empty()) {
    w.key("stop_sequences");
    w.begin_array();
    for (const std::string& stop : stops) w.string(stop);
    w.end_array();
  }

  if (model.server_fallbacks) w.member("fallbacks", "default");

  // Complements the effort branch above, so "output_config" is written once: there with an effort,
  // here without.
  if (format.json_schema && !effort) {
    w.key("output_config");
    w.begin_object();
    write_schema_format(w, format);
    w.end_object();
  }
  // Runs when no system array was written earlier; if one was, it already holds the instruction,
  // and a second "system" key would be a duplicate.
  if (format.json_object && !has_system) {
    w.key("system");
    w.begin_array();
    write_text_block(w, kJsonObjectInstruction);
    w.end_array();
  }

  if (!request.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const ToolSpec& spec : request.tools) {
      w.begin_object();
      w.member("name", spec.name);
      w.member("description", spec.description);
      w.key("input_schema");
      w.value(spec.parameters);
      w.end_object();
    }
    w.end_array();
    // Sits inside the tools branch, so a choice that comes without tools is dropped.
    if (request.tool_choice) {
      w.key("tool_choice");
      write_tool_choice(w, *request.tool_choice);
    }
  }
  w.end_object();
  return out;
}

json::object build_messages_body(const ModelConfig& model, const ModelRequest& request, bool stream) {
  auto parsed = parse_own_json(messages_body_text(model, request, stream));
  // A parse failure shows up as an empty object, not as an error.
  if (!parsed.ok() || !parsed->is_object()) return json::object();
  return std::move(parsed->get_object());
}

}  // namespace zelph
