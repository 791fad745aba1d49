#include "providers/openai_body.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/hash.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

ModelConfig body_model_cfg(std::optional<std::string> effort = std::nullopt) {
  ModelConfig m;
  m.name = "fast-1";
  m.provider = "p";
  m.model = "gpt-x";
  m.effort = std::move(effort);
  return m;
}

ModelRequest one_user(std::string text, uint32_t max_tokens = 256) {
  ModelRequest r;
  r.messages.push_back(ChatMessage::user(std::move(text)));
  r.max_tokens = max_tokens;
  return r;
}

ToolSpec tool(std::string name) {
  return ToolSpec{std::move(name), "", boost::json::parse(R"({"type":"object","properties":{}})")};
}

std::string chat(bool completion_limit, const ModelConfig& m, const ModelRequest& r, bool stream) {
  return write_json(build_chat_completions_body(completion_limit, m, r, stream));
}

std::string responses(const ModelConfig& m, const ModelRequest& r, bool stream) {
  return responses_body_text(m, r, stream);
}

TEST(OpenAiChatBody, FullRequestKeepsKeyOrder) {
  ModelRequest r;
  r.stable_system = "You are terse.";
  r.system = "Today is Monday.";
  r.messages.push_back(ChatMessage::user("weather?"));
  r.messages.push_back(ChatMessage{"assistant", "", {{"call_1", "get_weather", R"({"city":"Oslo"})"}}, std::nullopt});
  r.messages.push_back(ChatMessage{"user", "sunny", {}, std::string("call_1")});
  r.messages.push_back(ChatMessage{"assistant", "ok", {{"call_2", "f", "{}"}}, std::nullopt});
  r.tools.push_back(ToolSpec{"get_weather", "Weather by city", boost::json::parse(R"({"type":"object"})")});
  r.tool_choice = "get_weather";
  r.effort = "xhigh";
  r.temperature = 0.7f;  // suppressed by the effort
  r.response_format = boost::json::parse(R"({"type":"json_object"})");
  r.max_tokens = 512;

  const std::string key = fmt::format("zelph-{:016x}", stable_hash_str("You are terse."));
  const std::string want =
      R"({"model":"gpt-x","messages":[)"
      R"({"role":"system","content":"You are terse.\n\nToday is Monday."},)"
      R"({"role":"user","content":"weather?"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
      R"({"role":"tool","content":"sunny","tool_call_id":"call_1"},)"
      R"({"role":"assistant","content":"ok","tool_calls":[{"id":"call_2","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
      R"("stream":true,"max_completion_tokens":512,"prompt_cache_key":")" +
      key +
      R"(","reasoning_effort":"high",)"
      R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather by city","parameters":{"type":"object"}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"get_weather"}},)"
      R"("response_format":{"type":"json_object"},"stream_options":{"include_usage":true}})";
  EXPECT_EQ(chat(true, body_model_cfg(), r, true), want);
}

// Every sampling setting a client may give, and a tool that asks for
// strict arguments.
ModelRequest with_sampling(bool with_tools) {
  ModelRequest r = one_user("hi", 64);
  SamplingOptions& o = r.sampling;
  o.stop = boost::json::parse(R"(["\n\n","END"])");
  o.seed = 42;
  o.top_p = 0.5;
  o.presence_penalty = -1.0;
  o.frequency_penalty = 0.25;
  o.logit_bias = boost::json::parse(R"({"50256":-100})");
  o.logprobs = true;
  o.top_logprobs = 2;
  o.parallel_tool_calls = false;
  if (with_tools) {
    r.tools.push_back(tool("f"));
    r.tools.back().strict = true;
  }
  return r;
}

TEST(OpenAiChatBody, SamplingSettingsAndStrictToolsPassAsGiven) {
  const std::string sampling =
      R"("stop":["\n\n","END"],"seed":42,"top_p":0.5,"presence_penalty":-1.0,"frequency_penalty":0.25,)"
      R"("logit_bias":{"50256":-100},"logprobs":true,"top_logprobs":2)";
  EXPECT_EQ(chat(false, body_model_cfg(), with_sampling(true), false),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"stream":false,"max_tokens":64,)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object","properties":{}},"strict":true}}],)" +
                sampling + R"(,"parallel_tool_calls":false})");
  // Without tools the API refuses parallel_tool_calls: it is left out.
  EXPECT_EQ(chat(false, body_model_cfg(), with_sampling(false), false),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"stream":false,"max_tokens":64,)" + sampling +
                "}");
}

TEST(OpenAiResponsesBody, TheSamplingSettingsItHas) {
  EXPECT_EQ(responses(body_model_cfg(), with_sampling(true), false),
            R"({"model":"gpt-x","input":[{"role":"user","content":"hi"}],"stream":false,"store":false,)"
            R"("max_output_tokens":64,"top_p":0.5,"top_logprobs":2,)"
            R"("tools":[{"type":"function","name":"f","description":"","parameters":{"type":"object","properties":{}},"strict":true}],)"
            R"("parallel_tool_calls":false})");
}

TEST(OpenAiChatBody, SelfHostedGetsMaxTokensAndNoCacheKey) {
  ModelRequest r = one_user("hi", 64);
  r.stable_system = "stable";
  r.temperature = 0.7f;
  EXPECT_EQ(chat(false, body_model_cfg(), r, false),
            R"({"model":"gpt-x","messages":[{"role":"system","content":"stable"},{"role":"user","content":"hi"}],)"
            R"("stream":false,"max_tokens":64,"temperature":0.7})");
}

TEST(OpenAiChatBody, TemperatureEffortAndToolChoice) {
  struct Case {
    const char* what;
    std::optional<std::string> model_effort;
    std::optional<std::string> req_effort;
    std::optional<float> temperature;
    const char* want_tail;  // after "max_tokens":8
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"one", std::nullopt, std::nullopt, 1.0f, R"(,"temperature":1.0})"},
      {"inf", std::nullopt, std::nullopt, inf, R"(,"temperature":null})"},
      {"low", std::nullopt, std::string("low"), 0.5f, R"(,"reasoning_effort":"low"})"},
      {"max", std::nullopt, std::string("max"), std::nullopt, R"(,"reasoning_effort":"high"})"},
      {"caps", std::nullopt, std::string("XHIGH"), std::nullopt, R"(,"reasoning_effort":"XHIGH"})"},
      {"empty", std::nullopt, std::string(""), 0.5f, R"(,"reasoning_effort":""})"},
      {"model", std::string("medium"), std::nullopt, 0.5f, R"(,"reasoning_effort":"medium"})"},
      {"request wins", std::string("medium"), std::string("low"), std::nullopt, R"(,"reasoning_effort":"low"})"},
  };
  for (const auto& c : cases) {
    ModelRequest r = one_user("q", 8);
    r.effort = c.req_effort;
    r.temperature = c.temperature;
    const std::string got = chat(false, body_model_cfg(c.model_effort), r, false);
    const std::string head = R"({"model":"gpt-x","messages":[{"role":"user","content":"q"}],"stream":false,"max_tokens":8)";
    EXPECT_EQ(got, head + c.want_tail) << c.what;
  }

  // A tool choice without tools is not sent; plain choices go as strings.
  ModelRequest r = one_user("q", 8);
  r.tool_choice = "required";
  EXPECT_EQ(chat(false, body_model_cfg(), r, false).find("tool_choice"), std::string::npos);
  r.tools.push_back(tool("t"));
  EXPECT_NE(chat(false, body_model_cfg(), r, false).find(R"("tool_choice":"required")"), std::string::npos);
}

TEST(OpenAiChatBody, PromptCacheKeyIsStableAndFollowsOnlyTheStableText) {
  ModelRequest a = one_user("q");
  a.stable_system = "";
  ModelRequest b = a;
  b.system = "changes";
  auto key_of = [](const ModelRequest& r) {
    auto body = build_chat_completions_body(true, body_model_cfg(), r, false);
    const auto* k = body.as_object().if_contains("prompt_cache_key");
    return k ? std::string(k->as_string()) : std::string("none");
  };
  EXPECT_EQ(key_of(a), key_of(b));
  EXPECT_EQ(key_of(a), fmt::format("zelph-{:016x}", stable_hash_str("")));
  EXPECT_EQ(key_of(a).size(), 22u);
  EXPECT_EQ(key_of(one_user("q")), "none");
  // An empty stable text still makes a system message of its own.
  EXPECT_NE(write_json(build_chat_completions_body(true, body_model_cfg(), b, false))
                .find(R"({"role":"system","content":"\n\nchanges"})"),
            std::string::npos);
}

TEST(OpenAiResponsesBody, MinimalRequest) {
  EXPECT_EQ(responses(body_model_cfg(), one_user("hello"), false),
            R"({"model":"gpt-x","input":[{"role":"user","content":"hello"}],"stream":false,"store":false,"max_output_tokens":256})");
}

TEST(OpenAiResponsesBody, FullRequestKeepsKeyOrder) {
  ModelRequest r;
  r.stable_system = "S";
  r.system = "D";
  r.messages.push_back(ChatMessage::user(""));
  r.messages.push_back(ChatMessage{"assistant", "", {{"c1", "a", "{}"}, {"c2", "b", R"({"x":1})"}}, std::nullopt});
  r.messages.push_back(ChatMessage{"assistant", "thinking", {{"c3", "a", "{}"}}, std::nullopt});
  r.messages.push_back(ChatMessage{"tool", "result", {{"ignored", "z", "{}"}}, std::string("c1")});
  r.tools.push_back(tool("a"));
  r.tool_choice = "a";
  r.temperature = 0.7f;
  r.response_format = boost::json::parse(R"({"type":"json_schema","json_schema":{"schema":{"type":"object"}}})");
  r.max_tokens = 100;
  const std::string want =
      R"({"model":"gpt-x","input":[)"
      R"({"role":"user","content":""},)"
      R"({"type":"function_call","call_id":"c1","name":"a","arguments":"{}"},)"
      R"({"type":"function_call","call_id":"c2","name":"b","arguments":"{\"x\":1}"},)"
      R"({"role":"assistant","content":"thinking"},)"
      R"({"type":"function_call","call_id":"c3","name":"a","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"c1","output":"result"}],)"
      R"("stream":true,"store":false,"max_output_tokens":100,"instructions":"S\n\nD","temperature":0.7,)"
      R"("tools":[{"type":"function","name":"a","description":"","parameters":{"type":"object","properties":{}}}],)"
      R"("tool_choice":{"type":"function","name":"a"},)"
      R"("text":{"format":{"type":"json_schema","name":"output","schema":{"type":"object"},"strict":true}},)"
      R"("prompt_cache_key":")" +
      prompt_cache_key("S") + R"("})";
  EXPECT_EQ(responses(body_model_cfg(), r, true), want);
}

TEST(OpenAiResponsesBody, EffortFormatsAndSystemTexts) {
  auto tail_of = [](const ModelConfig& m, const ModelRequest& r) {
    std::string s = responses(m, r, false);
    const std::string head = R"("max_output_tokens":256)";
    return s.substr(s.find(head) + head.size());
  };
  ModelRequest r = one_user("q");
  r.effort = "xhigh";
  r.temperature = 0.2f;
  EXPECT_EQ(tail_of(body_model_cfg(), r), R"(,"reasoning":{"effort":"high"}})");
  r.effort = "MAX";
  EXPECT_EQ(tail_of(body_model_cfg(), r), R"(,"reasoning":{"effort":"MAX"}})");
  r.effort.reset();
  EXPECT_EQ(tail_of(body_model_cfg("low"), r), R"(,"reasoning":{"effort":"low"}})");

  struct FormatCase {
    const char* format;
    const char* want;
  };
  const std::vector<FormatCase> formats = {
      {R"({"type":"json_object"})", R"({"type":"json_object"})"},
      {R"({"type":"text"})", R"({"type":"text"})"},
      {R"({"type":"xml"})", R"({"type":"text"})"},
      {R"("json_object")", R"({"type":"text"})"},
      {R"({"type":"json_schema","json_schema":{"name":"","strict":false}})",
       R"({"type":"json_schema","name":"","schema":null,"strict":false})"},
      {R"({"type":"json_schema"})", R"({"type":"json_schema","name":"output","schema":null,"strict":true})"},
  };
  for (const auto& f : formats) {
    ModelRequest fr = one_user("q");
    fr.response_format = boost::json::parse(f.format);
    EXPECT_EQ(tail_of(body_model_cfg(), fr), std::string(R"(,"text":{"format":)") + f.want + "}}") << f.format;
  }

  ModelRequest sys = one_user("q");
  sys.system = "only dynamic";
  EXPECT_EQ(tail_of(body_model_cfg(), sys), R"(,"instructions":"only dynamic"})");
  sys.stable_system = "";
  EXPECT_EQ(tail_of(body_model_cfg(), sys),
            R"(,"instructions":"\n\nonly dynamic","prompt_cache_key":")" + prompt_cache_key("") + R"("})");

  ModelRequest no_tools = one_user("q");
  no_tools.tool_choice = "required";
  EXPECT_EQ(tail_of(body_model_cfg(), no_tools), "}");
}

}  // namespace
}  // namespace zelph
