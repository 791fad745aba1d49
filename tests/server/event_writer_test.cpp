// The one writer of both wire formats under the answer's deadline: a write
// stuck on a client that reads nothing is cut at the deadline, and the
// model's slot and the upstream transfer go the moment it passes; a deadline
// that passes while a write goes out whole, or between pulls, ends the
// answer with exactly one time-out error.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "execution/large_answer.hpp"
#include "execution/stream_layers.hpp"
#include "execution/stream_route.hpp"
#include "server/chat_stream.hpp"
#include "server/responses_stream.hpp"
#include "server/server_fixture.hpp"
#include "support/driven_clock.hpp"
#include "util/async.hpp"
#include "util/race.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Item = ProviderResult<StreamEvent>;
using Labels = std::vector<std::string>;
using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Plays each item when its offset from creation has come, then waits until
// dropped. Its deadline is a fixed offset from creation. Counts itself alive.
class TimedFake final : public ProviderStream {
 public:
  TimedFake(asio::any_io_executor ex, Millis deadline, std::vector<std::pair<Millis, Item>> items,
            std::shared_ptr<int> alive, std::shared_ptr<size_t> pulled = std::make_shared<size_t>(0))
      : timer_(std::move(ex)),
        start_(GatewayClock::now()),
        deadline_(start_ + deadline),
        items_(std::move(items)),
        alive_(std::move(alive)),
        pulled_(std::move(pulled)) {
    ++*alive_;
  }
  ~TimedFake() override { --*alive_; }
  SteadyTime deadline() const override { return deadline_; }
  asio::awaitable<std::optional<Item>> next() override {
    if (next_ < items_.size()) {
      timer_.expires_at(start_ + items_[next_].first);
      co_await timer_.async_wait(asio::use_awaitable);
      ++*pulled_;
      co_return items_[next_++].second;
    }
    timer_.expires_at(SteadyTime::max());
    co_await timer_.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  Timer timer_;
  SteadyTime start_;
  SteadyTime deadline_;
  std::vector<std::pair<Millis, Item>> items_;
  size_t next_ = 0;
  std::shared_ptr<int> alive_;
  std::shared_ptr<size_t> pulled_;  // items handed out
};

// A client that stops reading: the first `accept` writes go out at once, the
// next never completes until it is cancelled. A cut write then either had
// gone out whole all the same (`whole_when_cut`), after which writes go out
// at once again, or resets the exchange, after which every write fails.
class StuckSink final : public EventSink {
 public:
  StuckSink(size_t accept, bool whole_when_cut) : accept_(accept), whole_when_cut_(whole_when_cut) {}

  asio::awaitable<bool> write(std::string_view piece) override {
    if (reset) {
      ++writes_after_reset;
      co_return false;
    }
    if (pieces.size() == accept_ && !cut) {
      Timer stuck(co_await asio::this_coro::executor, SteadyTime::max());
      co_await stuck.async_wait(asio::as_tuple(asio::use_awaitable));
      cut = true;
      if (on_cut) on_cut();
      if (!whole_when_cut_) {
        reset = true;
        co_return false;
      }
    }
    pieces.emplace_back(piece);
    co_return true;
  }

  std::vector<std::string> pieces;
  bool cut = false;
  bool reset = false;
  size_t writes_after_reset = 0;
  std::function<void()> on_cut;

 private:
  size_t accept_;
  bool whole_when_cut_;
};

asio::awaitable<void> produce(HttpResponse& r, EventSink& sink, bool& done, std::string& failure) {
  try {
    co_await r.events(sink);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  done = true;
}

// Runs the answer's producer on the driven clock; false when it has not
// returned within 10 s of that clock.
bool play(test::DrivenClock& clock, asio::io_context& ioc, HttpResponse& r, EventSink& sink) {
  bool done = false;
  std::string failure;
  const bool in_time = clock.run(ioc, race_deadline(produce(r, sink, done, failure), 10s)).has_value();
  EXPECT_EQ(failure, "");
  return in_time && done;
}

// Runs the answer's producer in real time, for answers that hand work to the
// blocking pool: the driven clock would move on to the next deadline while
// the pool works, however little that work takes. False when it has not
// returned within a generous bound that only a hang reaches.
bool play_in_real_time(asio::io_context& ioc, HttpResponse& r, EventSink& sink) {
  bool done = false;
  std::string failure;
  ioc.restart();
  asio::co_spawn(ioc, produce(r, sink, done, failure), asio::detached);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(failure, "");
  return done;
}

// A short label per Chat event: role, text:…, error:… (the error event that
// ends a failed answer), done.
Labels chat_labels(const std::vector<std::string>& pieces) {
  Labels out;
  for (const std::string& p : pieces) {
    const std::string payload = test::payload_of(p);
    if (payload == "[DONE]") {
      out.push_back("done");
      continue;
    }
    const json::value v = json::parse(payload);
    if (v.as_object().contains("error")) {
      out.push_back("error:" + std::string(v.at("error").at("message").as_string()));
      continue;
    }
    const json::value& choice = v.at("choices").at(0);
    if (v.as_object().contains("zelphgw")) {
      out.push_back("role");
    } else {
      out.push_back("text:" + std::string(choice.at("delta").at("content").as_string()));
    }
  }
  return out;
}

// "type#sequence" per Responses event.
Labels responses_labels(const std::vector<std::string>& pieces) {
  Labels out;
  for (const std::string& p : pieces) {
    const size_t data = p.find("\ndata: ");
    const json::value v = json::parse(p.substr(data + 7));
    std::string label = std::string(v.at("type").as_string()) + "#" + std::to_string(v.at("sequence_number").to_number<uint64_t>());
    if (label.starts_with("response.failed")) {
      label += ":" + std::string(v.at("response").at("error").at("message").as_string());
    }
    out.push_back(label);
  }
  return out;
}

// The two wire formats over one relay.
struct Format {
  const char* name;
  size_t prologue;  // events sent before the first item
  std::function<HttpResponse(std::unique_ptr<ProviderStream>)> answer;
  std::function<Labels(const std::vector<std::string>&)> labels;
};

const std::vector<Format>& formats() {
  static const std::vector<Format> all = {
      {"chat", 1,
       [](std::unique_ptr<ProviderStream> events) {
         json::object ext;
         ext["model"] = "served-by";
         return chat_event_stream(ChunkContext{"chatcmpl-0123", "m-1", 1700000000}, std::move(ext),
                                  std::move(events));
       },
       chat_labels},
      {"responses", 2,
       [](std::unique_ptr<ProviderStream> events) {
         return responses_stream_prologue("resp_0123", "m-1", ResponsesEcho{}, json::object(), std::move(events),
                                          [] { return uint64_t{1700000000}; });
       },
       responses_labels},
  };
  return all;
}

const std::string kTimeout = "retryable provider error: stream exceeded model timeout";

class EventRelayTest : public ::testing::Test {
 protected:
  // The streams' deadlines pass in no real time.
  test::DrivenClock driven;
  asio::io_context ioc;
};

TEST_F(EventRelayTest, AWriteStuckAtTheDeadlineFreesTheModelAndEndsTheRelay) {
  // The real chain: a model with one slot and a 1 s time-out, whose stream
  // sends one piece of text and then nothing, to a client that reads only
  // the prologue.
  std::string models = test::kModels;
  const std::string fast = "tier: fast, context_window: 8000";
  models.replace(models.find(fast), fast.size(), fast + ", max_concurrency: 1");
  for (const Format& format : formats()) {
    SCOPED_TRACE(format.name);
    auto provider = std::make_shared<test::ScriptedProvider>();
    auto config = parse_config(models + test::kRouting + "  cascade: {enabled: false}\n  default_timeout_secs: 1\n");
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    auto router = Router::create(std::move(config).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor());
    ASSERT_TRUE(router.ok());
    test::ScriptedStream script;
    script.items.emplace_back(0ms, StreamEvent(TextDelta{"a"}));
    script.hang = true;
    provider->push_stream("m-fast", script);
    RouteRequest request;
    request.messages.push_back(ChatMessage::user(test::kQuestion));
    request.intent = Intent::Lookup;
    auto route = test::run(ioc, route_stream(*router, std::move(request)));
    ASSERT_TRUE(route.ok()) << route.error().message();
    ASSERT_EQ((*router)->stats_snapshot()["fast-1"].in_flight, 1u);

    HttpResponse answer = format.answer(std::move(route->events));
    StuckSink sink(format.prologue, /*whole_when_cut=*/false);
    uint64_t in_flight_at_cut = 99;
    size_t streams_at_cut = 99;
    sink.on_cut = [&] {
      in_flight_at_cut = (*router)->stats_snapshot()["fast-1"].in_flight;
      streams_at_cut = provider->live_streams();
    };
    ASSERT_TRUE(play(driven, ioc, answer, sink)) << "the relay outlived the deadline";
    EXPECT_TRUE(sink.cut);
    // Slot and upstream were gone before the stuck write was even cancelled.
    EXPECT_EQ(in_flight_at_cut, 0u);
    EXPECT_EQ(streams_at_cut, 0u);
    EXPECT_EQ(sink.pieces.size(), format.prologue);
    EXPECT_EQ(sink.writes_after_reset, 0u) << "a cut stream got more";
    EXPECT_EQ((*router)->stats_snapshot()["fast-1"].in_flight, 0u);
  }
}

TEST_F(EventRelayTest, TheDeadlineEndsTheAnswerWithOneTimeOutError) {
  const Item text_a(StreamEvent(TextDelta{"a"}));
  struct Case {
    const char* name;
    std::vector<std::pair<Millis, Item>> items;  // deadline at 100 ms
    bool stuck;                                   // the first item's first write sticks, then goes out whole
    Labels chat;
    Labels responses;
  };
  const std::vector<Case> cases = {
      {"a write that went out whole at the deadline", {{0ms, text_a}}, true,
       {"role", "text:a", "error:" + kTimeout},
       {"response.created#1", "response.in_progress#2", "response.output_item.added#3",
        "response.content_part.added#4", "response.output_text.delta#5", "response.failed#6:" + kTimeout}},
      {"the stream's own time-out error", {{100ms, Item(ProviderError(ProviderError::Kind::Retryable,
                                                                      "stream exceeded model timeout"))}},
       false, {"role", "error:" + kTimeout},
       {"response.created#1", "response.in_progress#2", "response.failed#3:" + kTimeout}},
      {"an item pulled after the deadline", {{150ms, text_a}}, false,
       {"role", "text:a", "error:" + kTimeout},
       {"response.created#1", "response.in_progress#2", "response.output_item.added#3",
        "response.content_part.added#4", "response.output_text.delta#5", "response.failed#6:" + kTimeout}},
  };
  for (const Case& c : cases) {
    for (const Format& format : formats()) {
      SCOPED_TRACE(std::string(c.name) + ", " + format.name);
      auto alive = std::make_shared<int>(0);
      HttpResponse answer = format.answer(std::make_unique<TimedFake>(ioc.get_executor(), 100ms, c.items, alive));
      StuckSink sink(c.stuck ? format.prologue : SIZE_MAX, /*whole_when_cut=*/true);
      int alive_at_cut = 99;
      sink.on_cut = [&] { alive_at_cut = *alive; };
      ASSERT_TRUE(play(driven, ioc, answer, sink));
      EXPECT_EQ(*alive, 0);
      if (c.stuck) {
        EXPECT_EQ(alive_at_cut, 0);
      }
      EXPECT_EQ(format.labels(sink.pieces), format.name == std::string("chat") ? c.chat : c.responses);
    }
  }
}

// The text deltas of a Chat answer, in order (the role chunk's empty text
// left out).
Labels chat_deltas(const std::vector<std::string>& pieces) {
  Labels out;
  for (const std::string& p : pieces) {
    const std::string payload = test::payload_of(p);
    if (payload == "[DONE]") continue;
    const json::value v = json::parse(payload);
    const json::array& choices = v.at("choices").as_array();
    if (v.as_object().contains("zelphgw") || choices.empty()) continue;
    if (const json::value* content = choices.at(0).at("delta").as_object().if_contains("content")) {
      out.emplace_back(content->as_string());
    }
  }
  return out;
}

// The Responses data of each event of `type`.
std::vector<json::value> responses_of_type(const std::vector<std::string>& pieces, std::string_view type) {
  std::vector<json::value> out;
  for (const std::string& p : pieces) {
    json::value v = json::parse(p.substr(p.find("\ndata: ") + 7));
    if (v.at("type").as_string() == type) out.push_back(std::move(v));
  }
  return out;
}

// The tool-call entries of a Chat answer's chunks, in order: the first
// item of each chunk's delta.tool_calls.
std::vector<json::object> chat_tool_call_entries(const std::vector<std::string>& pieces) {
  std::vector<json::object> out;
  for (const std::string& p : pieces) {
    const std::string payload = test::payload_of(p);
    if (payload == "[DONE]") continue;
    const json::value v = json::parse(payload);
    const json::array& choices = v.at("choices").as_array();
    if (choices.empty()) continue;
    if (const json::value* calls = choices.at(0).at("delta").as_object().if_contains("tool_calls")) {
      EXPECT_EQ(calls->as_array().size(), 1u);
      out.push_back(calls->as_array().at(0).as_object());
    }
  }
  return out;
}

TEST_F(EventRelayTest, ALargeFinishedAnswerGoesOutInPiecesCutBetweenCharacters) {
  // One ASCII byte, then three-byte characters: a cut at every piece's
  // size would fall inside a character. Arguments wrap it in a JSON object,
  // which moves the cuts by a few bytes.
  std::string large = "a";
  while (large.size() < kLargeAnswerBytes + 100000) large += "\u20ac";
  large += "z";
  struct Road {
    const char* name;
    std::function<HttpResponse(const RouteResult&)> answer;
    bool responses;
    bool tool_call;  // the answer is one tool call carrying the text in its arguments
  };
  const Format& chat = formats()[0];
  const Format& responses = formats()[1];
  const auto chat_ready = [&](const RouteResult& r) { return chat.answer(canned_stream(r)); };
  const auto responses_ready = [&](const RouteResult& r) { return responses.answer(canned_stream(r)); };
  const std::vector<Road> roads = {
      {"chat, a ready answer", chat_ready, false, false},
      {"chat, a clarifying answer",
       [](const RouteResult& r) {
         return chat_result_events(ChunkContext{"chatcmpl-0123", "m-1", 1700000000}, r, json::object());
       },
       false, false},
      {"responses, a ready answer", responses_ready, true, false},
      {"chat, a ready tool call", chat_ready, false, true},
      {"responses, a ready tool call", responses_ready, true, true},
  };
  for (const Road& road : roads) {
    for (const std::string& body : {large, std::string("short \u20ac answer")}) {
      const std::string text = road.tool_call ? "{\"q\":\"" + body + "\"}" : body;
      SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(text.size()) + " bytes");
      RouteResult result;
      if (road.tool_call) {
        result.tool_calls.push_back(ToolCall{"call_1", "lookup", text});
      } else {
        result.answer = text;
      }
      result.usage = Usage{5, 7, 0.0};
      HttpResponse answer = road.answer(result);
      StuckSink sink(SIZE_MAX, /*whole_when_cut=*/true);
      ASSERT_TRUE(play_in_real_time(ioc, answer, sink));

      Labels deltas;
      if (road.responses && road.tool_call) {
        for (const json::value& e : responses_of_type(sink.pieces, "response.function_call_arguments.delta")) {
          EXPECT_EQ(e.at("item_id").as_string(), "fc_resp_0123_0");
          deltas.emplace_back(e.at("delta").as_string());
        }
        // The item names the call once, as it opens; the closing events
        // repeat the whole arguments.
        const std::vector<json::value> added = responses_of_type(sink.pieces, "response.output_item.added");
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].at("item").at("call_id").as_string(), "call_1");
        EXPECT_EQ(added[0].at("item").at("name").as_string(), "lookup");
        const std::vector<json::value> done = responses_of_type(sink.pieces, "response.function_call_arguments.done");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_TRUE(done[0].at("arguments").as_string() == text);
        const std::vector<json::value> item_done = responses_of_type(sink.pieces, "response.output_item.done");
        ASSERT_EQ(item_done.size(), 1u);
        EXPECT_TRUE(item_done[0].at("item").at("arguments").as_string() == text);
        const std::vector<json::value> completed = responses_of_type(sink.pieces, "response.completed");
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_TRUE(completed[0].at("response").at("output").at(0).at("arguments").as_string() == text);
      } else if (road.responses) {
        for (const json::value& e : responses_of_type(sink.pieces, "response.output_text.delta")) {
          deltas.emplace_back(e.at("delta").as_string());
        }
        // The closing events repeat the whole text.
        const std::vector<json::value> done = responses_of_type(sink.pieces, "response.output_text.done");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_TRUE(done[0].at("text").as_string() == text);
        const std::vector<json::value> completed = responses_of_type(sink.pieces, "response.completed");
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_TRUE(completed[0].at("response").at("output").at(0).at("content").at(0).at("text").as_string() == text);
      } else if (road.tool_call) {
        // Clients join the arguments by the call's index; only the first
        // chunk of the call carries its id, type and name.
        const std::vector<json::object> entries = chat_tool_call_entries(sink.pieces);
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0].at("id").as_string(), "call_1");
        EXPECT_EQ(entries[0].at("type").as_string(), "function");
        EXPECT_EQ(entries[0].at("function").at("name").as_string(), "lookup");
        EXPECT_EQ(entries[0].at("function").at("arguments").as_string(), "");
        for (size_t i = 1; i < entries.size(); ++i) {
          EXPECT_EQ(entries[i].at("index").to_number<uint64_t>(), 0u);
          EXPECT_FALSE(entries[i].contains("id") || entries[i].contains("type"));
          EXPECT_FALSE(entries[i].at("function").as_object().contains("name"));
          deltas.emplace_back(entries[i].at("function").at("arguments").as_string());
        }
        EXPECT_EQ(test::payload_of(sink.pieces.back()), "[DONE]");
      } else {
        deltas = chat_deltas(sink.pieces);
        EXPECT_EQ(test::payload_of(sink.pieces.back()), "[DONE]");
      }

      std::string joined;
      for (const std::string& d : deltas) {
        EXPECT_LE(d.size(), kStreamTextPieceBytes);
        EXPECT_TRUE(is_valid_utf8(d));
        joined += d;
      }
      EXPECT_TRUE(joined == text);  // not EXPECT_EQ: a megabyte in the failure message
      if (text.size() >= kLargeAnswerBytes) {
        EXPECT_GT(deltas.size(), text.size() / kStreamTextPieceBytes);
      } else {
        EXPECT_EQ(deltas.size(), 1u);
      }
    }
  }
}

TEST_F(EventRelayTest, ADeadlineWhileThePoolBuildsClosingEventsDropsTheStreamAndTheAnswerStillEnds) {
  // A large text, then an item whose events repeat it (so they are built on
  // the pool), while the pool is busy with other work: the deadline passes
  // before the build has even begun.
  const Item large(StreamEvent(TextDelta{std::string(kLargeAnswerBytes + 10, 'x')}));
  struct Case {
    const char* name;
    Item closing;
    Labels tail;  // the events after the text deltas, without sequence numbers
  };
  const std::vector<Case> cases = {
      {"a tool call opens: the answer goes on, so it times out",
       Item(StreamEvent(ToolCallStart{0, "call_1", "lookup"})),
       {"response.output_text.done", "response.output_item.done", "response.output_item.added",
        "response.failed:" + kTimeout}},
      {"the stream's Done: the answer is whole and ends completed", Item(StreamEvent(StreamDone{5, 7, StopReason::EndTurn})),
       {"response.output_text.done", "response.output_item.done", "response.completed"}},
  };
  // Real time for the ioc, driven time for the deadline.
  const auto run_until = [&](const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready() && std::chrono::steady_clock::now() < until) ioc.run_one_for(std::chrono::milliseconds(1));
    return ready();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // More jobs than the pool has threads, each held until released.
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    for (int i = 0; i < 64; ++i) asio::post(blocking_pool(), [released] { released.wait(); });
    bool done = false;
    std::string failure;
    struct Release {
      std::promise<void>& gate;
      bool open = false;
      void operator()() {
        if (!std::exchange(open, true)) gate.set_value();
      }
      ~Release() { (*this)(); }
    } release{gate};

    auto alive = std::make_shared<int>(0);
    auto pulled = std::make_shared<size_t>(0);
    const std::vector<std::pair<Millis, Item>> items = {
        {0ms, large}, {0ms, c.closing}, {0ms, Item(StreamEvent(StreamDone{5, 7, StopReason::ToolUse}))}};
    // The deadline is far off in real time: the process's time also moves
    // on by itself, and a slow build (a sanitizer's) must not reach it
    // before the test moves the time past it.
    HttpResponse answer =
        formats()[1].answer(std::make_unique<TimedFake>(ioc.get_executor(), 60s, items, alive, pulled));
    StuckSink sink(SIZE_MAX, /*whole_when_cut=*/true);
    ioc.restart();
    asio::co_spawn(ioc, produce(answer, sink, done, failure), asio::detached);
    // Pulling the closing item, the relay went on to hand its events to the
    // pool before it gave the io_context back.
    ASSERT_TRUE(run_until([&] { return *pulled == 2; }));
    const size_t written = sink.pieces.size();

    driven.advance(61s);
    EXPECT_TRUE(run_until([&] { return *alive == 0; })) << "the stream outlived its deadline";
    EXPECT_EQ(sink.pieces.size(), written) << "the batch went out before it was built";
    EXPECT_FALSE(done);

    release();
    ASSERT_TRUE(run_until([&] { return done; })) << "the answer did not end once the pool was free";
    EXPECT_EQ(failure, "");
    Labels labels = responses_labels(sink.pieces);
    // No event is skipped or numbered twice, and nothing is sent after the end.
    for (size_t i = 0; i < labels.size(); ++i) {
      const size_t hash = labels[i].find('#');
      EXPECT_EQ(std::stoul(labels[i].substr(hash + 1)), i + 1) << labels[i];
      const size_t colon = labels[i].find(':', hash);
      labels[i].erase(hash, colon == std::string::npos ? std::string::npos : colon - hash);
    }
    ASSERT_GE(labels.size(), c.tail.size());
    EXPECT_EQ(Labels(labels.end() - static_cast<std::ptrdiff_t>(c.tail.size()), labels.end()), c.tail);
    EXPECT_EQ(labels[labels.size() - c.tail.size() - 1], "response.output_text.delta");
  }
}

}  // namespace
}  // namespace zelph
