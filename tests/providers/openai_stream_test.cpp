/*
 * Two state machines turn the payloads of a streamed answer into items, one for chat completions
 * and one for the Responses API; scripts of JSON are fed to them here and the items compared as
 * lines of text. run_script drives a fresh machine and drains its queue after each payload, so the
 * lines stand in the order the items were made. The helpers chunk and event wrap a fragment in the
 * envelope of their API, which keeps the scripts down to the part under test. No connection or
 * clock takes part, so a result depends on the payloads and their order alone.
 */
#include "providers/openai_stream.hpp"
#include "providers/openai_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace zelph {
namespace {

using test::show;

// Machine must be default-constructible and append its items to the queue it is handed. One
// payload may give none, one or several items, hence the inner loop; a chat chunk with both text
// and a tool call gives "text", "start" and "args" in one go.
template <typename Machine>
std::vector<std::string> run_script(const std::vector<std::string>& payloads) {
  Machine m;
  std::deque<StreamItem> q;
  std::vector<std::string> out;
  for (const auto& p : payloads) {
    m.payload(p, q);
    while (!q.empty()) {
      out.push_back(show(q.front()));
      q.pop_front();
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// Both arguments are pasted in as raw JSON. A finish reason therefore brings its own quotes, as in
// R"("stop")", while the default null becomes a JSON null and not a string.
std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}";
}

// The token counts arrive in a chunk of their own after the finish reason, so Done has to wait for
// "[DONE]" to carry 12 and 5. Empty content gives no item, and the second "[DONE]" adds nothing.
TEST(OpenAiChatStream, TextUsageInLastChunkAndDoneOnce) {
  const Lines got = run_script<ChatCompletionsMachine>({
      chunk(R"({"role":"assistant","content":"Hel"})"),
      chunk(R"({"content":""})"),
      chunk(R"({"content":"lo"})", R"("stop")"),
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5}})",
      "[DONE]",
      "[DONE]",
  });
  EXPECT_EQ(got, (Lines{"text Hel", "text lo", "done 12 5 EndTurn"}));

  // Without "[DONE]" no Done is made up, whatever finish_reason said.
  EXPECT_EQ(run_script<ChatCompletionsMachine>({chunk(R"({"content":"x"})", R"("stop")")}), (Lines{"text x"}));
}

// Indexes are passed on as sent (2, 7, 4) and a negative one becomes 0. An entry with an empty
// name, like index 4, starts no call but still delivers its arguments. With no finish reason
// given, the calls seen make the stop reason ToolUse.
TEST(OpenAiChatStream, ToolCallsWithUpstreamIndexes) {
  const Lines got = run_script<ChatCompletionsMachine>({
      chunk(R"({"content":"Let me look.","tool_calls":[{"index":2,"id":"call_a","function":{"name":"search","arguments":"{\"q\""}}]})"),
      chunk(R"({"tool_calls":[{"index":2,"function":{"arguments":":1}"}},{"index":7,"id":"","function":{"name":"f","arguments":""}}]})"),
      chunk(R"({"tool_calls":[{"index":-3,"id":"c9","function":{"name":"g"}}]})"),
      chunk(R"({"tool_calls":[{"index":4,"id":"c4","function":{"name":"","arguments":"{}"}}]})"),
      R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
      "[DONE]",
  });
  // The two spaces in "start 7  f" enclose the empty id, which is kept because the upstream did
  // send one.
  EXPECT_EQ(got, (Lines{"text Let me look.", "start 2 call_a search", "args 2 {\"q\"", "args 2 :1}", "start 7  f",
                        "start 0 c9 g", "args 4 {}", "done 1 2 ToolUse"}));
}

// An upstream may end with "stop" although it sent a tool call; a known reason is then taken at
// its word. The counts are 0 0 since no usage came.
TEST(OpenAiChatStream, FinishReasonWinsOverSeenTools) {
  const std::string call = R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]})";
  EXPECT_EQ(run_script<ChatCompletionsMachine>({chunk(call), chunk("{}", R"("stop")"), "[DONE]"}),
            (Lines{"start 0 c f", "done 0 0 EndTurn"}));
  // An unknown reason counts as none given; the tool call then decides.
  EXPECT_EQ(run_script<ChatCompletionsMachine>({chunk(call), chunk("{}", R"("weird")"), "[DONE]"}),
            (Lines{"start 0 c f", "done 0 0 ToolUse"}));
}

// Unlike an empty id, an absent one is replaced by "call_" and 32 hex digits, so the test can
// match just the pattern. An absent index counts as 0.
TEST(OpenAiChatStream, MissingIdsAreMadeUp) {
  Lines got = run_script<ChatCompletionsMachine>({chunk(R"({"tool_calls":[{"function":{"name":"f"}}]})")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::MatchesRegex("start 0 call_[0-9a-f]{32} f"));
}

// Text that does not parse gives a Malformed item; valid JSON of an unexpected shape is passed
// over in silence. The count "9" is a string and stays 0, while the 3 beside it is still read.
// With neither a finish reason nor a tool call, the stop reason is Other.
TEST(OpenAiChatStream, OddPayloadsAndErrorsGoOn) {
  const Lines got = run_script<ChatCompletionsMachine>({
      "{not json",
      "[1,2]",
      R"({"error":{"message":"overloaded"}})",
      R"({"choices":[{"delta":{"content":"a"}}],"usage":null})",
      R"({"choices":{"0":{}},"usage":{"prompt_tokens":"9","completion_tokens":3}})",
      "[DONE]",
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], ::testing::StartsWith("Malformed(\""));
  EXPECT_THAT(got[0], ::testing::HasSubstr("line 1 column"));
  EXPECT_EQ(got[1], "text a");
  EXPECT_EQ(got[2], "done 0 3 Other");
}

// rest holds raw members to follow the type. The comma is added only when there are some, so
// event("error") gives {"type":"error"}.
std::string event(const std::string& type, const std::string& rest = "") {
  return R"({"type":")" + type + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// Only function calls get a number: output indexes 1 and 3 become 0 and 1, and the message at 2
// takes none. Arguments for the unknown index 9 go to call 0. call_id is preferred to id, which
// serves as fallback for fc_3.
TEST(OpenAiResponsesStream, ToolIndexesAreRenumberedDensely) {
  const Lines got = run_script<ResponsesMachine>({
      event("response.created", R"("response":{"status":"in_progress"})"),
      event("response.output_text.delta", R"("output_index":0,"delta":"Checking.")"),
      event("response.output_item.added", R"("output_index":1,"item":{"type":"function_call","call_id":"call_1","id":"fc_1","name":"a"})"),
      event("response.output_item.added", R"("output_index":2,"item":{"type":"message"})"),
      event("response.output_item.added", R"("output_index":3,"item":{"type":"function_call","id":"fc_3"})"),
      event("response.function_call_arguments.delta", R"("output_index":3,"delta":"{\"x\":")"),
      event("response.function_call_arguments.delta", R"("output_index":1,"delta":"{}")"),
      event("response.function_call_arguments.delta", R"("output_index":9,"delta":"?")"),
      event("response.function_call_arguments.delta", R"("output_index":3,"delta":"")"),
      event("response.completed", R"("response":{"status":"completed","usage":{"input_tokens":20,"output_tokens":4}})"),
      "[DONE]",
  });
  EXPECT_EQ(got, (Lines{"text Checking.", "start 0 call_1 a", "start 1 fc_3 ", "args 1 {\"x\":", "args 0 {}", "args 0 ?",
                        "done 20 4 ToolUse"}));
}

// The status inside the response decides, not the event type: "response.completed" with status
// "incomplete" gives MaxTokens. A tool call seen earlier outranks the status, the reverse of the
// chat rule.
TEST(OpenAiResponsesStream, StopReasonComesFromTheStatus) {
  struct Case {
    std::string type;
    std::string status;
    bool tool;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"response.completed", "completed", false, "done 0 0 EndTurn"},
      {"response.completed", "incomplete", false, "done 0 0 MaxTokens"},
      {"response.incomplete", "incomplete", false, "done 0 0 MaxTokens"},
      {"response.incomplete", "completed", false, "done 0 0 EndTurn"},
      {"response.incomplete", "incomplete", true, "done 0 0 ToolUse"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> script;
    if (c.tool) script.push_back(event("response.output_item.added", R"("item":{"type":"function_call","name":"f"})"));
    script.push_back(event(c.type, R"("response":{"status":")" + c.status + "\"}"));
    script.push_back(event("response.completed", R"("response":{"status":"completed"})"));  // no second Done
    Lines got = run_script<ResponsesMachine>(script);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.want) << c.type << " " << c.status;
    // One Done, plus the start line where a tool was added; a second Done would make it 2 or 3.
    EXPECT_EQ(got.size(), c.tool ? 2u : 1u);
  }
}

// An error does not end the machine: later text and Done still come through. The nested message
// wins over the outer one, and for a failed response the one inside "response" wins. An absent or
// non-string message, like 5, gives the fixed text.
TEST(OpenAiResponsesStream, ErrorEventsAreRetryableItems) {
  const Lines got = run_script<ResponsesMachine>({
      event("response.output_text.delta", R"("delta":"a")"),
      event("error", R"("message":"rate limited")"),
      event("error", R"("error":{"message":"inner"},"message":"outer")"),
      event("response.failed", R"("response":{"error":{"message":"server broke"}},"error":{"message":"no"})"),
      event("error"),
      event("response.failed", R"("response":{"error":{"message":5}})"),
      "oops",
      event("response.output_text.delta", R"("delta":"b")"),
      event("response.completed", R"("response":{"status":"completed"})"),
  });
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], "text a");
  EXPECT_EQ(got[1], R"(Retryable("rate limited"))");
  EXPECT_EQ(got[2], R"(Retryable("inner"))");
  EXPECT_EQ(got[3], R"(Retryable("server broke"))");
  EXPECT_EQ(got[4], R"(Retryable("upstream stream failed"))");
  EXPECT_EQ(got[5], R"(Retryable("upstream stream failed"))");
  EXPECT_THAT(got[6], ::testing::StartsWith("Malformed("));
  EXPECT_EQ(got[7], "text b");
  EXPECT_EQ(got[8], "done 0 0 EndTurn");
}

// The first index is 2^64-1, so it can serve as a key to look up but not as the size of a table.
// The call still becomes number 0, and its arguments find it. A negative index also gets the next
// number.
TEST(OpenAiResponsesStream, HugeOutputIndexesCostNothing) {
  const Lines got = run_script<ResponsesMachine>({
      event("response.output_item.added",
            R"("output_index":18446744073709551615,"item":{"type":"function_call","call_id":"c","name":"f"})"),
      event("response.function_call_arguments.delta", R"("output_index":18446744073709551615,"delta":"{}")"),
      event("response.output_item.added", R"("output_index":-1,"item":{"type":"function_call","name":"g"})"),
  });
  EXPECT_EQ(got, (Lines{"start 0 c f", "args 0 {}", "start 1  g"}));
}

}  // namespace
}  // namespace zelph
