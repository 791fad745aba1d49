// The chat event stream: the chunk sequences of a finished result and of a
// live stream, exactly as they go on the wire, and a client going away.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "server/chat_stream.hpp"
#include "server/server_fixture.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Item = ProviderResult<StreamEvent>;

// The items of a stream, events and errors alike.
template <typename... T>
std::vector<Item> items(T... e) {
  std::vector<Item> out;
  (out.push_back(Item(std::conditional_t<std::is_same_v<T, ProviderError>, ProviderError, StreamEvent>(std::move(e)))), ...);
  return out;
}

// Plays its items, then ends, or waits until dropped. Counts itself alive.
class ListStream final : public ProviderStream {
 public:
  ListStream(asio::any_io_executor ex, std::vector<Item> items, bool hang, std::shared_ptr<int> alive)
      : timer_(std::move(ex)), items_(std::move(items)), hang_(hang), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~ListStream() override { --*alive_; }
  asio::awaitable<std::optional<Item>> next() override {
    if (next_ < items_.size()) co_return items_[next_++];
    if (hang_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
  }

 private:
  asio::steady_timer timer_;
  std::vector<Item> items_;
  size_t next_ = 0;
  bool hang_;
  std::shared_ptr<int> alive_;
};

const ChunkContext kContext{"chatcmpl-0123", "m-1", 1700000000};
const std::string kHead = R"(data: {"id":"chatcmpl-0123","object":"chat.completion.chunk","created":1700000000,"model":"m-1","choices":[{"index":0,"delta":)";
const std::string kDone = "data: [DONE]\n\n";

// A full chunk without extension.
std::string chunk(const std::string& delta, const std::string& finish = "null") {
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
  std::vector<std::string> live(std::vector<Item> items, bool hang = false, size_t close_after = SIZE_MAX) {
    auto stream = std::make_unique<ListStream>(ioc.get_executor(), std::move(items), hang, alive);
    HttpResponse r = chat_event_stream(kContext, ext(), std::move(stream));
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
  const std::string usage =
      R"(data: {"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})"
      "\n\n";
  EXPECT_EQ(finished(text),
            (std::vector<std::string>{kRole, chunk(R"({"content":"Paris."})"), chunk("{}", R"("stop")"), usage, kDone}));

  RouteResult empty;
  empty.usage = text.usage;
  EXPECT_EQ(finished(empty), (std::vector<std::string>{kRole, chunk("{}", R"("stop")"), usage, kDone}));

  RouteResult calls;
  calls.tool_calls = {{"c1", "f", R"({"a":1})"}, {"c2", "g", "{}"}};
  calls.usage = text.usage;
  const std::string both =
      R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
      R"({"index":1,"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]})";
  EXPECT_EQ(finished(calls), (std::vector<std::string>{kRole, chunk(both), chunk("{}", R"("tool_calls")"), usage, kDone}));
}

TEST_F(ChatStreamTest, LiveStreamRelaysEveryItem) {
  auto pieces = live(items(TextDelta{"He"}, TextDelta{"llo"}, ToolCallStart{1, "call_9", "lookup"},
                           ToolCallArgs{1, R"({"q":)"}, ToolCallArgs{1, "1}"}, StreamDone{7, 4, StopReason::ToolUse}));
  const std::vector<std::string> expected = {
      kRole,
      chunk(R"({"content":"He"})"),
      chunk(R"({"content":"llo"})"),
      chunk(R"({"tool_calls":[{"index":1,"id":"call_9","type":"function","function":{"name":"lookup","arguments":""}}]})"),
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"q\":"}}]})"),
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]})"),
      R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":4,"total_tokens":11}})"
      "\n\n",
      kDone};
  EXPECT_EQ(pieces, expected);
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

TEST_F(ChatStreamTest, AnErrorChunkDoesNotEndTheStream) {
  auto pieces = live(items(TextDelta{"par"}, ProviderError(ProviderError::Kind::Transport, "reset by peer"),
                           TextDelta{"tial"}));
  const std::vector<std::string> expected = {
      kRole, chunk(R"({"content":"par"})"),
      kHead + R"({},"finish_reason":"error"}],"zelphgw":{"error":"transport error: reset by peer"}})" + "\n\n",
      chunk(R"({"content":"tial"})"), kDone};
  EXPECT_EQ(pieces, expected);
  // A stream that ends at once: the role chunk and [DONE].
  EXPECT_EQ(live({}), (std::vector<std::string>{kRole, kDone}));
}

TEST_F(ChatStreamTest, AClientGoneDropsTheRouteStream) {
  // The client leaves after the first text chunk while the stream waits.
  auto pieces = live(items(TextDelta{"a"}), /*hang=*/true, /*close_after=*/2);
  EXPECT_EQ(pieces, (std::vector<std::string>{kRole, chunk(R"({"content":"a"})")}));
  // Leaving during the role chunk's write stops at once too.
  EXPECT_EQ(live(items(TextDelta{"a"}), true, 0).size(), 0u);
}

}  // namespace
}  // namespace zelph
