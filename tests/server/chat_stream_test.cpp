// The chat event stream: the chunk sequences of a finished result and of a
// live stream, exactly as they go on the wire, and a client going away.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "api/explanation_json.hpp"
#include "server/chat_stream.hpp"
#include "server/server_fixture.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Item = ProviderResult<StreamEvent>;

using test::items;
using test::ListStream;

const ChunkContext kContext{"chatcmpl-0123", "m-1", 1700000000};
const std::string kHead = R"(data: {"id":"chatcmpl-0123","object":"chat.completion.chunk","created":1700000000,"model":"m-1","choices":[{"index":0,"delta":)";
const std::string kDone = "data: [DONE]\n\n";
// Every chunk of the answer starts with the same id, object, created, model.
const std::string kChunkHead =
    R"(data: {"id":"chatcmpl-0123","object":"chat.completion.chunk","created":1700000000,"model":"m-1",)";

std::string usage_json(int in, int out) {
  return R"({"prompt_tokens":)" + std::to_string(in) + R"(,"completion_tokens":)" + std::to_string(out) +
         R"(,"total_tokens":)" + std::to_string(in + out) + "}";
}
// The chunk that carries only the usage.
std::string usage_chunk(int in, int out) { return kChunkHead + R"("choices":[],"usage":)" + usage_json(in, out) + "}\n\n"; }
// The error event that ends a failed answer.
std::string error_event(const std::string& message) {
  return R"(data: {"error":{"message":")" + message + R"(","type":"upstream_error","param":null,"code":502}})" + "\n\n";
}

// A full chunk without extension.
std::string stream_chunk(const std::string& delta, const std::string& finish = "null") {
  return kHead + delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

json::object ext() {
  json::object e;
  e["model"] = "served-by";
  return e;
}
const std::string kRole = kHead + R"({"role":"assistant","content":""},"finish_reason":null}],"zelphgw":{"model":"served-by"}})" + "\n\n";

class ChatStreamTest : public test::ServerFixture {
 protected:
  std::vector<std::string> live(std::vector<Item> items, bool hang = false, size_t close_after = SIZE_MAX,
                                bool usage_chunk = false) {
    auto stream = std::make_unique<ListStream>(ioc.get_executor(), std::move(items), hang, alive);
    HttpResponse r = chat_event_stream(kContext, ext(), std::move(stream), usage_chunk);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (decltype(r.headers){{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}));
    test::CapturingSink sink(ioc.get_executor(), close_after);
    play(r, sink);
    EXPECT_EQ(*alive, 0) << "the route's stream outlived its answer";
    return sink.pieces;
  }
  std::vector<std::string> finished(const RouteResult& result) {
    HttpResponse r = chat_result_events(kContext, result, ext());
    EXPECT_EQ(r.headers, (decltype(r.headers){{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}));
    test::CapturingSink sink(ioc.get_executor());
    play(r, sink);
    return sink.pieces;
  }
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST_F(ChatStreamTest, FinishedResultSequences) {
  RouteResult text;
  text.answer = "Paris.";
  text.usage = Usage{12, 3, 0.5};
  const std::string usage = usage_chunk(12, 3);
  EXPECT_EQ(finished(text),
            (std::vector<std::string>{kRole, stream_chunk(R"({"content":"Paris."})"), stream_chunk("{}", R"("stop")"), usage, kDone}));

  RouteResult empty;
  empty.usage = text.usage;
  EXPECT_EQ(finished(empty), (std::vector<std::string>{kRole, stream_chunk("{}", R"("stop")"), usage, kDone}));

  RouteResult calls;
  calls.tool_calls = {{"c1", "f", R"({"a":1})"}, {"c2", "g", "{}"}};
  calls.usage = text.usage;
  const std::string both =
      R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
      R"({"index":1,"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]})";
  EXPECT_EQ(finished(calls), (std::vector<std::string>{kRole, stream_chunk(both), stream_chunk("{}", R"("tool_calls")"), usage, kDone}));
}

TEST_F(ChatStreamTest, LiveStreamRelaysEveryItem) {
  const std::vector<Item> answer = items(TextDelta{"He"}, TextDelta{"llo"}, ToolCallStart{1, "call_9", "lookup"},
                                         ToolCallArgs{1, R"({"q":)"}, ToolCallArgs{1, "1}"},
                                         StreamDone{7, 4, StopReason::ToolUse});
  const std::vector<std::string> relayed = {
      kRole,
      stream_chunk(R"({"content":"He"})"),
      stream_chunk(R"({"content":"llo"})"),
      stream_chunk(R"({"tool_calls":[{"index":1,"id":"call_9","type":"function","function":{"name":"lookup","arguments":""}}]})"),
      stream_chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"q\":"}}]})"),
      stream_chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]})")};
  const std::string finish = kHead + R"({},"finish_reason":"tool_calls"}])";

  // Without stream_options.include_usage the usage rides on the finish chunk.
  std::vector<std::string> expected = relayed;
  expected.push_back(finish + R"(,"usage":)" + usage_json(7, 4) + "}\n\n");
  expected.push_back(kDone);
  EXPECT_EQ(live(answer), expected);

  // With it, the finish chunk carries none and the usage has a chunk of its
  // own whose choices are empty, the last before [DONE].
  expected = relayed;
  expected.push_back(finish + "}\n\n");
  expected.push_back(usage_chunk(7, 4));
  expected.push_back(kDone);
  EXPECT_EQ(live(answer, false, SIZE_MAX, /*usage_chunk=*/true), expected);
}

// The live answer writes its chunks straight into their text: the same bytes
// as the chunk objects built and written whole, for the role chunk with a
// full route extension and for items whose texts need escaping.
TEST_F(ChatStreamTest, LiveChunksMatchTheChunkObjects) {
  LiveExtension extension;
  extension.model = "fast \"one\"";
  extension.decision.target_tier = Tier::Balanced;
  extension.decision.candidates = {{"m-1", Tier::Fast, 0.00125, "cheapest"}, {"m-2", Tier::Balanced, 1e-7, "fallback"}};
  extension.decision.rejected = {{"m-3", Tier::Reasoning, 0.5, "over budget \u00e9"}};
  extension.decision.reasons = {"tools\nrequested", "long"};
  extension.decision.clarify = true;
  extension.attempts = {{"m-1", AttemptOutcome::Error, "timed out", 12, Usage{1, 2, 0.25}},
                        {"m-2", AttemptOutcome::Ok, "", 3, Usage{}}};
  extension.cache = CacheInfo{true, "semantic", 0.93, 42};

  json::object ext_object;
  ext_object["model"] = extension.model;
  ext_object["decision"] = to_json(extension.decision);
  ext_object["attempts"] = attempts_to_json(extension.attempts);
  ext_object["cache"] = cache_info_to_json(extension.cache);
  json::object role;
  role["role"] = "assistant";
  role["content"] = "";
  const ChunkContext context{"chatcmpl-\x01\xff", "m\u00e9", 1700000000};

  const std::vector<std::string> texts = {"plain", "quote \" back \\ slash", "ctl \x01\x1f\t\n", "bad \xff\xfe utf-8",
                                          "\u00e9\u4e2d\U0001F600", ""};
  std::vector<Item> answer;
  std::vector<std::string> expected = {
      chat_chunk_event(context, std::move(role), std::nullopt, json::value(std::move(ext_object)))};
  for (const std::string& text : texts) {
    answer.push_back(Item(StreamEvent(TextDelta{text})));
    json::object d;
    d["content"] = text;
    expected.push_back(chat_chunk_event(context, std::move(d), std::nullopt));
  }
  answer.push_back(Item(StreamEvent(ToolCallStart{3, "id\"\x02", "name\xff"})));
  answer.push_back(Item(StreamEvent(ToolCallArgs{3, "{\"q\":\"\x03\"}"})));
  answer.push_back(Item(StreamEvent(StreamDone{UINT32_MAX, 1, StopReason::MaxTokens})));
  json::object function;
  function["name"] = "name\xff";
  function["arguments"] = "";
  json::object call;
  call["index"] = 3u;
  call["id"] = "id\"\x02";
  call["type"] = "function";
  call["function"] = std::move(function);
  json::array calls;
  calls.push_back(std::move(call));
  json::object start;
  start["tool_calls"] = std::move(calls);
  expected.push_back(chat_chunk_event(context, std::move(start), std::nullopt));
  json::object args_function;
  args_function["arguments"] = "{\"q\":\"\x03\"}";
  json::object args_call;
  args_call["index"] = 3u;
  args_call["function"] = std::move(args_function);
  json::array args_calls;
  args_calls.push_back(std::move(args_call));
  json::object args;
  args["tool_calls"] = std::move(args_calls);
  expected.push_back(chat_chunk_event(context, std::move(args), std::nullopt));
  // The finish chunk with the usage (total_tokens wraps as a 32-bit sum).
  json::object usage;
  usage["prompt_tokens"] = UINT32_MAX;
  usage["completion_tokens"] = 1u;
  usage["total_tokens"] = 0u;
  std::string finish = chat_chunk_event(context, json::object(), "length");
  finish.resize(finish.size() - 3);  // "}\n\n"
  expected.push_back(finish + ",\"usage\":" + write_json(usage) + "}\n\n");
  expected.push_back(kDone);

  auto stream = std::make_unique<ListStream>(ioc.get_executor(), std::move(answer), false, alive);
  HttpResponse r = chat_event_stream(context, std::move(extension), std::move(stream));
  test::CapturingSink sink(ioc.get_executor());
  play(r, sink);
  EXPECT_EQ(sink.pieces, expected);
  for (size_t i = 0; i + 1 < sink.pieces.size(); ++i) {
    EXPECT_NO_THROW(json::parse(test::payload_of(sink.pieces[i]))) << sink.pieces[i];
  }
}

TEST_F(ChatStreamTest, FinishReasons) {
  const std::pair<StopReason, const char*> cases[] = {{StopReason::MaxTokens, "length"},
                                                      {StopReason::Refusal, "content_filter"},
                                                      {StopReason::ToolUse, "tool_calls"},
                                                      {StopReason::EndTurn, "stop"},
                                                      {StopReason::Other, "stop"}};
  for (const auto& [stop, reason] : cases) {
    auto pieces = live(items(StreamDone{1, 2, stop}));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(json::parse(test::payload_of(pieces[1])).at("choices").at(0).at("finish_reason"), reason);
  }
}

TEST_F(ChatStreamTest, AFailureEndsTheAnswerWithAnErrorEventAndNoDone) {
  // An error item: the error event, nothing after it, and the route's stream
  // is dropped although it would go on (live() checks it is gone).
  auto pieces = live(items(TextDelta{"par"}, ProviderError(ProviderError::Kind::Transport, "reset by peer"),
                           TextDelta{"tial"}),
                     /*hang=*/true);
  EXPECT_EQ(pieces, (std::vector<std::string>{kRole, stream_chunk(R"({"content":"par"})"),
                                              error_event("transport error: reset by peer")}));
  // A stream that ends before its Done was cut: the same, never [DONE].
  const std::string cut = error_event("upstream stream ended before the answer was complete");
  EXPECT_EQ(live(items(TextDelta{"par"})), (std::vector<std::string>{kRole, stream_chunk(R"({"content":"par"})"), cut}));
  EXPECT_EQ(live({}), (std::vector<std::string>{kRole, cut}));
}

TEST_F(ChatStreamTest, AClientGoneDropsTheRouteStream) {
  // The client leaves after the first text chunk while the stream waits.
  auto pieces = live(items(TextDelta{"a"}), /*hang=*/true, /*close_after=*/2);
  EXPECT_EQ(pieces, (std::vector<std::string>{kRole, stream_chunk(R"({"content":"a"})")}));
  // Leaving during the role chunk's write stops at once too.
  EXPECT_EQ(live(items(TextDelta{"a"}), true, 0).size(), 0u);
}

}  // namespace
}  // namespace zelph
