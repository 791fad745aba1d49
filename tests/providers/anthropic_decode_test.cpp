/*
 * Checks how answers from Anthropic's messages API are read, both as one JSON response and as a
 * stream of events. A whole response goes through decode_messages_response into a Completion.
 * Streamed payloads go through feed, which passes them in order to a single MessagesDecoder and
 * lists the items that come out as text. The order matters, because the decoder carries token
 * counts, the stop reason and tool indexes from earlier events, and puts the totals into the item
 * it gives at message_stop.
 */
#include "providers/anthropic_decode.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "anthropic_test_util.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

// Matching is exact, so "End_turn" counts as unknown. Unknown, empty and missing reasons all
// become Other, while a stop sequence counts as a normal end of turn.
TEST(AnthropicStopReason, Table) {
  EXPECT_EQ(anthropic_stop_reason("end_turn"), StopReason::EndTurn);
  EXPECT_EQ(anthropic_stop_reason("stop_sequence"), StopReason::EndTurn);
  EXPECT_EQ(anthropic_stop_reason("max_tokens"), StopReason::MaxTokens);
  EXPECT_EQ(anthropic_stop_reason("refusal"), StopReason::Refusal);
  EXPECT_EQ(anthropic_stop_reason("tool_use"), StopReason::ToolUse);
  for (const char* other : {"pause_turn", "End_turn", "stop", ""}) EXPECT_EQ(anthropic_stop_reason(other), StopReason::Other);
  EXPECT_EQ(anthropic_stop_reason(std::nullopt), StopReason::Other);
}

Completion decode(const char* text) { return decode_messages_response(json::parse(text)); }

// Text blocks are joined in order without a separator, and thinking blocks or texts that are no
// string are skipped, giving "ab". A tool_use block with no fields is still kept as a call, with
// empty id and name and "null" as arguments.
TEST(AnthropicDecode, CompleteAnswers) {
  Completion c = decode(
      R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"a"},)"
      R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city": "Paris"}},)"
      R"({"type":"text","text":7},{"type":"text"},{"type":"text","text":"b"},{"type":"tool_use"}],)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":99,)"
      R"("cache_creation_input_tokens":21}})");
  EXPECT_EQ(c.text, "ab");
  ASSERT_EQ(c.tool_calls.size(), 2u);
  // The input is written out again from parsed JSON, so the blank after the colon in the source is
  // gone.
  EXPECT_EQ(c.tool_calls[0], (ToolCall{"toolu_1", "get_weather", R"({"city":"Paris"})"}));
  EXPECT_EQ(c.tool_calls[1], (ToolCall{"", "", "null"}));
  EXPECT_EQ(c.input_tokens, 12u);
  EXPECT_EQ(c.output_tokens, 34u);
  EXPECT_EQ(c.cached_tokens, 99u);
  EXPECT_EQ(c.cache_write_tokens, 21u);
  EXPECT_EQ(c.reasoning_tokens, 0u);
  EXPECT_FALSE(c.logprobs.has_value());
  EXPECT_FALSE(c.refusal.has_value());
  EXPECT_EQ(c.stop, StopReason::ToolUse);

  struct Case {
    const char* body;
    Completion want;
  };
  // Wrong shapes give defaults, not errors: a negative or fractional count leaves 0. Large counts
  // keep their low 32 bits: 4294967301 is 4294967296 + 5 and gives 5, and 18446744073709551615
  // gives 4294967295.
  const Case cases[] = {
      {"[]", Completion{}},
      {"{}", Completion{}},
      {R"({"content":"text","stop_reason":"pause_turn"})", Completion{}},
      {R"({"usage":{"input_tokens":-3,"output_tokens":5.0}})", Completion{}},
      {R"({"usage":{"input_tokens":4294967301,"output_tokens":18446744073709551615},"stop_reason":"end_turn"})",
       Completion{"", {}, 5, 4294967295u, StopReason::EndTurn}},
      {R"({"content":[{"type":"text","text":"x"}],"stop_reason":null})", Completion{"x", {}, 0, 0, StopReason::Other}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.body), c.want) << c.body;
}

TEST(AnthropicDecode, MalformedJsonNamesThePosition) {
  auto r = parse_upstream_json("{\"a\":\n  nope}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Malformed);
  // The parser takes the n of "nope" as the start of null and fails at the next letter. With two
  // blanks before it, n is column 3 and the o is column 4.
  EXPECT_EQ(r.error().text(), "expected ident at line 2 column 4");
  // Parsing checks the syntax and not the shape, so an array passes here; decoding one gives an
  // empty Completion, as in the table above.
  EXPECT_TRUE(parse_upstream_json("[]").ok());
}

// Payloads that yield no item add nothing to the list, so the expected lists also show which
// events are silent.
std::vector<std::string> feed(const std::vector<std::string>& payloads) {
  // One decoder serves the whole list; a new one per payload would lose the counts and tool
  // indexes between events.
  MessagesDecoder d;
  std::vector<std::string> out;
  for (const auto& p : payloads) {
    if (auto item = d.payload(p)) out.push_back(describe_item(*item));
  }
  return out;
}

// The done item takes 25 input tokens from message_start and 5 output tokens from message_delta,
// not the 1 reported at the start. Pings, block starts and stops for text, and empty deltas yield
// nothing.
TEST(AnthropicEvents, TextAnswer) {
  EXPECT_EQ(feed({
                R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                R"({"type":"ping"})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
                R"({"type":"content_block_stop","index":0})",
                R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence"},"usage":{"output_tokens":5}})",
                R"({"type":"message_stop"})",
            }),
            (std::vector<std::string>{"text:Hel", "text:lo", "done:25:5:EndTurn"}));
}

// Tool calls are numbered from 0 by their own order, whatever blocks lie between: block 2 becomes
// call 0 and block 5 becomes call 1. Arguments for block 9, which was never opened, go to call 0.
// A null stop reason leaves the earlier ToolUse standing, and a second message_stop repeats the
// done item.
TEST(AnthropicEvents, ToolCallsGetDenseIndexes) {
  EXPECT_EQ(feed({
                R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"x"}})",
                R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})",
                R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"f"}})",
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":1}"}})",
                R"({"type":"content_block_start","index":5,"content_block":{"type":"tool_use","id":7}})",
                R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
                R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"?"}})",
                R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
                R"({"type":"message_delta","delta":{"stop_reason":null}})",
                R"({"type":"message_stop"})",
                R"({"type":"message_stop"})",
            }),
            (std::vector<std::string>{"start:0:toolu_a:f", "args:0:{\"a\"", "args:0::1}", "start:1::", "args:1:{}",
                                      "args:0:?", "done:0:9:ToolUse", "done:0:9:ToolUse"}));
}

// An error does not end decoding: the text after it still comes through. Error events are
// Retryable, with "stream error" standing in when the message is missing or no string, whereas
// text that is not JSON is Malformed. Valid JSON without a usable type is skipped.
TEST(AnthropicEvents, ErrorsAndOddPayloads) {
  EXPECT_EQ(feed({
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                R"({"type":"error","error":{"message":42}})",
                R"({"type":"error"})",
                "not json",
                R"({"type":7})",
                R"([1,2])",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})",
            }),
            (std::vector<std::string>{"text:a", "error:Retryable:Overloaded", "error:Retryable:stream error",
                                      "error:Retryable:stream error", "error:Malformed:expected ident at line 1 column 2",
                                      "text:b"}));
}

// Traced through: the 7 survives the later -1, the 100 in message_delta is ignored, and the 3
// survives 2.5, which is no whole number. That leaves done:7:3, with Other because no event named
// a stop reason.
TEST(AnthropicEvents, CountsOnlyFromTheirOwnEvents) {
  // Input from message_start only, output from message_delta only; values of
  // another kind keep what was there; nothing invents a stop reason.
  EXPECT_EQ(feed({
                R"({"type":"message_start","message":{"usage":{"input_tokens":7}}})",
                R"({"type":"message_start","message":{"usage":{"input_tokens":-1}}})",
                R"({"type":"message_delta","usage":{"input_tokens":100,"output_tokens":3}})",
                R"({"type":"message_delta","usage":{"output_tokens":2.5}})",
                R"({"type":"message_stop"})",
            }),
            (std::vector<std::string>{"done:7:3:Other"}));
}

}  // namespace
}  // namespace zelph
