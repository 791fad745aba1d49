// The Responses event stream: framing and sequence numbers, the order in
// which message and function-call items open and close, output indexes
// around text, errors and cut streams that close no item and end the answer, huge
// tool indexes, and a client going away.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "server/responses_stream.hpp"
#include "server/server_fixture.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Item = ProviderResult<StreamEvent>;
using Types = std::vector<std::string>;

using test::items;
using test::ListStream;

// The item ids the tests expect are built from this value: "msg_resp_0123" for the message and
// "fc_resp_0123_0" for a call. The expected JSON spells them out, so a change here means changing
// those literals too.
const std::string kId = "resp_0123";

Types keys_of_object(const json::value& v) { return test::keys_of(v); }

// One parsed event; its framing and numbering are checked on the way.
struct Event {
  // Taken from the "event: " line; play_items also checks that the "type" member inside the data
  // says the same.
  std::string type;
  // The whole parsed object, with "type" and "sequence_number" still in it, so the tests can
  // compare it byte for byte.
  json::value data;
};

// Each test scripts a list of provider events, plays it through play_items and compares the events
// that reach the sink. The framing, numbering and stream lifetime checks sit in play_items, so
// they run for every stream played here.
class ResponsesStreamTest : public test::ServerFixture {
 protected:
  // The events of a whole stream, checked for framing and gap-free numbers.
  std::vector<Event> play_items(std::vector<Item> list, bool hang = false, size_t close_after = SIZE_MAX) {
    // The tests expect this object back as the "zelphgw" member, apart from the "model" member
    // "m-1". The two names differ so that a mix-up would show.
    json::object ext;
    ext["model"] = "served-by";
    // Gives 1700000000 on the first read and 1700000001 on the second, so a further read would
    // show up as a different created_at. The lambda holds it by reference, which is why it is
    // declared before the response.
    uint64_t clock_reads = 0;
    HttpResponse r = responses_stream_prologue(
        kId, "m-1", ResponsesEcho{}, ext, std::make_unique<ListStream>(ioc.get_executor(), std::move(list), hang, alive),
        [&clock_reads] { return 1700000000 + clock_reads++; });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (decltype(r.headers){{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}));
    // With the default of SIZE_MAX the client stays to the end; AClientGoneDropsTheRouteStream
    // passes 5 to make it leave after five pieces.
    test::CapturingSink sink(ioc.get_executor(), close_after);
    play(r, sink);
    // The response is still in scope here, so the route's stream has to be released by the time
    // play returns and not merely when the local response is destroyed.
    EXPECT_EQ(*alive, 0) << "the route's stream outlived its answer";
    std::vector<Event> out;
    // Each piece the sink received must be exactly one event. An event split over two writes, or
    // two events in one write, would fail the checks below.
    for (size_t i = 0; i < sink.pieces.size(); ++i) {
      const std::string& p = sink.pieces[i];
      const size_t line = p.find('\n');
      EXPECT_TRUE(p.starts_with("event: ") && line != std::string::npos && p.ends_with("\n\n")) << p;
      const std::string type = p.substr(7, line - 7);
      // Skips the newline after the event line and the two at the end. For "event: a\ndata:
      // {}\n\n" the size is 19 and the newline is at 8, which leaves 19 - 8 - 3 = 8 characters:
      // "data: {}".
      const std::string data_line = p.substr(line + 1, p.size() - line - 3);
      EXPECT_TRUE(data_line.starts_with("data: ")) << p;
      // In an event stream a raw newline ends the field, so the JSON has to stay on one line.
      EXPECT_EQ(data_line.find('\n'), std::string::npos) << p;
      json::value data = json::parse(data_line.substr(6));
      const json::object& o = data.as_object();
      // "type" and "sequence_number" come last; numbers run from 1 without a gap.
      EXPECT_GE(o.size(), 2u);
      // Boost.JSON objects keep insertion order, so counting back from the end checks the position
      // of the members as well as their values.
      EXPECT_EQ((o.end() - 2)->key(), "type");
      EXPECT_EQ((o.end() - 2)->value(), json::value(type));
      EXPECT_EQ((o.end() - 1)->key(), "sequence_number");
      EXPECT_EQ((o.end() - 1)->value().to_number<uint64_t>(), i + 1);
      // The move comes last because the reference used by the checks above points into this value.
      out.push_back(Event{type, std::move(data)});
    }
    return out;
  }
  static Types types_of(const std::vector<Event>& events) {
    Types out;
    for (const Event& e : events) out.push_back(e.type);
    return out;
  }

  // Shared with every ListStream a test plays and expected to be back at 0 after each one, so a
  // test can call play_items several times.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

const std::string kCreated = "response.created";
const std::string kInProgress = "response.in_progress";
const std::string kItemAdded = "response.output_item.added";
const std::string kPartAdded = "response.content_part.added";
const std::string kTextDelta = "response.output_text.delta";
const std::string kTextDone = "response.output_text.done";
const std::string kItemDone = "response.output_item.done";
const std::string kArgsDelta = "response.function_call_arguments.delta";
const std::string kArgsDone = "response.function_call_arguments.done";
const std::string kCompleted = "response.completed";
const std::string kFailed = "response.failed";

TEST_F(ResponsesStreamTest, TextOnlyExactly) {
  // The first delta opens the message and its content part; the second adds only a delta event.
  // Done then closes the message before the response completes.
  auto events = play_items(items(TextDelta{"The "}, TextDelta{"Seine."}, StreamDone{1000, 500, StopReason::EndTurn}));
  EXPECT_EQ(types_of(events), (Types{kCreated, kInProgress, kItemAdded, kPartAdded, kTextDelta, kTextDelta, kTextDone,
                                     kItemDone, kCompleted}));
  // Comparing the written text instead of single members also fixes the order of the keys.
  EXPECT_EQ(write_json(events[0].data),
            R"({"response":{"id":"resp_0123","object":"response","created_at":1700000000,"status":"in_progress",)"
            R"("error":null,"incomplete_details":null,"instructions":null,"model":"m-1","output":[],"parallel_tool_calls":true,"temperature":null,"tool_choice":"auto","tools":[],"top_p":null,"metadata":{},"zelphgw":{"model":"served-by"}},"type":"response.created","sequence_number":1})");
  // The same response object again: clients check every copy for the id,
  // the creation time and the model.
  EXPECT_EQ(write_json(events[1].data),
            R"({"response":{"id":"resp_0123","object":"response","created_at":1700000000,"status":"in_progress",)"
            R"("error":null,"incomplete_details":null,"instructions":null,"model":"m-1","output":[],"parallel_tool_calls":true,"temperature":null,"tool_choice":"auto","tools":[],"top_p":null,"metadata":{},"zelphgw":{"model":"served-by"}},"type":"response.in_progress","sequence_number":2})");
  EXPECT_EQ(write_json(events[2].data),
            R"({"output_index":0,"item":{"type":"message","id":"msg_resp_0123","status":"in_progress",)"
            R"("role":"assistant","content":[]},"type":"response.output_item.added","sequence_number":3})");
  EXPECT_EQ(write_json(events[3].data),
            R"({"item_id":"msg_resp_0123","output_index":0,"content_index":0,)"
            R"("part":{"type":"output_text","text":"","annotations":[],"logprobs":[]},"type":"response.content_part.added","sequence_number":4})");
  // A delta event carries only its own piece, while the text done event below carries all pieces
  // joined.
  EXPECT_EQ(events[5].data.at("delta"), "Seine.");
  EXPECT_EQ(events[6].data.at("text"), "The Seine.");
  // Used twice: the item in the done event and the one entry of the final output must be the same
  // bytes.
  const std::string message =
      R"({"type":"message","id":"msg_resp_0123","status":"completed","role":"assistant",)"
      R"("content":[{"type":"output_text","text":"The Seine.","annotations":[],"logprobs":[]}]})";
  EXPECT_EQ(write_json(events[7].data.at("item")), message);
  const json::value& done = events[8].data.at("response");
  // One creation time for the whole stream: the clock is read once.
  EXPECT_EQ(done.at("created_at").to_number<uint64_t>(), 1700000000u);
  EXPECT_EQ(done.at("model"), "m-1");
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(write_json(done.at("output")), "[" + message + "]");
  // The total is the sum of the two counts given to StreamDone: 1000 + 500 = 1500.
  EXPECT_EQ(write_json(done.at("usage")), R"({"input_tokens":1000,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":500,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":1500})");
  EXPECT_EQ(write_json(done.at("zelphgw")), R"({"model":"served-by"})");

  // Only Done: three events and no output.
  auto bare = play_items(items(StreamDone{}));
  // With no text and no call, no item is opened, so nothing has to be closed.
  EXPECT_EQ(types_of(bare), (Types{kCreated, kInProgress, kCompleted}));
  EXPECT_EQ(write_json(bare[2].data.at("response").at("output")), "[]");
}

TEST_F(ResponsesStreamTest, ToolCallAfterText) {
  auto events = play_items(items(TextDelta{"Looking."}, ToolCallStart{0, "call_a", "lookup"},
                                 ToolCallArgs{0, R"({"q":)"}, ToolCallArgs{0, "1}"},
                                 StreamDone{10, 5, StopReason::ToolUse}));
  // The start of the call closes the message first: its text done and item done events come before
  // the call's added event. The call itself is closed by Done.
  EXPECT_EQ(types_of(events), (Types{kCreated, kInProgress, kItemAdded, kPartAdded, kTextDelta, kTextDone, kItemDone,
                                     kItemAdded, kArgsDelta, kArgsDelta, kArgsDone, kItemDone, kCompleted}));
  // The two numbers differ on purpose: the id ends in the tool index 0, while output_index is 1
  // because the message holds place 0.
  EXPECT_EQ(write_json(events[7].data),
            R"({"output_index":1,"item":{"type":"function_call","id":"fc_resp_0123_0","call_id":"call_a",)"
            R"("name":"lookup","arguments":"","status":"in_progress"},"type":"response.output_item.added","sequence_number":8})");
  EXPECT_EQ(write_json(events[8].data),
            R"({"item_id":"fc_resp_0123_0","output_index":1,"delta":"{\"q\":",)"
            R"("type":"response.function_call_arguments.delta","sequence_number":9})");
  // The pieces are fragments that need not be valid JSON alone: {"q": and 1} join to {"q":1}. The
  // done event repeats the joined text.
  EXPECT_EQ(write_json(events[10].data),
            R"({"item_id":"fc_resp_0123_0","output_index":1,"name":"lookup","arguments":"{\"q\":1}",)"
            R"("type":"response.function_call_arguments.done","sequence_number":11})");
  EXPECT_EQ(write_json(events[11].data.at("item")),
            R"({"type":"function_call","id":"fc_resp_0123_0","call_id":"call_a","name":"lookup",)"
            R"("arguments":"{\"q\":1}","status":"completed"})");
  const json::array& output = events[12].data.at("response").at("output").as_array();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].at("type"), "message");
  EXPECT_EQ(output[1], events[11].data.at("item"));
}

TEST_F(ResponsesStreamTest, TextAfterAToolCallShiftsLaterIndexes) {
  auto events = play_items(items(ToolCallStart{0, "c0", "f"}, TextDelta{"hm"}, ToolCallArgs{0, "{}"},
                                 ToolCallStart{1, "c1", "g"}, StreamDone{}));
  // Text closes the open call, which has had no arguments yet, hence a done event with no delta
  // before it. The late arguments leave the message open; only the second call's start closes it.
  EXPECT_EQ(types_of(events), (Types{kCreated, kInProgress, kItemAdded, kArgsDone, kItemDone, kItemAdded, kPartAdded,
                                     kTextDelta, kArgsDelta, kTextDone, kItemDone, kItemAdded, kArgsDone, kItemDone,
                                     kCompleted}));
  EXPECT_EQ(events[2].data.at("output_index"), 0);  // before any text
  EXPECT_EQ(events[3].data.at("output_index"), 0);
  EXPECT_EQ(events[5].data.at("output_index"), 0);  // the message
  EXPECT_EQ(events[8].data.at("output_index"), 1);  // the same call, after text
  // Tool index 1 plus one place for the message.
  EXPECT_EQ(events[11].data.at("output_index"), 2);
  EXPECT_EQ(events[11].data.at("item").at("id"), "fc_resp_0123_1");
  // The closed call was not reopened, so the late piece stays with its entry.
  const json::array& output = events[14].data.at("response").at("output").as_array();
  // The message stands first in the final output although call 0 was opened before it. This agrees
  // with the shifted indexes: message 0, calls 1 and 2.
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[1].at("arguments"), "{}");
  EXPECT_EQ(output[2].at("id"), "fc_resp_0123_1");
}

TEST_F(ResponsesStreamTest, IndexGapsAndRestarts) {
  auto events = play_items(items(ToolCallStart{1, "c1", "f"}, ToolCallArgs{1, "x"}, ToolCallArgs{0, "lost"},
                                 ToolCallArgs{9, "lost"}, ToolCallStart{2, "c2", "g"}, ToolCallStart{2, "c2b", "h"},
                                 ToolCallArgs{2, "y"}, StreamDone{}));
  // The streamed id uses the provider's index 1, but the final output below numbers calls by
  // position, so the same call is listed there as fc_resp_0123_0.
  EXPECT_EQ(events[2].data.at("item").at("id"), "fc_resp_0123_1");
  EXPECT_EQ(events[4].data.at("item_id"), "fc_resp_0123_0");  // sent although no call 0 exists
  EXPECT_EQ(events[5].data.at("item_id"), "fc_resp_0123_9");
  const json::array& output = events.back().data.at("response").at("output").as_array();
  // The pieces for indexes 0 and 9 were sent as deltas but have no call to belong to, so they
  // leave no entry here.
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(write_json(output[0]),
            R"({"type":"function_call","id":"fc_resp_0123_0","call_id":"c1","name":"f","arguments":"x","status":"completed"})");
  // The second start of index 2 replaced the first and emptied its arguments.
  EXPECT_EQ(write_json(output[1]),
            R"({"type":"function_call","id":"fc_resp_0123_1","call_id":"c2b","name":"h","arguments":"y","status":"completed"})");
}

TEST_F(ResponsesStreamTest, HugeToolIndexes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto events = play_items(items(TextDelta{"a"}, ToolCallStart{uint64_t{1} << 40, "big", "f"},
                                 ToolCallStart{kMax, "max", "g"}, ToolCallArgs{kMax, "{}"}, StreamDone{}));
  // The message has an added event of its own, so the filter looks at the item's type as well as
  // the event's.
  const std::vector<Event> added = [&] {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.type == kItemAdded && e.data.at("item").at("type") == "function_call") out.push_back(e);
    }
    return out;
  }();
  ASSERT_EQ(added.size(), 2u);
  // 2^40 is 1099511627776; the message before it moves the place up by one, while the id below
  // keeps the index itself.
  EXPECT_EQ(added[0].data.at("output_index").to_number<uint64_t>(), (uint64_t{1} << 40) + 1);
  EXPECT_EQ(added[0].data.at("item").at("id"), "fc_resp_0123_1099511627776");
  // index + 1 would wrap to 0: the place stays at the largest index.
  EXPECT_EQ(added[1].data.at("output_index").to_number<uint64_t>(), kMax);
  EXPECT_EQ(added[1].data.at("item").at("id"), "fc_resp_0123_18446744073709551615");
  const json::array& output = events.back().data.at("response").at("output").as_array();
  // The message and the two calls, with no filler entries for the unused indexes between them.
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[2].at("call_id"), "max");
  EXPECT_EQ(output[2].at("arguments"), "{}");
}

TEST_F(ResponsesStreamTest, AFailureClosesNothingAndEndsTheAnswer) {
  // The route's stream would go on; the answer ends at "response.failed" and
  // drops it (play_items checks it is gone).
  auto events = play_items(items(TextDelta{"par"}, ProviderError(ProviderError::Kind::Transport, "stream stalled"),
                                 TextDelta{"tial"}, StreamDone{}),
                           /*hang=*/true);
  // Neither a text done nor an item done event follows the error, and the "tial" delta and the
  // Done behind it never reach the client.
  EXPECT_EQ(types_of(events), (Types{kCreated, kInProgress, kItemAdded, kPartAdded, kTextDelta, kFailed}));
  const json::value& failed = events[5].data.at("response");
  // The whole response object, as "response.created" showed it, now failed.
  EXPECT_EQ(keys_of_object(failed),
            (Types{"id", "object", "created_at", "status", "error", "incomplete_details", "instructions", "model",
                   "output", "parallel_tool_calls", "temperature", "tool_choice", "tools", "top_p", "metadata",
                   "zelphgw"}));
  EXPECT_EQ(failed.at("id"), json::value(kId));
  EXPECT_EQ(failed.at("created_at"), events[0].data.at("response").at("created_at"));
  EXPECT_EQ(failed.at("model"), "m-1");
  // Empty although "par" was already sent as a delta: the message was never finished, so the
  // failed response does not list it.
  EXPECT_EQ(write_json(failed.at("output")), "[]");
  EXPECT_EQ(write_json(failed.at("zelphgw")), R"({"model":"served-by"})");
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("error").at("code"), "upstream_error");
  EXPECT_EQ(failed.at("error").at("message"),
            json::value(ProviderError(ProviderError::Kind::Transport, "stream stalled").display()));

  // A stream that ends without Done was cut: no done events, and
  // "response.failed" instead of silence.
  auto cut = play_items(items(TextDelta{"x"}, ToolCallStart{0, "c", "f"}));
  // The message's done events come from the call's start, not from the cut. The call was still
  // open at the end and gets none.
  EXPECT_EQ(types_of(cut), (Types{kCreated, kInProgress, kItemAdded, kPartAdded, kTextDelta, kTextDone, kItemDone,
                                  kItemAdded, kFailed}));
  EXPECT_EQ(cut.back().data.at("response").at("error").at("message"),
            "upstream stream ended before the answer was complete");
  EXPECT_EQ(cut.back().data.at("response").at("model"), "m-1");
  // Even a stream with no events at all is announced before it fails.
  EXPECT_EQ(types_of(play_items({})), (Types{kCreated, kInProgress, kFailed}));
}

TEST_F(ResponsesStreamTest, EmptyTextOpensTheMessageButAddsNoItem) {
  auto events = play_items(items(TextDelta{""}, StreamDone{}));
  // An empty delta is passed on like any other, so the message goes through its full open and
  // close sequence; only the final output leaves it out.
  EXPECT_EQ(types_of(events),
            (Types{kCreated, kInProgress, kItemAdded, kPartAdded, kTextDelta, kTextDone, kItemDone, kCompleted}));
  EXPECT_EQ(events[4].data.at("delta"), "");
  EXPECT_EQ(write_json(events[7].data.at("response").at("output")), "[]");
}

TEST_F(ResponsesStreamTest, AClientGoneDropsTheRouteStream) {
  // The client leaves after the first text delta while the route's stream hangs.
  auto events = play_items(items(TextDelta{"The"}), true, 5);
  // No "response.failed" is written to a client that has left.
  EXPECT_EQ(types_of(events), (Types{kCreated, kInProgress, kItemAdded, kPartAdded, kTextDelta}));
}

}  // namespace
}  // namespace zelph
