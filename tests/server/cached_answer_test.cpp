// An answer of a megabyte or more served from the response cache reaches the
// client whole on every road: complete and streamed, chat and Responses. The
// cache's text is read in place on these roads, so a road that missed it
// would send an empty or cut answer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "execution/large_answer.hpp"
#include "server/admin_fixture.hpp"

namespace zelph::test {
namespace {

std::string chat_answer(const std::string& text) {
  json::object message{{"role", "assistant"}, {"content", text}};
  json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  json::object body{{"id", "c1"},
                    {"object", "chat.completion"},
                    {"model", "m1"},
                    {"choices", json::array{choice}},
                    {"usage", json::object{{"prompt_tokens", 20}, {"completion_tokens", 10}}}};
  return json::serialize(body);
}

// The text deltas of an event stream joined: chat chunks' content, or
// Responses' output text deltas.
std::string joined_deltas(std::string_view body) {
  std::string text;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    const json::value v = json::parse(line.substr(6));
    const json::object& o = v.as_object();
    if (const json::value* choices = o.if_contains("choices")) {
      if (choices->as_array().empty()) continue;
      const json::value* content = choices->at(0).at("delta").as_object().if_contains("content");
      if (content != nullptr && content->is_string()) text += content->as_string();
    } else if (o.at("type") == "response.output_text.delta") {
      text += o.at("delta").as_string();
    }
  }
  return text;
}

class CachedAnswerTest : public AdminEndpointsTest {
 protected:
  void SetUp() override { start("cache:\n  enabled: true\n  min_confidence: 0\n"); }
};

TEST_F(CachedAnswerTest, ALargeCachedAnswerReachesTheClientWholeOnEveryRoad) {
  // Escapes, multi-byte characters cut across stream pieces, past 1 MiB.
  std::string large;
  while (large.size() < kLargeAnswerBytes + 70000) large += "row \"A\"\t\\ \u00e9\u20ac line\n";
  const std::string question = "List every order of the year.";

  fake_.push(CannedResponse::json(200, chat_answer(large)));
  const json::object chat_body{{"messages", json::array{json::object{{"role", "user"}, {"content", question}}}}};
  json::value first = ok_json(post("/v1/chat/completions", json::serialize(chat_body)));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("choices").at(0).at("message").at("content").as_string(), large);
  EXPECT_EQ(first.at("zelphgw").at("cache"), nullptr);

  json::object chat_stream = chat_body;
  chat_stream["stream"] = true;
  json::object responses{{"input", question}};
  json::object responses_stream = responses;
  responses_stream["stream"] = true;

  struct Case {
    const char* name;
    const char* target;
    json::object body;
    bool streamed;
  } cases[] = {{"chat", "/v1/chat/completions", chat_body, false},
               {"chat streamed", "/v1/chat/completions", chat_stream, true},
               {"responses", "/v1/responses", responses, false},
               {"responses streamed", "/v1/responses", responses_stream, true}};
  // Each twice: the cache's text is read again, not taken by the first.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const test::HttpReply r = post(c.target, json::serialize(c.body));
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
      if (c.streamed) {
        const std::string text = joined_deltas(r.body);
        EXPECT_TRUE(text == large) << text.size() << " bytes of " << large.size();
        EXPECT_NE(r.body.find("\"exact\""), std::string::npos) << "not served from the cache";
        continue;
      }
      const json::value v = json::parse(r.body);
      const std::string_view text =
          c.target == std::string_view("/v1/responses")
              ? std::string_view(v.at("output").at(0).at("content").at(0).at("text").as_string())
              : std::string_view(v.at("choices").at(0).at("message").at("content").as_string());
      EXPECT_TRUE(text == large) << text.size() << " bytes of " << large.size();
      EXPECT_EQ(v.at("zelphgw").at("cache").at("kind"), "exact");
    }
  }
  EXPECT_EQ(fake_.request_count(), 1u);  // the model was asked once
}

}  // namespace
}  // namespace zelph::test
