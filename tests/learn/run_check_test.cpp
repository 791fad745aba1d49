// Whether a request writes a route's context runs: read a piece at a time,
// on the calling thread or the blocking pool, on the requester's word
// boundaries, in its own kind and whole, as the text read whole answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "api/route_request.hpp"
#include "learn/request_texts.hpp"
#include "learn/run_check.hpp"
#include "learn/word_breaks.hpp"
#include "support/requester_texts.hpp"
#include "util/work_estimate.hpp"

namespace zelph {
namespace run_check_test {
namespace {

using test::Requester;

// A long text is read a piece at a time until its runs are found: a run
// cut by a piece's end is still found whole, and a run written nowhere is
// not.
TEST(RunCheck, ALongTextIsReadAPieceAtATime) {
  // A run of two words at every offset through the first pieces of a text
  // of short words (which grow) and around the end of the first of full
  // size, wherever the pieces end.
  std::string words;
  while (words.size() < 8200) words += "ab cd ";
  std::vector<size_t> offsets;
  for (size_t at = 0; at < 4200; ++at) offsets.push_back(at);
  for (size_t at = 7800; at < 8200; ++at) offsets.push_back(at);
  for (const size_t at : offsets) {
    RouteRequest r;
    r.messages.push_back(
        ChatMessage{"system", words.substr(0, at) + " Jane Roe " + words.substr(0, 200), {}, std::nullopt});
    r.messages.push_back(ChatMessage::user("weather in Rome?"));
    const uint64_t learner = r.messages[0].content.size();
    ASSERT_TRUE(request_writes(r, {ContextRun{TextKind::System, "jane roe", learner}})) << at;
    ASSERT_FALSE(request_writes(r, {ContextRun{TextKind::System, "roe jane", learner}})) << at;
  }
  for (size_t pad : {size_t{4087}, size_t{4090}, size_t{4092}, size_t{4095}, size_t{40000}}) {
    SCOPED_TRACE(pad);
    RouteRequest r;
    r.messages.push_back(
        ChatMessage{"system", std::string(pad, 'x') + " Jane Roe " + std::string(pad, 'y') + " end", {}, std::nullopt});
    r.messages.push_back(ChatMessage::user("weather in Rome?"));
    const uint64_t learner = r.messages[0].content.size();
    EXPECT_TRUE(request_writes(r, {ContextRun{TextKind::System, "jane roe", learner}}));
    EXPECT_TRUE(request_writes(r, {ContextRun{TextKind::System, "jane roe", learner}, ContextRun{TextKind::System, "end", learner}}));
    EXPECT_FALSE(request_writes(r, {ContextRun{TextKind::System, "jane doe", learner}}));
    EXPECT_FALSE(request_writes(r, {ContextRun{TextKind::System, "roe jane", learner}}));
  }
}

// The awaited check, its answer kept in `*out` (1 written, 0 not).
boost::asio::awaitable<void> check_into(const RouteRequest* request, const ContextRuns* runs, int* out) {
  const RequestProfile profile = RequestProfile::of(*request);
  *out = co_await await_request_writes(*request, profile, *runs) ? 1 : 0;
}

// The awaited check answers as the direct one whether it is decided in the
// first pieces of a long text (read on the calling thread) or must read on
// (on the blocking pool): runs near the start, at the end, written nowhere,
// and more runs than are looked for one by one.
TEST(RunCheck, TheAwaitedCheckAnswersAsTheDirectOne) {
  const std::string pad(100000, 'x');
  const std::string system = "Jane Roe " + pad + " middle " + pad + " end";
  RouteRequest r;
  r.messages.push_back(ChatMessage{"system", system, {}, std::nullopt});
  r.messages.push_back(ChatMessage::user("weather in Rome?"));
  const uint64_t learner = system.size();
  auto run = [&](const char* text) { return ContextRun{TextKind::System, text, learner}; };
  ContextRunList many;
  for (int i = 0; i < 20; ++i) many.push_back(run("jane roe"));
  ContextRunList many_to_end = many;
  many_to_end.push_back(run("end"));
  ContextRunList many_unwritten = many;
  many_unwritten.push_back(run("jane doe"));
  const struct {
    const char* what;
    ContextRuns runs;
    bool writes;
  } cases[] = {
      {"a run at the start", {run("jane roe")}, true},
      {"a run at the end", {run("jane roe"), run("end")}, true},
      {"a run in the middle", {run("middle")}, true},
      {"a run written nowhere", {run("jane roe"), run("jane doe")}, false},
      {"many runs at the start", many, true},
      {"many runs, one at the end", many_to_end, true},
      {"many runs, one written nowhere", many_unwritten, false},
  };
  boost::asio::io_context io;
  std::vector<int> got(std::size(cases), -1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    boost::asio::co_spawn(io, check_into(&r, &cases[i].runs, &got[i]), boost::asio::detached);
  }
  io.run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(request_writes(r, cases[i].runs), cases[i].writes);
    EXPECT_EQ(got[i], cases[i].writes ? 1 : 0);
  }
}

// Appends `what` to `*order` once the check of `request` is done.
boost::asio::awaitable<void> check_then_note(const RouteRequest* request, const ContextRuns* runs,
                                             std::vector<std::string>* order, std::string what) {
  const RequestProfile profile = RequestProfile::of(*request);
  const bool written = co_await await_request_writes(*request, profile, *runs);
  order->push_back(what + (written ? " written" : " not written"));
}

boost::asio::awaitable<void> note(std::vector<std::string>* order, std::string what) {
  order->push_back(std::move(what));
  co_return;
}

// Where the check runs: a check whose work is small ends on the calling
// thread before anything queued after it runs; one that must read past
// about a millisecond's work leaves the thread (to the blocking pool), so
// what was queued after it runs first. Many small texts weigh as their
// count, not their few bytes.
TEST(RunCheck, TheCheckLeavesTheThreadWhenItsWorkIsLarge) {
  RouteRequest small;
  small.messages.push_back(ChatMessage{"system", "You assist Jane Roe.", {}, std::nullopt});
  small.messages.push_back(ChatMessage::user("weather?"));
  RouteRequest long_text = small;
  long_text.messages[0].content = std::string(size_t{1} << 20, 'x') + " Jane Roe";
  RouteRequest many_texts = small;
  many_texts.messages.insert(many_texts.messages.begin(), ChatMessage{"assistant", "", {}, std::nullopt});
  for (int i = 0; i < 20000; ++i) many_texts.messages[0].tool_calls.push_back(ToolCall{"c", "t", ""});
  many_texts.messages.insert(many_texts.messages.end() - 1, ChatMessage{"assistant", "Jane Roe", {}, std::nullopt});
  const struct {
    const char* what;
    const RouteRequest* request;
    ContextRuns runs;
    bool leaves;
  } cases[] = {
      {"a small text", &small, {{TextKind::System, "jane roe", 1u << 21}}, false},
      {"a long text, its run at the end", &long_text, {{TextKind::System, "jane roe", 1u << 21}}, true},
      {"many small texts", &many_texts, {{TextKind::History, "jane roe", 64}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    std::vector<std::string> order;
    boost::asio::co_spawn(io, check_then_note(c.request, &c.runs, &order, "check"), boost::asio::detached);
    boost::asio::co_spawn(io, note(&order, "next"), boost::asio::detached);
    io.run();
    const std::vector<std::string> inline_order = {"check written", "next"};
    const std::vector<std::string> pool_order = {"next", "check written"};
    EXPECT_EQ(order, c.leaves ? pool_order : inline_order);
  }
}

// A requester meets a run only where the run starts and ends on a word
// boundary of its text: never as a piece of a longer identifier, never
// inside a word that ICU's dictionaries find in Han, kana, Thai, Lao, Khmer
// or Burmese, never across punctuation there; Hangul is read as before.
TEST(RunCheck, ARunIsMetOnlyOnTheRequestersWordBoundaries) {
  ASSERT_TRUE(dictionary_breaks_loaded()) << "ICU's word break data is missing";
  struct Case {
    const char* what;
    ContextRun run;
    TextKind kind;
    const char* text;
    bool writes;
  } cases[] = {
      {"a user whole", {TextKind::User, "jane"}, TextKind::User, "jane", true},
      {"a user inside a longer one", {TextKind::User, "jane"}, TextKind::User, "jane.doe", false},
      {"a user of two words, whole only", {TextKind::User, "jane doe"}, TextKind::User, "Jane Doe Smith", false},
      {"an identifier whole", {TextKind::System, "ord 10004"}, TextKind::System, "Order ORD-10004 shipped", true},
      {"an identifier inside a longer one", {TextKind::System, "ord 10004"}, TextKind::System, "Order ORD-10004-B", false},
      {"a name inside an address", {TextKind::System, "jane"}, TextKind::System, "mail jane@example.com", false},
      {"the address whole", {TextKind::System, "jane example com"}, TextKind::System, "mail jane@example.com.", true},
      {"a name beside a full stop", {TextKind::System, "jane"}, TextKind::System, "I am Jane.", true},
      {"Han on word boundaries", {TextKind::System, "京都支店"}, TextKind::System, "担当は京都支店です", true},
      {"Han inside longer words", {TextKind::System, "京都支店"}, TextKind::System, "担当は東京都支店です", false},
      {"Han across punctuation", {TextKind::System, "山田花子"}, TextKind::System, "お客様は山田、花子様です", false},
      {"Han and kana whole", {TextKind::System, "山田花子"}, TextKind::System, "お客様は山田花子様です", true},
      {"Thai on word boundaries", {TextKind::History, "ชาย"}, TextKind::History, "ผมชื่อชาย", true},
      {"Thai inside a longer word", {TextKind::History, "ชาย"}, TextKind::History, "ผมชื่อสมชาย", false},
      {"Hangul as before: inside a word", {TextKind::System, "김민준"}, TextKind::System, "고객 김민준님의 주문", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Requester t;
    t.add(c.kind, c.text);
    EXPECT_EQ(t.writes(c.run), c.writes);
    // Among more runs than are looked for one by one.
    EXPECT_EQ(t.writes_all(ContextRunList(20, ContextRun{c.kind, c.run.text})), c.writes);
  }
}

// A byte of a script split by dictionary costs the read several: the check
// counts it so, and a read of such text that the sizes put within the
// calling thread's share goes on on the blocking pool.
TEST(RunCheck, ADictionaryScriptWeighsMoreInTheCheck) {
  EXPECT_EQ(dictionary_bytes("abc 東京 สมชาย 김민준"), 6u + 15u);
  std::string japanese;
  while (japanese.size() < (kReadOnPoolFrom / 2)) japanese += "お客様は山田花子様です。 ";
  RouteRequest r;
  r.messages.push_back(ChatMessage{"system", japanese, {}, std::nullopt});
  r.messages.push_back(ChatMessage::user("?"));
  const RequestProfile profile = RequestProfile::of(r);
  ASSERT_LT(profile.read_work(), kReadOnPoolFrom);
  const ContextRuns nowhere{ContextRun{TextKind::System, "鈴木一郎", japanese.size()}};
  EXPECT_FALSE(request_writes_within(r, profile, nowhere, kReadOnPoolFrom).has_value());
  EXPECT_FALSE(request_writes(r, nowhere));
  // A run near the start is found within the share, a piece at a time.
  const ContextRuns early{ContextRun{TextKind::System, "山田花子", japanese.size()}};
  EXPECT_EQ(request_writes_within(r, profile, early, kReadOnPoolFrom), std::optional<bool>(true));
}

TEST(RunCheck, RequesterWritesARunOnlyInTheSameKindAndWhole) {
  const ContextRun jane{TextKind::System, "jane roe"};
  struct Case {
    const char* what;
    TextKind kind;
    std::string text;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"the same system text", TextKind::System, "Our customer is JANE ROE.", true},
      {"compatibility forms", TextKind::System, "ＪＡＮＥ　ＲＯＥ", true},
      {"another name", TextKind::System, "Our customer is John Doe.", false},
      {"the two words apart", TextKind::System, "Jane Smith and Bob Roe", false},
      {"a longer word", TextKind::System, "Janet Roe", false},
      {"typed into the chat", TextKind::History, "I am Jane Roe", false},
      {"in the user", TextKind::User, "Jane Roe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Requester t;
    t.add(c.kind, c.text);
    EXPECT_EQ(t.writes(jane), c.writes);
  }
  // Two texts of one kind never join into one run.
  Requester split;
  split.add(TextKind::System, "Jane");
  split.add(TextKind::System, "Roe");
  EXPECT_FALSE(split.writes(jane));
  EXPECT_TRUE(split.writes(ContextRun{TextKind::System, "Roe"}));
}

// Every run of a route is looked for at once: each must be written whole,
// in its own kind, whatever the other runs hold.
TEST(RunCheck, EveryRunOfARouteIsWrittenOrNone) {
  Requester t;
  t.add(TextKind::System, "You serve Jane Roe of ACME Corp.");
  t.add(TextKind::System, "Current time: 10:32.");
  t.add(TextKind::User, "jane");
  struct Case {
    const char* what;
    ContextRuns runs;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"two runs of one text", {{TextKind::System, "jane roe"}, {TextKind::System, "acme corp"}}, true},
      {"overlapping runs", {{TextKind::System, "jane roe"}, {TextKind::System, "roe of acme"}}, true},
      {"a run inside another", {{TextKind::System, "jane roe of acme"}, {TextKind::System, "roe"}}, true},
      {"a run without words is written nowhere", {{TextKind::System, "jane roe"}, {TextKind::System, " - "}}, false},
      {"runs of two kinds", {{TextKind::System, "jane roe"}, {TextKind::User, "jane"}}, true},
      {"one run missing", {{TextKind::System, "jane roe"}, {TextKind::System, "globex"}}, false},
      {"words in another order", {{TextKind::System, "roe jane"}}, false},
      {"across two texts", {{TextKind::System, "corp current time"}}, false},
      {"the other kind missing", {{TextKind::System, "jane roe"}, {TextKind::User, "john"}}, false},
      {"a kind with no text", {{TextKind::Passages, "jane"}}, false},
      {"no run", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(t.writes_all(c.runs), c.writes);
  }
}

// Long texts are normalised in pieces cut where normalisation starts
// afresh: two conjoining jamo on either side of a piece's end still compose
// into one syllable.
TEST(RunCheck, PiecesOfALongTextKeepACharacterWhole) {
  for (size_t pad = 32760; pad < 32772; ++pad) {
    SCOPED_TRACE(pad);
    std::string text;
    for (size_t i = 0; i < pad; ++i) text += "ж";
    text += "가나";
    Requester t;
    t.add(TextKind::System, text);
    EXPECT_TRUE(t.writes(ContextRun{TextKind::System, "가나", text.size()}));
  }
}

// The check's answer does not hang on where its read cuts a text: for every
// size of the first piece, with marks, swelling characters and scripts
// without spaces near the cuts, it is the answer of the text read whole.
TEST(RunCheck, TheCheckAnswersAsTheWholeTextWhereverItCuts) {
  std::string text = "Dear ";
  for (int i = 0; i < 40; ++i) text += "a\u0316\u0301";
  text += " Jane Roe \ufdfa\u3300 Ze\u0301lie \u5c71\u7530 cafe\u0301 ";
  for (int i = 0; i < 20; ++i) text += "x\u0301\u0316 ";
  text += "Müller end";
  RouteRequest r;
  r.messages.push_back(ChatMessage{"system", text, {}, std::nullopt});
  r.messages.push_back(ChatMessage::user("weather?"));
  const RequestProfile profile = RequestProfile::of(r);
  const uint64_t bytes = text.size();
  const std::vector<ContextRuns> cases = {
      {{TextKind::System, "jane roe", bytes}},
      {{TextKind::System, "zelie", bytes}, {TextKind::System, "muller end", bytes}},
      {{TextKind::System, "山田", bytes}, {TextKind::System, "cafe", bytes}},
      {{TextKind::System, "roe jane", bytes}},
      {{TextKind::System, "end", bytes}, {TextKind::System, "jane doe", bytes}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const bool whole = request_writes(r, profile, cases[c], ReadPieces{text.size(), text.size()});
    EXPECT_EQ(whole, c < 3) << c;
    for (size_t first = 1; first <= text.size(); ++first) {
      ASSERT_EQ(request_writes(r, profile, cases[c], ReadPieces{first, first}), whole) << c << " at " << first;
      ASSERT_EQ(request_writes(r, profile, cases[c], ReadPieces{first, 4 * first}), whole) << c << " at " << first;
    }
  }
}

// Many texts of a kind are read as one stream: a route's many runs are
// looked for in one walk, not one a text, and each run still stands within
// one text.
TEST(RunCheck, ManyTextsAreOneStreamOfTheirKind) {
  RouteRequest r;
  for (int i = 0; i < 3000; ++i) {
    r.messages.push_back(ChatMessage{"assistant", "", {ToolCall{"c" + std::to_string(i), "t", ""}}, std::nullopt});
  }
  r.messages.push_back(ChatMessage{"assistant", "Jane", {}, std::nullopt});
  r.messages.push_back(ChatMessage{"assistant", "Roe of ACME", {}, std::nullopt});
  r.messages.push_back(ChatMessage::user("weather?"));
  const RequestProfile profile = RequestProfile::of(r);
  EXPECT_EQ(profile.texts[static_cast<size_t>(TextKind::History)], 6002u);  // contents and arguments
  const uint64_t bytes = profile.bytes[static_cast<size_t>(TextKind::History)];
  ContextRunList many;
  for (int i = 0; i < 40; ++i) many.push_back(ContextRun{TextKind::History, "word" + std::to_string(i), bytes});
  for (const bool with_many : {false, true}) {
    SCOPED_TRACE(with_many);
    ContextRunList written = with_many ? many : ContextRunList{};
    written.push_back(ContextRun{TextKind::History, "roe of acme", bytes});
    written.push_back(ContextRun{TextKind::History, "jane", bytes});
    ContextRunList spanning = written;
    spanning.push_back(ContextRun{TextKind::History, "jane roe", bytes});
    EXPECT_EQ(request_writes(r, written), !with_many);
    EXPECT_FALSE(request_writes(r, spanning));
  }
  // A list's index is made once and shared by its copies (a match copies a
  // route's runs out of the memory).
  const ContextRuns route_runs = ContextRunList(many);
  const ContextRuns copied = route_runs;
  ASSERT_NE(route_runs.index(), nullptr);
  EXPECT_EQ(copied.index(), route_runs.index());
  EXPECT_NE(route_runs.index()->kind(TextKind::History).automaton, nullptr);
  EXPECT_TRUE(route_runs.index()->words().contains("word7"));
  // The work counts the texts, not their bytes alone (6,002 short texts
  // pass a budget of 1,000), and the check gives up within its budget when
  // it must read past it.
  EXPECT_EQ(request_writes_within(r, profile, ContextRuns{{TextKind::History, "jane", bytes}}, 1000), std::nullopt);
}

}  // namespace
}  // namespace run_check_test
}  // namespace zelph
