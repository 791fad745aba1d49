#include "providers/openai_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace zelph {
namespace {

using ::testing::HasSubstr;

ModelConfig decode_model_cfg() {
  ModelConfig m;
  m.name = "fast-1";
  m.model = "gpt-x";
  return m;
}

ProviderResult<Completion> chat_answer(const std::string& text) {
  auto v = parse_upstream_json(text);
  if (!v.ok()) return std::move(v).error();
  return decode_chat_completion(*v, decode_model_cfg());
}

Completion responses_answer(const std::string& text) {
  auto v = parse_upstream_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? decode_responses_answer(*v) : Completion{};
}

TEST(OpenAiDecode, NotJsonIsMalformedWithPosition) {
  auto r = parse_upstream_json("{\"choices\": [\n  oops]}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Malformed);
  EXPECT_THAT(r.error().text(), HasSubstr("line 2 column"));
  EXPECT_FALSE(parse_upstream_json("{} trailing").ok());
}

TEST(OpenAiDecode, ChatCompletionTable) {
  struct Case {
    const char* what;
    const char* body;
    std::string text;
    StopReason stop;
    uint32_t in = 0;
    uint32_t out = 0;
    size_t tools = 0;
    uint32_t cached = 0;
    uint32_t reasoning = 0;
    const char* logprobs = nullptr;  // the JSON kept; nullptr: none
    const char* refusal = nullptr;
  };
  const std::vector<Case> cases = {
      {"null content", R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})", "", StopReason::EndTurn},
      {"usage", R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":5}})",
       "hi", StopReason::MaxTokens, 12, 5},
      {"low 32 bits and floats", R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":4294967301,"completion_tokens":12.0}})",
       "x", StopReason::Other, 5, 0},
      {"negative and text counts", R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-1,"completion_tokens":"7"}})",
       "x", StopReason::Other, 0, 0},
      {"refusal", R"({"choices":[{"message":{"content":null,"refusal":"no"},"finish_reason":"stop"}]})", "", StopReason::Refusal,
       0, 0, 0, 0, 0, nullptr, "no"},
      {"logprobs and token details",
       R"({"choices":[{"message":{"content":"hi","refusal":null},"logprobs":{"content":[{"token":"hi","logprob":-0.5,"bytes":[104,105],"top_logprobs":[]}]},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":40,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":32},"completion_tokens_details":{"reasoning_tokens":7}}})",
       "hi", StopReason::EndTurn, 40, 9, 0, 32, 7,
       R"({"content":[{"token":"hi","logprob":-0.5,"bytes":[104,105],"top_logprobs":[]}]})"},
      {"null logprobs and odd details",
       R"({"choices":[{"message":{"content":"hi"},"logprobs":null,"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":4,"completion_tokens":1,"prompt_tokens_details":null,"completion_tokens_details":{"reasoning_tokens":"3"}}})",
       "hi", StopReason::EndTurn, 4, 1},
      {"empty refusal", R"({"choices":[{"message":{"content":"a","refusal":""},"finish_reason":"stop"}]})", "a", StopReason::EndTurn},
      {"tools win over stop",
       R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})",
       "", StopReason::ToolUse, 0, 0, 1},
      {"nameless tool dropped",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"arguments":"{}"}}]},"finish_reason":"stop"}]})", "",
       StopReason::EndTurn},
      {"unknown finish", R"({"choices":[{"message":{"content":"a"},"finish_reason":"Stop"}]})", "a", StopReason::Other},
      {"second choice ignored", R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a", StopReason::Other},
      {"message not an object", R"({"choices":[{"message":5,"finish_reason":"content_filter"}]})", "", StopReason::Refusal},
  };
  for (const auto& c : cases) {
    auto r = chat_answer(c.body);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().debug();
    EXPECT_EQ(r->text, c.text) << c.what;
    EXPECT_EQ(r->stop, c.stop) << c.what;
    EXPECT_EQ(r->input_tokens, c.in) << c.what;
    EXPECT_EQ(r->output_tokens, c.out) << c.what;
    EXPECT_EQ(r->tool_calls.size(), c.tools) << c.what;
    EXPECT_EQ(r->cached_tokens, c.cached) << c.what;
    EXPECT_EQ(r->reasoning_tokens, c.reasoning) << c.what;
    if (c.logprobs == nullptr) {
      EXPECT_FALSE(r->logprobs.has_value()) << c.what;
    } else {
      ASSERT_TRUE(r->logprobs.has_value()) << c.what;
      EXPECT_EQ(*r->logprobs, *parse_upstream_json(c.logprobs)) << c.what;
    }
    EXPECT_EQ(r->refusal, c.refusal ? std::optional<std::string>(c.refusal) : std::nullopt) << c.what;
  }
  for (const char* body : {R"({"choices":[]})", R"({})", R"({"choices":{}})", R"([1])", R"("text")"}) {
    auto r = chat_answer(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), ProviderError(ProviderError::Kind::Malformed, "no choices")) << body;
  }
}

TEST(OpenAiDecode, ReasoningThatUsedTheBudgetWarnsOnce) {
  struct Case {
    const char* what;
    const char* message;
    const char* finish;
    std::string text;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"reasoning_content and length", R"({"content":"","reasoning_content":"thinking..."})", "length", "", true},
      {"reasoning and length", R"({"content":null,"reasoning":"thinking"})", "length", "", true},
      {"blank content is cleared", R"({"content":"   ","reasoning_content":"thinking"})", "length", "", true},
      {"stop is no warning", R"({"content":"","reasoning_content":"thinking"})", "stop", "", false},
      {"blank without reasoning stays", R"({"content":"   "})", "length", "   ", false},
      {"blank reasoning", R"({"content":" ","reasoning_content":" \n"})", "length", " ", false},
      {"answer present", R"({"content":"42","reasoning_content":"thinking"})", "length", "42", false},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap("trace");
    const std::string body =
        std::string(R"({"choices":[{"message":)") + c.message + R"(,"finish_reason":")" + c.finish + R"("}]})";
    auto r = chat_answer(body);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->text, c.text) << c.what;
    EXPECT_EQ(r->stop, std::string(c.finish) == "length" ? StopReason::MaxTokens : StopReason::EndTurn) << c.what;
    const auto& records = cap.sink().records();
    EXPECT_EQ(records.size(), c.warns ? 1u : 0u) << c.what;
    if (c.warns && records.size() == 1) {
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "zelphgw::providers::openai");
      EXPECT_EQ(records[0].message,
                "reasoning consumed max_tokens before any answer; raise max_output or lower thinking");
      ASSERT_EQ(records[0].fields.size(), 1u);
      EXPECT_EQ(records[0].fields[0].name, "model");
      EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), "gpt-x");
    }
  }
}

TEST(OpenAiDecode, ResponsesTable) {
  Completion c = responses_answer(
      R"({"status":"completed","output":[{"type":"reasoning","summary":[]},)"
      R"({"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"other"},{"type":"output_text","text":"lo"}]}],)"
      R"("usage":{"input_tokens":3,"output_tokens":2}})");
  EXPECT_EQ(c, (Completion{"Hello", {}, 3, 2, StopReason::EndTurn}));

  c = responses_answer(
      R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}],)"
      R"("usage":{"input_tokens":30,"input_tokens_details":{"cached_tokens":24,"cache_write_tokens":6},)"
      R"("output_tokens":12,"output_tokens_details":{"reasoning_tokens":10}}})");
  EXPECT_EQ(c, (Completion{"ok", {}, 30, 12, StopReason::EndTurn, std::nullopt, std::nullopt, 24, 10, 6}));

  c = responses_answer(
      R"({"status":"completed","output":[)"
      R"({"type":"function_call","call_id":"call_a","id":"fc_1","name":"f","arguments":"{\"x\":1}"},)"
      R"({"type":"function_call","id":"fc_2","name":"g","arguments":{"y": [1, 2]}},)"
      R"({"type":"function_call"}]})");
  EXPECT_EQ(c.stop, StopReason::ToolUse);
  EXPECT_EQ(c.tool_calls, (std::vector<ToolCall>{{"call_a", "f", R"({"x":1})"}, {"fc_2", "g", R"({"y":[1,2]})"}, {"", "", "null"}}));

  c = responses_answer(
      R"({"status":"completed","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"},)"
      R"({"type":"message","content":[{"type":"output_text","text":"partial"},{"type":"refusal","refusal":"no"}]}],)"
      R"("usage":{"input_tokens":9,"output_tokens":1,"output_tokens_details":{"reasoning_tokens":1}}})");
  EXPECT_EQ(c, (Completion{"", {}, 9, 1, StopReason::Refusal, std::nullopt, "no", 0, 1}));

  struct StopCase {
    const char* body;
    StopReason stop;
  };
  const std::vector<StopCase> stops = {
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", StopReason::MaxTokens},
      {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})", StopReason::Other},
      {R"({"status":"completed","output":"nope"})", StopReason::EndTurn},
      {R"({"status":"failed"})", StopReason::Other},
      {R"([])", StopReason::Other},
  };
  for (const auto& s : stops) {
    c = responses_answer(s.body);
    EXPECT_EQ(c.stop, s.stop) << s.body;
    EXPECT_EQ(c.text, "") << s.body;
  }
}

TEST(OpenAiDecode, EmbeddingTable) {
  struct Case {
    const char* body;
    std::vector<float> want;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {R"({"data":[{"embedding":[0.1,0.2,0.3]}]})", {0.1f, 0.2f, 0.3f}, nullptr},
      {R"({"data":[{"embedding":[1,null,-2,"x",[3],0.5]},{"embedding":[9]}]})", {1.0f, -2.0f, 0.5f}, nullptr},
      {R"({"data":[{"embedding":[18446744073709551615]}]})", {1.8446744e19f}, nullptr},
      {R"({"data":[]})", {}, "no embedding"},
      {R"({"data":{}})", {}, "no embedding"},
      {R"({})", {}, "no embedding"},
      {R"({"data":[{"embedding":"0.1"}]})", {}, "no embedding"},
      {R"({"data":[5]})", {}, "no embedding"},
      {R"([{"embedding":[1]}])", {}, "no embedding"},
      {R"({"data":[{"embedding":[]}]})", {}, "empty embedding"},
      {R"({"data":[{"embedding":[null,"a"]}]})", {}, "empty embedding"},
  };
  for (const auto& c : cases) {
    auto v = parse_upstream_json(c.body);
    ASSERT_TRUE(v.ok()) << c.body;
    auto r = decode_embedding(*v);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().debug();
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), ProviderError(ProviderError::Kind::Malformed, c.error)) << c.body;
    }
  }
}

TEST(OpenAiDecode, BlankIsUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\xC2\xA0\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is no White_Space
}

}  // namespace
}  // namespace zelph
