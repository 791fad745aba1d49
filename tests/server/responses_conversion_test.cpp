// The rewrite of a Responses body into a chat request: its three refusals,
// the messages built from instructions and input items, the rewritten tools,
// tool choice, response format and reasoning effort, and the chat
// conversion's rules that follow.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <string>
#include <variant>

#include "server/responses_conversion.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

// Turns Responses API bodies into chat requests and compares the result with expected JSON text. A
// body is first read into a ResponsesRequest, which has to succeed in each test here; the rewrite
// then gives either a ChatRequest or a refusal as an HttpResponse, and the full conversion goes on
// to a RouteRequest with the help of the headers. The rewrite lets some malformed tools and
// messages through with nulls in them, and the chat conversion after it refuses them.
ResponsesRequest read(const std::string& body) {
  auto r = extract_responses_request(std::string("application/json"), CollectedBody(body));
  EXPECT_TRUE(std::holds_alternative<ResponsesRequest>(r)) << body;
  return std::get<ResponsesRequest>(std::move(r));
}

std::variant<ChatRequest, HttpResponse> rewrite(const std::string& body) {
  return responses_to_chat_request(read(body));
}

// For bodies that must be accepted. A refusal is recorded as a failure with its body, and an empty
// ChatRequest is returned so that the remaining table cases still run.
ChatRequest rewritten(const std::string& body) {
  auto r = rewrite(body);
  if (auto* refused = std::get_if<HttpResponse>(&r)) {
    ADD_FAILURE() << body << " refused: " << refused->body;
    return {};
  }
  return std::get<ChatRequest>(std::move(r));
}

std::string messages_of(const std::string& body) {
  json::array all;
  for (const json::value& m : rewritten(body).messages) all.push_back(m);
  return write_json(all);
}

// Returns the message as JSON text with its quotes, so an expected message must go through
// write_json as well.
std::string refusal_message(const HttpResponse& r) {
  return write_json(json::parse(r.body).at("error").at("message"));
}

TEST(ResponsesConversionTest, Refusals) {
  struct Case {
    std::string body;
    std::string message;
    std::string param;  // the one parameter at fault
  };
  // An empty previous_response_id is still refused: a string counts as given even with nothing in
  // it. An explicit null input passes the reading step and is refused here with the same message
  // as the number 7 or a lone object.
  const Case cases[] = {
      {R"({"input":"hi","previous_response_id":""})",
       "previous_response_id is not supported: the router is stateless, send the full input",
       "previous_response_id"},
      {R"({"input":{"role":"user","content":"hi"}})", "input must be a string or an array of items", "input"},
      {R"({"input":null})", "input must be a string or an array of items", "input"},
      {R"({"input":7})", "input must be a string or an array of items", "input"},
      {R"({"input":[{"role":"user","content":"hi"},{"type":"reasoning"}]})", "unsupported input item type 'reasoning'", "input"},
      // A part the gateway cannot carry is refused by its type, not dropped.
      {R"({"input":[{"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"x"}]}]})",
       "unsupported content part type 'input_image'", "input"},
      {R"({"input":[{"type":"message","role":"user","content":[{"type":"input_file","file_id":"f"}]}]})",
       "unsupported content part type 'input_file'", "input"},
      // The first refusal wins.
      {R"({"input":5,"previous_response_id":"resp_1"})",
       "previous_response_id is not supported: the router is stateless, send the full input",
       "previous_response_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = rewrite(c.body);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(r));
    const HttpResponse& refused = std::get<HttpResponse>(r);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refusal_message(refused), write_json(json::value(c.message)));
    EXPECT_EQ(json::parse(refused.body).at("error").at("param"), c.param.c_str());
  }
  // A null "previous_response_id" counts as absent.
  EXPECT_TRUE(std::holds_alternative<ChatRequest>(rewrite(R"({"input":"hi","previous_response_id":null})")));
}

// An empty input array gives no messages at all; the rewrite accepts that, and the chat conversion
// after it refuses it.
TEST(ResponsesConversionTest, MessagesFromInstructionsAndItems) {
  struct Case {
    std::string body;
    std::string messages;
  };
  const Case cases[] = {
      {R"({"input":""})", R"([{"role":"user","content":""}])"},
      {R"({"input":[]})", "[]"},
      {R"({"input":[],"instructions":" be brief "})", R"([{"role":"system","content":" be brief "}])"},
      {R"({"input":"hi","instructions":"   "})", R"([{"role":"user","content":"hi"}])"},
      {"{\"input\":\"hi\",\"instructions\":\"\u00a0\\u2003\"}", R"([{"role":"user","content":"hi"}])"},
      // Message items: with or without a kind, any role string kept.
      {R"({"input":[{"role":"developer","content":"a"},{"type":3,"content":"b"},{"role":1},4]})",
       R"([{"role":"developer","content":"a"},{"role":"user","content":"b"},{"role":"user","content":""},)"
       R"({"role":"user","content":""}])"},
      // Text parts joined by a line feed; parts without text skipped.
      {R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"one"},)"
       R"({"image_url":"x"},{"text":"two"},{"type":"input_text"},"three"]}]})",
       R"([{"role":"user","content":"one\ntwo"}])"},
      // Consecutive calls share one assistant message; results follow in order.
      {R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
       R"({"type":"function_call","call_id":"c2","name":"g","arguments":{"x":1}},)"
       R"({"type":"function_call_output","call_id":"c1","output":"r1"},)"
       R"({"type":"function_call_output","call_id":"c2","output":{"ok":true}}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"g","arguments":{"x":1}}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"r1"},)"
       R"({"role":"tool","tool_call_id":"c2","content":"{\"ok\":true}"}])"},
      // A call after an assistant message item starts its own message;
      // missing keys become null.
      {R"({"input":[{"role":"assistant","content":"let me look"},{"type":"function_call"},)"
       R"({"type":"function_call_output"}]})",
       R"([{"role":"assistant","content":"let me look"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":null,"type":"function",)"
       R"("function":{"name":null,"arguments":null}}]},{"role":"tool","tool_call_id":null,"content":"null"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(messages_of(c.body), c.messages);
  }
}

TEST(ResponsesConversionTest, ToolsChoiceFormatAndEffort) {
  ChatRequest chat = rewritten(
      R"({"input":"hi","model":"m","temperature":0.5,"stream":true,"max_output_tokens":0,"user":"u",)"
      R"("tools":[{"type":"function","name":"f","description":"d","parameters":{"type":"object"}},)"
      R"({"type":"function","function":{"name":"g"}},{"type":"web_search"},7],)"
      R"("tool_choice":{"type":"function","name":"f"},"reasoning":{"effort":"low"},)"
      R"("text":{"format":{"type":"json_schema","schema":{"type":"object"}}}})");
  json::array tools(chat.tools.begin(), chat.tools.end());
  // A flat function tool is nested under function, and an already nested one stays as it is. The
  // web_search tool and the number 7 turn into functions with null fields rather than being
  // dropped, so the list still has four entries for the chat conversion to judge.
  EXPECT_EQ(write_json(tools),
            R"([{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"g"}},)"
            R"({"type":"function","function":{"name":null,"description":null,"parameters":null}},)"
            R"({"type":"function","function":{"name":null,"description":null,"parameters":null}}])");
  EXPECT_EQ(write_json(*chat.tool_choice), R"({"type":"function","function":{"name":"f"}})");
  EXPECT_EQ(chat.reasoning_effort, "low");
  // The format came without name or strict, which are filled in as output and true.
  EXPECT_EQ(write_json(*chat.response_format),
            R"({"type":"json_schema","json_schema":{"name":"output","schema":{"type":"object"},"strict":true}})");
  EXPECT_EQ(chat.model, "m");
  EXPECT_EQ(chat.temperature, 0.5f);
  EXPECT_TRUE(chat.stream);
  // A limit of zero is kept as zero, not read as unset, and goes to max_tokens alone.
  EXPECT_EQ(chat.max_tokens, 0u);
  EXPECT_EQ(chat.max_completion_tokens, std::nullopt);
  EXPECT_EQ(chat.user, "u");

  struct Case {
    std::string fields;
    // Written JSON is never empty, so the empty string can stand for an absent field without
    // hiding a real value.
    std::string tool_choice;      // "" = absent
    std::string response_format;  // "" = absent
    std::optional<std::string> effort;
  };
  // A tool choice of type function is nested and gets a null name if it has none; the other type
  // and the plain string pass unchanged. For a json_schema format just the missing keys are
  // filled: a given empty name and a false strict are kept, and a missing schema becomes null. An
  // unknown or non-object format and an effort that is not a string are left out, not refused.
  const Case cases[] = {
      {R"("tool_choice":"required")", R"("required")", "", std::nullopt},
      {R"("tool_choice":{"type":"function","function":{"name":"g"}})", R"({"type":"function","function":{"name":"g"}})",
       "", std::nullopt},
      {R"("tool_choice":{"type":"function"})", R"({"type":"function","function":{"name":null}})", "", std::nullopt},
      {R"("tool_choice":{"type":"file_search"})", R"({"type":"file_search"})", "", std::nullopt},
      {R"("text":{"format":{"type":"json_schema","name":"","strict":false}})", "",
       R"({"type":"json_schema","json_schema":{"name":"","schema":null,"strict":false}})", std::nullopt},
      {R"("text":{"format":{"type":"text","extra":1}})", "", R"({"type":"text"})", std::nullopt},
      {R"("text":{"format":{"type":"json_object"}})", "", R"({"type":"json_object"})", std::nullopt},
      {R"("text":{"format":{"type":"yaml"}})", "", "", std::nullopt},
      {R"("text":{"format":"json_object"})", "", "", std::nullopt},
      {R"("reasoning":{"effort":3})", "", "", std::nullopt},
      {R"("reasoning":{"effort":"high"})", "", "", "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    ChatRequest r = rewritten(R"({"input":"hi",)" + c.fields + "}");
    EXPECT_EQ(r.tool_choice ? write_json(*r.tool_choice) : "", c.tool_choice);
    EXPECT_EQ(r.response_format ? write_json(*r.response_format) : "", c.response_format);
    EXPECT_EQ(r.reasoning_effort, c.effort);
  }
}

TEST(ResponsesConversionTest, TheChatConversionFollows) {
  const HeaderFields headers = {{"x-zelph-user", "bob"}};
  struct Case {
    std::string body;
    std::string message;
  };
  // An empty message means that just the 400 is checked. The last two bodies pass the rewrite,
  // with a null function name or a null tool_call_id, and fail in the conversion after it.
  const Case cases[] = {
      {R"({"input":[]})", "messages must not be empty"},
      {R"({"input":"hi","tools":[{"type":"web_search"}]})", ""},
      {R"({"input":[{"type":"function_call_output","output":"r"}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = responses_to_route_request(read(c.body), headers);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(r));
    EXPECT_EQ(std::get<HttpResponse>(r).status, 400);
    if (!c.message.empty()) {
      EXPECT_EQ(refusal_message(std::get<HttpResponse>(r)), write_json(json::value(c.message)));
    }
  }
  // A zero max_output_tokens passes the whole conversion too, and with no user in the body the
  // header's bob is used.
  auto ok = responses_to_route_request(read(R"({"input":"Which river flows through Paris?","max_output_tokens":0})"),
                                       headers);
  ASSERT_TRUE(std::holds_alternative<RouteRequest>(ok));
  EXPECT_EQ(std::get<RouteRequest>(ok).user, "bob");

  // The sampling settings of the Responses API, and strict tools, pass on.
  auto sampled = responses_to_route_request(
      read(R"({"input":"hi","top_p":0.25,"top_logprobs":4,"parallel_tool_calls":true,)"
           R"("tools":[{"type":"function","name":"f","strict":true},{"type":"function","name":"g","strict":"yes"}]})"),
      headers);
  ASSERT_TRUE(std::holds_alternative<RouteRequest>(sampled));
  const RouteRequest& q = std::get<RouteRequest>(sampled);
  // Starting from the defaults and comparing whole structs also catches a setting that the body
  // did not name but the conversion changed.
  SamplingOptions want;
  want.top_p = 0.25;
  want.top_logprobs = 4;
  want.parallel_tool_calls = true;
  EXPECT_EQ(q.sampling, want);
  ASSERT_EQ(q.tools.size(), 2u);
  EXPECT_EQ(q.tools[0].strict, true);
  // A strict that is not a boolean, here the text yes, is treated as absent and does not refuse
  // the tool.
  EXPECT_EQ(q.tools[1].strict, std::nullopt);
}

}  // namespace
}  // namespace zelph
