/*
 * Checks the JSON body that build_messages_body makes for Anthropic's messages API from a model's
 * settings and a request. The helpers give a plain model and a one-message request; a test then
 * changes the fields it is about and compares the written JSON. Where the whole text is compared,
 * the order of the keys is checked as well, since Boost.JSON objects keep the order of insertion.
 * Rules for single keys are checked by looking the key up, which also tells an absent key from one
 * that is null.
 */
#include "providers/anthropic_body.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

// Thinking is switched off explicitly, because leaving it unset would add a "thinking" key for
// this id and every expected body would have to carry it.
ModelConfig plain_model(std::string id = "claude-sonnet-x") {
  ModelConfig m;
  m.name = "m1";
  m.provider = "anthropic";
  m.model = std::move(id);
  m.thinking = false;
  return m;
}

ModelRequest hello_request() {
  ModelRequest r;
  r.messages.push_back(ChatMessage::user("hi"));
  r.max_tokens = 1024;
  return r;
}

// Builds and serialises in one step, for tests that compare exact text.
std::string body_text(const ModelConfig& m, const ModelRequest& r, bool stream = false) {
  return write_json(build_messages_body(m, r, stream));
}

// The empty description is deliberate: the key is still written, as "description":"".
ToolSpec weather_tool() {
  return ToolSpec{"get_weather", "", json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})")};
}

TEST(AnthropicBody, MinimalRequestHasOnlyTheFourKeys) {
  EXPECT_EQ(body_text(plain_model(), hello_request()),
            R"({"model":"claude-sonnet-x","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false})");
  // A default request is not rejected or trimmed: the zero token limit and the empty message list
  // are both written out.
  ModelRequest empty;
  EXPECT_EQ(body_text(plain_model(), empty, true), R"({"model":"claude-sonnet-x","max_tokens":0,"messages":[],"stream":true})");
}

// Sets the optional parts together to pin down their order. The stable system text comes first and
// bears the cache mark, and the changing one follows without it, as a separate block.
TEST(AnthropicBody, EveryKeyInItsPlace) {
  ModelConfig m = plain_model();
  m.thinking.reset();  // unset, no "haiku" in the id: adaptive thinking
  m.effort = "high";
  m.allow_sampling = true;
  m.server_fallbacks = true;
  ModelRequest r = hello_request();
  r.stable_system = "You are helpful.";
  r.system = "Today is Monday.";
  // The value is a float, and the body must show 0.7, not the longer digits that appear when 0.7f
  // is widened to double.
  r.temperature = 0.7f;
  // Just the inner schema is sent: the name and the strict flag do not appear in the output.
  r.response_format = json::parse(R"({"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object"},"strict":true}})");
  r.tools.push_back(weather_tool());
  // With tools present, "required" is translated to the type "any".
  r.tool_choice = "required";
  EXPECT_EQ(body_text(m, r),
            R"({"model":"claude-sonnet-x","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false,)"
            R"("system":[{"type":"text","text":"You are helpful.","cache_control":{"type":"ephemeral"}},)"
            R"({"type":"text","text":"Today is Monday."}],"thinking":{"type":"adaptive"},)"
            R"("output_config":{"effort":"high","format":{"type":"json_schema","schema":{"type":"object"}}},)"
            R"("temperature":0.7,"fallbacks":"default",)"
            R"("tools":[{"name":"get_weather","description":"","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}}],)"
            R"("tool_choice":{"type":"any"}})");
}

// Where the format lands depends on what is there. With an effort set, it joins the existing
// output_config before the temperature; here no effort is set, so output_config is created after
// "fallbacks". A json_schema without a schema is sent with null.
TEST(AnthropicBody, ResponseFormatWithoutEarlierKeysIsAppended) {
  ModelConfig m = plain_model();
  m.server_fallbacks = true;
  ModelRequest r = hello_request();
  r.response_format = json::parse(R"({"type":"json_schema","json_schema":{"name":"x"}})");
  EXPECT_EQ(body_text(m, r),
            R"({"model":"claude-sonnet-x","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false,)"
            R"("fallbacks":"default","output_config":{"format":{"type":"json_schema","schema":null}}})");

  // json_object without system texts: "system" holds only the instruction,
  // after everything but the tools.
  r.response_format = json::parse(R"({"type":"json_object"})");
  r.tools.push_back(weather_tool());
  // Just the stretch from "fallbacks" to "tools" matters here, so the test searches for it and
  // does not compare the whole body.
  const std::string with_tools = body_text(m, r);
  EXPECT_NE(with_tools.find(R"("fallbacks":"default","system":[{"type":"text","text":"Respond with a single JSON object and nothing else."}],"tools":[)"),
            std::string::npos)
      << with_tools;

  // With system texts the instruction joins them, last and without a cache mark.
  r.tools.clear();
  // Set but empty is not the same as unset: the empty text still gets its own block with a cache
  // mark, and "system" moves back to its usual place before "fallbacks".
  r.stable_system = "";
  EXPECT_EQ(body_text(m, r),
            R"({"model":"claude-sonnet-x","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false,)"
            R"("system":[{"type":"text","text":"","cache_control":{"type":"ephemeral"}},)"
            R"({"type":"text","text":"Respond with a single JSON object and nothing else."}],"fallbacks":"default"})");

  // Other types and shapes are ignored.
  for (const char* f : {R"({"type":"text"})", R"({"type":1})", R"("json_object")", R"({})"}) {
    // Four ways to miss: another type, a type that is no string, a value that is no object, and an
    // object without a type.
    r.response_format = json::parse(f);
    // Clears the system text from the step above, so that a "system" key could come from the
    // format alone.
    r.stable_system.reset();
    EXPECT_EQ(body_text(m, r),
              R"({"model":"claude-sonnet-x","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false,"fallbacks":"default"})")
        << f;
  }
}

// One conversation that runs through the message rules together: which messages are dropped, which
// are grouped, and how tool arguments are turned back into JSON.
TEST(AnthropicBody, MessagesTable) {
  ModelRequest r;
  r.max_tokens = 10;
  auto assistant = [](std::string content, std::vector<ToolCall> calls) {
    return ChatMessage{"assistant", std::move(content), std::move(calls), std::nullopt};
  };
  // A tool result has the role "user" like ordinary input; the call id in the last field tells the
  // two apart.
  auto tool_result = [](std::string id, std::string content) {
    return ChatMessage{"user", std::move(content), {}, std::move(id)};
  };
  // Tool results in a row share one user message: t1 and t2 are merged, while "next" ends the
  // group, so t3 starts another. An empty user text is kept, but an assistant turn without text or
  // calls is left out. Arguments are parsed as JSON, with blanks around them allowed; empty,
  // cut-off or trailing text gives {}.
  r.messages = {
      ChatMessage::user(""),
      assistant("", {}),  // no blocks: left out
      assistant("", {{"t1", "f", ""}, {"t2", "g", " [1,2] \n"}, {"t3", "h", R"({"a":1} x)"}, {"t4", "k", "{\"a\":"}}),
      tool_result("t1", "r1"),
      tool_result("t2", "r2"),
      ChatMessage::user("next"),
      tool_result("t3", "r3"),
      ChatMessage{"system", "dropped", {}, std::nullopt},
      assistant("done", {{"t5", "f", R"({"b":[true,null]})"}}),
  };
  const std::string got = body_text(plain_model(), r);
  EXPECT_EQ(got,
            R"({"model":"claude-sonnet-x","max_tokens":10,"messages":[)"
            R"({"role":"user","content":""},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}},)"
            R"({"type":"tool_use","id":"t2","name":"g","input":[1,2]},)"
            R"({"type":"tool_use","id":"t3","name":"h","input":{}},)"
            R"({"type":"tool_use","id":"t4","name":"k","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"r2"}]},)"
            R"({"role":"user","content":"next"},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"r3"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"done"},{"type":"tool_use","id":"t5","name":"f","input":{"b":[true,null]}}]}],)"
            R"("stream":false})");
}

// An explicit setting wins either way. If unset, thinking is on unless the model id contains
// "haiku" in any letter case, so claude-3-HAIKU-x gets none, yet does get it when set to true.
TEST(AnthropicBody, ThinkingRule) {
  struct Case {
    std::optional<bool> thinking;
    const char* model;
    bool written;
  };
  const Case cases[] = {
      {std::nullopt, "claude-3-HAIKU-x", false}, {true, "claude-3-HAIKU-x", true}, {std::nullopt, "claude-opus", true},
      {false, "claude-opus", false},            {std::nullopt, "Haiku", false},
  };
  for (const auto& c : cases) {
    ModelConfig m = plain_model(c.model);
    m.thinking = c.thinking;
    json::object body = build_messages_body(m, hello_request(), false);
    const json::value* t = body.if_contains("thinking");
    EXPECT_EQ(t != nullptr, c.written) << c.model;
    if (t) {
      EXPECT_EQ(write_json(*t), R"({"type":"adaptive"})");
    }
  }
}

// The request's effort takes precedence over the model's, even when it is an empty string. The
// exact word "minimal" is sent as "low", from either source; other values, such as "Minimal", pass
// unchanged.
TEST(AnthropicBody, EffortRule) {
  struct Case {
    std::optional<std::string> request;
    std::optional<std::string> model;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"minimal", std::nullopt, "low"}, {std::nullopt, "high", "high"}, {"", "high", ""},
      {"xhigh", "low", "xhigh"},        {"Minimal", std::nullopt, "Minimal"}, {std::nullopt, "minimal", "low"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ModelConfig m = plain_model();
    m.effort = c.model;
    ModelRequest r = hello_request();
    r.effort = c.request;
    json::object body = build_messages_body(m, r, false);
    const json::value* oc = body.if_contains("output_config");
    // ASSERT ends the test on a mismatch, so the dereference of c.sent below is reached just when
    // it holds a value.
    ASSERT_EQ(oc != nullptr, c.sent.has_value());
    if (oc) {
      EXPECT_EQ(write_json(*oc), R"({"effort":")" + *c.sent + R"("})");
    }
  }
}

TEST(AnthropicBody, TemperatureOnlyWithSampling) {
  ModelConfig m = plain_model();
  ModelRequest r = hello_request();
  r.temperature = 0.2f;
  // Without allow_sampling the requested temperature is dropped silently; the key is absent, not
  // null.
  EXPECT_FALSE(build_messages_body(m, r, false).contains("temperature"));
  m.allow_sampling = true;
  EXPECT_EQ(write_json(build_messages_body(m, r, false).at("temperature")), "0.2");
  // JSON has no form for NaN or infinity, so the key stays and its value becomes null. That
  // differs from an unset temperature, which leaves the key out.
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(build_messages_body(m, r, false).at("temperature").is_null());
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(build_messages_body(m, r, false).at("temperature").is_null());
  r.temperature.reset();
  EXPECT_FALSE(build_messages_body(m, r, false).contains("temperature"));
}

// Stop sequences do not depend on allow_sampling, whereas top_p does: the first body below has the
// one without the other, though both were set.
TEST(AnthropicBody, StopSequencesAlwaysTopPOnlyWithSampling) {
  ModelConfig m = plain_model();
  ModelRequest r = hello_request();
  // A single string is wrapped into an array of one, ["END"]; the array set further down is sent
  // as it is.
  r.sampling.stop = json::value("END");
  r.sampling.top_p = 0.5;
  r.sampling.seed = 3;  // no counterpart here: never sent
  r.sampling.presence_penalty = 1.0;
  EXPECT_EQ(body_text(m, r),
            R"({"model":"claude-sonnet-x","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],"stream":false,)"
            R"("stop_sequences":["END"]})");
  m.allow_sampling = true;
  r.sampling.stop = json::parse(R"(["a","b"])");
  json::object body = build_messages_body(m, r, false);
  EXPECT_EQ(write_json(body.at("top_p")), "0.5");
  EXPECT_EQ(write_json(body.at("stop_sequences")), R"(["a","b"])");
  EXPECT_FALSE(body.contains("seed") || body.contains("presence_penalty"));
}

// The words required, auto and none are matched exactly. Any other string is taken as a tool name,
// so "Auto" with a capital asks for a tool called Auto. An unset choice writes no key, even with
// tools present.
TEST(AnthropicBody, ToolChoiceTable) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"required", R"({"type":"any"})"},
      {"auto", R"({"type":"auto"})"},
      {"none", R"({"type":"none"})"},
      {"get_weather", R"({"type":"tool","name":"get_weather"})"},
      {"Auto", R"({"type":"tool","name":"Auto"})"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [choice, sent] : cases) {
    ModelRequest r = hello_request();
    r.tools.push_back(weather_tool());
    r.tool_choice = choice;
    json::object body = build_messages_body(plain_model(), r, false);
    ASSERT_TRUE(body.contains("tools"));
    const json::value* tc = body.if_contains("tool_choice");
    ASSERT_EQ(tc != nullptr, sent.has_value());
    if (tc) {
      EXPECT_EQ(write_json(*tc), *sent);
    }
  }
  // Without tools neither key is written.
  ModelRequest r = hello_request();
  // A choice alone is not enough: with an empty tool list it is dropped along with the list.
  r.tool_choice = "required";
  json::object body = build_messages_body(plain_model(), r, false);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
}

}  // namespace
}  // namespace zelph
