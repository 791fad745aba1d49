/*
 * Builds Boost.JSON values and serializes them into the texts that tests send or let the fake
 * upstream answer with. The two request builders share the tool list, and the follow-up request
 * and the upstream answer share the form of a tool call. A test that passes the same tool, call id
 * and arguments to both therefore gets a conversation whose parts match.
 */
#include "support/openai_bodies.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace zelph::test {
namespace {

namespace json = boost::json;

// The schema text is parsed so that it is embedded as JSON rather than as a string; text that is
// not valid JSON throws.
json::array tools_json(const std::vector<ClientTool>& tools) {
  json::array out;
  for (const ClientTool& t : tools) {
    json::object function{{"name", t.name}, {"parameters", json::parse(t.parameters)}};
    out.push_back(json::object{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

// The arguments stay a string holding JSON text, as the wire format has them: {"n":1} is sent as
// "{\"n\":1}".
json::object call_json(const std::string& tool, const std::string& call_id, const std::string& arguments) {
  return json::object{{"id", call_id},
                      {"type", "function"},
                      {"function", json::object{{"name", tool}, {"arguments", arguments}}}};
}

}  // namespace

std::string chat_question_body(const std::string& question, const std::vector<ClientTool>& tools, bool stream) {
  json::object body;
  body["model"] = "auto";
  body["messages"] = json::array{json::object{{"role", "user"}, {"content", question}}};
  // Both keys are left out, not sent empty or false, when there are no tools or no streaming.
  if (!tools.empty()) body["tools"] = tools_json(tools);
  if (stream) body["stream"] = true;
  return json::serialize(body);
}

std::string chat_tool_result_body(const std::string& question, const std::vector<ClientTool>& tools,
                                  const std::string& tool, const std::string& call_id, const std::string& arguments,
                                  const std::string& result) {
  json::object body;
  body["model"] = "auto";
  json::array messages;
  messages.push_back(json::object{{"role", "user"}, {"content", question}});
  messages.push_back(json::object{
      {"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call_json(tool, call_id, arguments)}}});
  // Repeats the id of the assistant's call above, which is how the format ties a result to its
  // call.
  messages.push_back(json::object{{"role", "tool"}, {"tool_call_id", call_id}, {"content", result}});
  body["messages"] = std::move(messages);
  if (!tools.empty()) body["tools"] = tools_json(tools);
  return json::serialize(body);
}

// Everything but the call is fixed, including the usage of 10 prompt and 5 completion tokens, 15
// in total, which tests can compare against.
CannedResponse tool_call_answer(const std::string& tool, const std::string& call_id, const std::string& arguments) {
  json::object message{
      {"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call_json(tool, call_id, arguments)}}};
  json::object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "tool_calls"}};
  json::object body{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"created", 1},
                    {"model", "m-fast"},
                    {"choices", json::array{std::move(choice)}},
                    {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  return CannedResponse::json(200, json::serialize(body));
}

}  // namespace zelph::test
