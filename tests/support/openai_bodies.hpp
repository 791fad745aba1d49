// Request and answer bodies in the OpenAI Chat Completions wire format, for
// tests that talk to the gateway binary over HTTP and script the fake
// upstream: a question (with tools, streamed or not), the follow-up that
// carries a tool's result, and an upstream answer that calls a tool.
#pragma once

#include <string>
#include <vector>

#include "support/fake_upstream.hpp"

namespace zelph::test {

// A function tool as a client sends it; `parameters` is JSON Schema text.
struct ClientTool {
  std::string name;
  std::string parameters;
};

// A body for POST /v1/chat/completions with model "auto".
std::string chat_question_body(const std::string& question, const std::vector<ClientTool>& tools = {},
                               bool stream = false);

// The next request of that conversation: the assistant's call of `tool`
// with `call_id` and `arguments`, and the tool's `result`.
std::string chat_tool_result_body(const std::string& question, const std::vector<ClientTool>& tools,
                                  const std::string& tool, const std::string& call_id, const std::string& arguments,
                                  const std::string& result);

// A complete upstream answer that calls `tool`.
CannedResponse tool_call_answer(const std::string& tool, const std::string& call_id, const std::string& arguments);

}  // namespace zelph::test
