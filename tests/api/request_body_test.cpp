/*
 * Checks how chat and responses bodies become typed requests, and the exact status, path and
 * position reported when they do not. A body goes through the extractor with a JSON content type
 * and comes back as a variant of request or rejection, which outcome() flattens to a string, empty
 * on success. The tests assert on that string before taking the request out of the variant. Both
 * request types are read in object form and in positional array form.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "api/chat_request.hpp"
#include "api/responses_request.hpp"
#include "support/request_bodies.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace {

using test::request_bodies::chat;
using test::request_bodies::kJson;
using test::request_bodies::kParse;
using test::request_bodies::outcome;

// Passes the JSON content type each time, so a rejection seen through this helper comes from the
// body and not from the header.
std::variant<ResponsesRequest, BodyRejection> responses(std::string body) {
  return extract_responses_request(kJson, CollectedBody(std::move(body)));
}

// Prefix for well-formed JSON that does not fit the request type; kParse is the prefix for
// failures reported as parse errors. The reader's own text, with path and position, follows either
// one.
const std::string kData = "422 Failed to deserialize the JSON body into the target type: ";

TEST(ChatRequestBody, ReadsEveryField) {
  // Besides the known fields, this body has a message that is not an object, an unknown member
  // given twice, and text after the closing brace. None of them stops the read; repeating a known
  // field does, as the rejection table shows.
  auto v = chat(
      "{\"model\":\"gpt\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"},5],\"max_tokens\":4294967295,"
      "\"max_completion_tokens\":0,\"temperature\":1,\"stream\":true,\"tools\":[{\"type\":\"function\"}],"
      "\"tool_choice\":\"auto\",\"reasoning_effort\":\"low\",\"response_format\":{\"b\":1,\"a\":2},"
      "\"user\":\"u\",\"extra\":{\"deep\":[1]},\"extra\":null,"
      "\"zelphgw\":{\"tags\":[\"t\"],\"tier\":\"fast\"}} and then some text");
  // std::get throws if the variant holds a rejection, so the outcome is asserted first; a failure
  // then prints the rejection text.
  ASSERT_EQ(outcome(v), "");
  const auto& q = std::get<ChatRequest>(v);
  EXPECT_EQ(q.model, "gpt");
  ASSERT_EQ(q.messages.size(), 2u);
  EXPECT_EQ(json_value_text(q.messages[0]), "{\"role\":\"user\",\"content\":\"hi\"}");
  // The largest value an unsigned 32-bit field can hold; the rejection table has the next number,
  // 4294967296.
  EXPECT_EQ(q.max_tokens, 4294967295u);
  // Zero is accepted by the reader and kept as a given value.
  EXPECT_EQ(q.max_completion_tokens, 0u);
  EXPECT_EQ(q.temperature, 1.0f);
  EXPECT_TRUE(q.stream);
  EXPECT_EQ(q.tools.size(), 1u);
  EXPECT_EQ(q.tool_choice, boost::json::value("auto"));
  EXPECT_EQ(q.reasoning_effort, "low");
  // Members keep the order they were written in, so "b" stays before "a".
  EXPECT_EQ(json_value_text(*q.response_format), "{\"b\":1,\"a\":2}");
  EXPECT_EQ(q.user, "u");
  ASSERT_TRUE(q.zelphgw.has_value());
  EXPECT_EQ(q.zelphgw->tier, Tier::Fast);

  // The settings passed to the upstream, n and stream_options, as given.
  auto p = chat(
      "{\"messages\":[],\"stop\":[\"x\"],\"seed\":-3,\"top_p\":0.5,\"presence_penalty\":1,\"frequency_penalty\":-0.5,"
      "\"logit_bias\":{\"1\":2},\"logprobs\":false,\"top_logprobs\":5,\"parallel_tool_calls\":true,\"n\":3,"
      "\"stream_options\":{\"include_usage\":true}}");
  ASSERT_EQ(outcome(p), "");
  const auto& pq = std::get<ChatRequest>(p);
  EXPECT_EQ(json_value_text(*pq.sampling.stop), "[\"x\"]");
  EXPECT_EQ(pq.sampling.seed, -3);
  EXPECT_EQ(pq.sampling.top_p, 0.5);
  EXPECT_EQ(pq.sampling.presence_penalty, 1.0);
  EXPECT_EQ(pq.sampling.frequency_penalty, -0.5);
  EXPECT_EQ(json_value_text(*pq.sampling.logit_bias), "{\"1\":2}");
  EXPECT_EQ(pq.sampling.logprobs, false);
  EXPECT_EQ(pq.sampling.top_logprobs, 5u);
  EXPECT_EQ(pq.sampling.parallel_tool_calls, true);
  EXPECT_EQ(pq.n, 3);
  EXPECT_EQ(json_value_text(*pq.stream_options), "{\"include_usage\":true}");

  // For these three members null means the same as leaving them out. `stream` and `tools` differ:
  // null there is refused.
  auto d = chat("{\"messages\":[],\"tool_choice\":null,\"max_tokens\":null,\"zelphgw\":null}");
  ASSERT_EQ(outcome(d), "");
  const auto& dq = std::get<ChatRequest>(d);
  // Covers members written as null together with `model` and `temperature`, which the body does
  // not mention.
  EXPECT_FALSE(dq.model || dq.max_tokens || dq.tool_choice || dq.zelphgw || dq.temperature);
  EXPECT_FALSE(dq.stream);
  EXPECT_TRUE(dq.messages.empty());
  EXPECT_TRUE(dq.tools.empty());
}

TEST(ChatRequestBody, Rejections) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Columns count from 1 and point at the last character read. In the 4294967296 row, 28
  // characters come before the number and its 10 digits end at column 38. A duplicate is reported
  // at the end of the repeated key, and a missing field at the brace that closes its object. The
  // positional row ending in 1 fills all 23 places, so its 24th element at column 114 is refused
  // as trailing characters.
  const Case cases[] = {
      {"", kParse + "EOF while parsing a value at line 1 column 0"},
      {"   ", kParse + "EOF while parsing a value at line 1 column 3"},
      {"{\"messages\":[}", kParse + "messages[0]: expected value at line 1 column 14"},
      {"{\"messages\":[],}", kParse + "trailing comma at line 1 column 16"},
      {"{}", kData + "missing field `messages` at line 1 column 2"},
      {"{\"model\":\"a\",\"messages\":[],\"model\":\"a\"}", kData + "duplicate field `model` at line 1 column 34"},
      {"{\"messages\":null}", kData + "messages: invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"messages\":\"hi\"}", kData + "messages: invalid type: string \"hi\", expected a sequence at line 1 column 16"},
      {"{\"messages\":[],\"stream\":null}", kData + "stream: invalid type: null, expected a boolean at line 1 column 28"},
      {"{\"messages\":[],\"tools\":null}", kData + "tools: invalid type: null, expected a sequence at line 1 column 27"},
      {"{\"messages\":[],\"max_tokens\":4294967296}",
       kData + "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {"{\"messages\":[],\"max_tokens\":1024.0}",
       kData + "max_tokens: invalid type: floating point `1024.0`, expected u32 at line 1 column 34"},
      {"{\"messages\":[],\"temperature\":\"hot\"}",
       kData + "temperature: invalid type: string \"hot\", expected f32 at line 1 column 34"},
      {"{\"messages\":[],\"model\":1}", kData + "model: invalid type: integer `1`, expected a string at line 1 column 24"},
      {"\"hello\"", kData + "invalid type: string \"hello\", expected struct ChatRequest at line 1 column 7"},
      {"null", kData + "invalid type: null, expected struct ChatRequest at line 1 column 4"},
      // Positional form: fewer than two elements always names position 1.
      {"[]", kData + "invalid length 1, expected struct ChatRequest with 23 elements at line 1 column 2"},
      {"[null]", kData + "invalid length 1, expected struct ChatRequest with 23 elements at line 1 column 6"},
      {"[null,[],null,null,null,false,[],null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1]",
       kParse + "trailing characters at line 1 column 114"},
      // Failures inside the extension name the whole path.
      {"{\"messages\":[],\"zelphgw\":{\"tier\":\"Fast\"}}",
       kData + "zelphgw.tier: unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning` at line 1 column 39"},
      {"{\"messages\":[],\"zelphgw\":{\"tier\":2}}", kParse + "zelphgw.tier: expected value at line 1 column 34"},
      {"{\"messages\":[],\"zelphgw\":{\"context\":[{\"score\":1}]}}",
       kData + "zelphgw.context[0]: missing field `text` at line 1 column 48"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(chat(c.body)), c.want) << c.body;
}

TEST(ChatRequestBody, PositionalForms) {
  // A null in the first place leaves `model` unset, and the second place is `messages`, the
  // shortest form accepted.
  auto two = chat("[null,[{\"role\":\"user\"}]]");
  ASSERT_EQ(outcome(two), "");
  EXPECT_FALSE(std::get<ChatRequest>(two).model.has_value());
  EXPECT_EQ(std::get<ChatRequest>(two).messages.size(), 1u);

  // Fields are matched by place alone, so moving one in the request type changes what such a body
  // means. Here 7 in place 3 is max_tokens, true in place 6 is stream, and the object in place 12
  // is zelphgw. The other 11 of the 23 places may be left off the end.
  auto twelve = chat("[\"m\",[],7,null,0.5,true,[{}],\"none\",\"high\",null,\"u\",{\"tags\":[\"x\"]}]");
  ASSERT_EQ(outcome(twelve), "");
  const auto& q = std::get<ChatRequest>(twelve);
  EXPECT_EQ(q.max_tokens, 7u);
  EXPECT_TRUE(q.stream);
  EXPECT_EQ(q.reasoning_effort, "high");
  ASSERT_TRUE(q.zelphgw.has_value());
  EXPECT_EQ(q.zelphgw->tags, std::vector<std::string>{"x"});
}

TEST(ChatRequestBody, NestingBound) {
  // The body object is level 1, "messages" level 2, so 125 more arrays reach 127.
  auto body = [](int inner) {
    // Builds `inner` arrays nested in each other as the single message, closed correctly, so depth
    // is the only thing that can fail.
    return "{\"messages\":[" + std::string(static_cast<size_t>(inner), '[') +
           std::string(static_cast<size_t>(inner), ']') + "]}";
  };
  EXPECT_EQ(outcome(chat(body(125))), "");
  // With 126 arrays the innermost is level 128. The text before them, {"messages":[, is 13
  // characters long, so the bracket that goes too deep is at column 13 + 126 = 139.
  const std::string deep = outcome(chat(body(126)));
  // rfind with position 0 tests for a prefix. Only the start and the end of the message are
  // checked, which leaves the path between them free.
  EXPECT_EQ(deep.rfind(kParse + "messages[0]", 0), 0u) << deep;
  EXPECT_NE(deep.find("recursion limit exceeded at line 1 column 139"), std::string::npos) << deep;
  // Skipped members count as well.
  const std::string skipped = "{\"messages\":[],\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // 127 arrays inside the body object also reach level 128, although no field named "x" is read.
  EXPECT_NE(outcome(chat(skipped)).find("recursion limit exceeded"), std::string::npos);
}

TEST(ResponsesRequestBody, ReadsAndRejects) {
  // `reasoning` is kept as whatever JSON value was sent, so a bare 5 is accepted.
  auto full = responses(
      "{\"model\":\"m\",\"input\":[{\"type\":\"message\"}],\"instructions\":\"be brief\",\"tools\":[],"
      "\"tool_choice\":{\"type\":\"auto\"},\"max_output_tokens\":10,\"temperature\":0.2,\"stream\":false,"
      "\"previous_response_id\":\"resp_1\",\"reasoning\":5,\"text\":{\"format\":{}},\"user\":\"u\","
      "\"zelphgw\":{}}");
  ASSERT_EQ(outcome(full), "");
  const auto& f = std::get<ResponsesRequest>(full);
  EXPECT_TRUE(f.input.is_array());
  EXPECT_EQ(f.instructions, "be brief");
  EXPECT_EQ(f.reasoning, boost::json::value(5));
  EXPECT_EQ(f.previous_response_id, "resp_1");
  // The comparison is with a float: 0.2 has no exact binary form, and its float and double
  // roundings differ.
  EXPECT_EQ(f.temperature, 0.2f);
  ASSERT_TRUE(f.zelphgw.has_value());
  // An empty extension object counts as present, with its members at their defaults.
  EXPECT_EQ(*f.zelphgw, ZelphExt{});

  // `input` is required but may be null: a written null satisfies it and is kept as a JSON null. A
  // null `reasoning` reads as absent.
  auto null_input = responses("{\"input\":null,\"reasoning\":null}");
  ASSERT_EQ(outcome(null_input), "");
  EXPECT_TRUE(std::get<ResponsesRequest>(null_input).input.is_null());
  EXPECT_FALSE(std::get<ResponsesRequest>(null_input).reasoning.has_value());

  auto positional = responses("[null,\"hello\"]");
  ASSERT_EQ(outcome(positional), "");
  EXPECT_EQ(std::get<ResponsesRequest>(positional).input, boost::json::value("hello"));

  struct Case {
    std::string body;
    std::string want;
  };
  // The same position rules hold as for chat bodies: in the `max_output_tokens` row, -1 ends at
  // column 35. The long positional row fills all 16 places, and its 17th element, at column 78, is
  // the one refused.
  const Case cases[] = {
      {"{}", kData + "missing field `input` at line 1 column 2"},
      {"{\"input\":\"x\",\"stream\":null}", kData + "stream: invalid type: null, expected a boolean at line 1 column 26"},
      {"{\"input\":\"x\",\"max_output_tokens\":-1}",
       kData + "max_output_tokens: invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {"{\"input\":\"x\",\"tools\":null}", kData + "tools: invalid type: null, expected a sequence at line 1 column 25"},
      {"{\"input\":\"x\",\"zelphgw\":{\"tags\":[1]}}",
       kData + "zelphgw.tags[0]: invalid type: integer `1`, expected a string at line 1 column 33"},
      {"[\"m\"]", kData + "invalid length 1, expected struct ResponsesRequest with 16 elements at line 1 column 5"},
      {"[null,1,null,[],null,null,null,false,null,null,null,null,null,null,null,null,0]",
       kParse + "trailing characters at line 1 column 78"},
      {"true", kData + "invalid type: boolean `true`, expected struct ResponsesRequest at line 1 column 4"},
  };
  // Each row is a separate read with the body printed on failure, so one mismatch does not hide
  // the rows after it.
  for (const auto& c : cases) EXPECT_EQ(outcome(responses(c.body)), c.want) << c.body;
}

}  // namespace
}  // namespace zelph
