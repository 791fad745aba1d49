// Runs of words a template or constant copies from a request's texts
// outside its question: which runs a learner's texts make context runs, and
// whether a requester writes them, across case, normalisation and scripts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <random>
#include <string>
#include <vector>

#include "api/route_request.hpp"
#include "learn/context_runs.hpp"
#include "learn/letter_fold.hpp"
#include "learn/route_memory.hpp"
#include "learn/run_check.hpp"
#include "learn/text_fold.hpp"
#include "learn/word_breaks.hpp"
#include "util/json_record.hpp"

namespace zelph {

void PrintTo(const ContextRun& run, std::ostream* os) {
  *os << text_kind_name(run.kind) << ":\"" << run.text << "\" (" << run.bytes << " bytes)";
}

namespace context_runs_test {
namespace {

// A requester's texts by kind, as a request carries them, checked by the
// checker the learned road runs.
class Requester {
 public:
  void add(TextKind kind, std::string_view text) {
    const std::string t(text);
    switch (kind) {
      case TextKind::Question: question_ = t; break;
      case TextKind::System: messages_.push_back(ChatMessage{"system", t, {}, std::nullopt}); break;
      case TextKind::User: r_.user = t; break;
      case TextKind::History: messages_.push_back(ChatMessage{"assistant", t, {}, std::nullopt}); break;
      case TextKind::Passages: r_.context.push_back(Chunk{t, std::nullopt, std::nullopt}); break;
      case TextKind::Tools: r_.tools.push_back(ToolSpec{"t", t, boost::json::value()}); break;
    }
  }
  void set_question(std::string_view q) { question_ = std::string(q); }
  RouteRequest request() const {
    RouteRequest r = r_;
    r.messages = messages_;
    r.messages.push_back(ChatMessage::user(question_));
    return r;
  }
  bool writes(const ContextRun& run) const { return writes_all({run}); }
  bool writes_all(const ContextRuns& runs) const { return request_writes(request(), runs); }

 private:
  RouteRequest r_;
  std::vector<ChatMessage> messages_;
  std::string question_ = "?";
};

RequestTexts system_and_question(std::string_view system, std::string_view question) {
  RequestTexts t;
  t.add(TextKind::System, system);
  t.set_question(question);
  return t;
}

TEST(ContextRuns, LearnerTextsMakeRunsOfTheirKind) {
  struct Case {
    const char* what;
    std::string system;
    std::string question;
    std::vector<std::string> pieces;
    ContextRuns want;
  };
  const std::vector<Case> cases = {
      {"a name of the system text, as one run", "You assist our customer Jane Roe. Current time: 10:32.",
       "weather in Rome?", {"Jane Roe, it is ", " degrees in ", "."},
       {{TextKind::Question, "in"}, {TextKind::System, "jane roe"}}},
      {"lower case and decomposed accents", "Kundin: Ze\u0301lie Muller", "wetter?", {"ZÉLIE MÜLLER"},
       {{TextKind::System, "zelie muller"}}},
      {"a script without spaces meets a longer name through two characters", "山田太郎様の担当です。",
       "ローマの天気は？", {"山田様、", "は", "度です。"},
       {{TextKind::System, "山田"}, {TextKind::System, "です"}}},
      {"words the question writes are the question's", "Acme weather desk", "Acme weather in Rome?",
       {"Acme weather: "}, {{TextKind::Question, "acme weather"}}},
      {"two words written apart are two runs", "Jane is here. Roe was there.", "hi", {"Jane Roe"},
       {{TextKind::System, "jane"}, {TextKind::System, "roe"}}},
      {"curly apostrophes separate words", "Customer O\u2019Brien", "hi", {"o'brien"},
       {{TextKind::System, "o brien"}}},
      {"nothing written, no run", "You are a weather assistant.", "weather in Rome?", {"It is cold."}, {}},
      {"a single character of a script without spaces is no run", "度", "?", {"度"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_context_runs(c.pieces, system_and_question(c.system, c.question)), c.want);
  }
}

// A long text is read a piece at a time until its runs are found: a run
// cut by a piece's end is still found whole, and a run written nowhere is
// not.
TEST(ContextRuns, ALongTextIsReadAPieceAtATime) {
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
TEST(ContextRuns, TheAwaitedCheckAnswersAsTheDirectOne) {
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
TEST(ContextRuns, TheCheckLeavesTheThreadWhenItsWorkIsLarge) {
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

// One comparison for every script: what folds to one form, and what stays
// apart.
TEST(ContextRuns, EveryScriptFoldsToOneForm) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Turkish dotless and dotted i", "IŞIK YILMAZ", "Işık Yılmaz", true},
      {"Turkish capital dotted I", "İSTANBUL", "istanbul", true},
      {"Greek capitals without their accent", "ΟΔΥΣΣΕΑΣ", "Οδυσσέας", true},
      {"Cyrillic stress marks", "Ива\u0301н", "Иван", true},
      {"Hebrew points", "\u05D3\u05BC\u05B8\u05D5\u05B4\u05D3", "דוד", true},
      {"Hebrew final letters", "אברהם", "אברהמ", true},
      {"Arabic harakat and tatweel", "مُحَمَّد", "محـــمد", true},
      {"Persian yeh and kaf", "علی کریم", "علي كريم", true},
      {"Hangul composed from jamo", "\u1100\u1161", "가", true},
      {"Devanagari vowel signs are letters", "कि", "क", false},
      {"Thai vowel signs are letters", "กิ", "ก", false},
      {"another name", "Işık", "Ilık", false},
      // Letters without a canonical decomposition, as ICU's Latin-ASCII
      // writes them, and the Arabic letters written one for another.
      {"Danish o with a stroke", "Søren", "Soren", true},
      {"Polish l with a stroke", "Łukasz", "Lukasz", true},
      {"d with a stroke and eth", "Đorđe Ðuro", "Dorde Duro", true},
      {"ligatures and thorn", "Æsa Œdipe Þór", "AEsa OEdipe Thor", true},
      {"sharp s", "Straße", "Strasse", true},
      {"Arabic teh marbuta and heh", "فاطمة", "فاطمه", true},
      {"Arabic alef maksura and yeh", "مصطفى", "مصطفي", true},
      {"no confusable skeletons", "ORD-10004", "ORD-1OOO4", false},
      {"another name of few letters apart", "Søren", "Soran", false},
  };
  ASSERT_TRUE(latin_folds_loaded()) << "ICU's Latin-ASCII transliterator is missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalised_words(c.a) == normalised_words(c.b), c.same)
        << normalised_words(c.a).size() << " / " << normalised_words(c.b).size();
  }
  // A word ends where its script changes; Hangul is written without spaces
  // between a name and its particles.
  EXPECT_EQ(normalised_words("Jane님"), (std::vector<std::string>{"jane", "님"}));
  EXPECT_EQ(normalised_words("김민준님의 abc123"), (std::vector<std::string>{"김", "민", "준", "님", "의", "abc123"}));
  EXPECT_EQ(normalised_words("Иванjohn"), (std::vector<std::string>{"иван", "john"}));
  EXPECT_EQ(written_run_text(folded_pattern("JANE   ROE")), "jane roe");
  EXPECT_EQ(written_run_text(folded_pattern("김민준 님")), "김민준님");
  EXPECT_EQ(written_run_text(folded_pattern(" !!! ")), "");
}

// A word of a template counts as copied from a learner's word it begins or
// ends, or that begins or ends it, when the shorter has three letters or
// more and half the longer's; the run keeps the learner's word, which the
// learner's own next request writes.
TEST(ContextRuns, AWordCopiedWithAnAffixIsARunInTheLearnersForm) {
  struct Case {
    const char* what;
    TextKind kind;
    const char* learner;
    std::vector<std::string> pieces;
    ContextRuns want;
  } cases[] = {
      {"a Korean name with its honorific and particle", TextKind::System, "고객 김민준님의 주문을 도와주세요.",
       {"김민준"}, {{TextKind::System, "김민준"}}},
      {"a Hangul suffix on a Latin name", TextKind::History, "Hi, I am Jane.", {"Jane님, it is "},
       {{TextKind::History, "jane"}}},
      {"an Arabic prefix in the template", TextKind::History, "أنا محمد", {"شكرا لمحمد"},
       {{TextKind::History, "محمد"}}},
      {"a Hebrew prefix in the template", TextKind::History, "אני דוד", {"תודה לדוד"}, {{TextKind::History, "דוד"}}},
      {"a Russian ending in the template", TextKind::System, "Клиент: Иван Петров.", {"Ивану Петрову, добрый день"},
       {{TextKind::System, "иван петров"}}},
      {"an ending in the learner's text", TextKind::System, "Письмо Ивану Петрову.", {"Иван Петров"},
       {{TextKind::System, "ивану петрову"}}},
      {"Turkish capitals", TextKind::History, "Ben Işık Yılmaz.", {"SAYIN IŞIK YILMAZ, "},
       {{TextKind::History, "isik yilmaz"}}},
      {"Greek capitals", TextKind::History, "Είμαι ο Οδυσσέας.", {"ΟΔΥΣΣΕΑΣ, "}, {{TextKind::History, "οδυσσεασ"}}},
      {"a short word inside a longer one", TextKind::System, "Heather wrote a welcome note.", {"the com"}, {}},
      {"under half the longer word", TextKind::System, "Annabelle", {"Anna"}, {}},
      {"two letters", TextKind::System, "Alrahman", {"Al"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestTexts t;
    t.add(c.kind, c.learner);
    t.set_question("?");
    ContextRuns found = find_context_runs(c.pieces, t);
    EXPECT_EQ(found, c.want);
    for (const ContextRun& r : found) EXPECT_EQ(r.bytes, std::string_view(c.learner).size());
  }
  // The requester writes the shorter form as a word: a longer word of its
  // own is not the run.
  const ContextRun mohammed{TextKind::History, "محمد"};
  for (const auto& [text, writes] : std::vector<std::pair<std::string, bool>>{
           {"أنا محمد", true}, {"شكرا لمحمد", false}, {"أنا مُحَمَّد", true}}) {
    Requester t;
    t.add(TextKind::History, text);
    EXPECT_EQ(t.writes(mohammed), writes) << text;
  }
  // The check that a constant's words are its runs' words.
  const WordSet words{"иван", "the", "com"};
  EXPECT_TRUE(word_in_runs("ивану", words));
  EXPECT_TRUE(word_in_runs("иван", words));
  EXPECT_FALSE(word_in_runs("heather", words));
  EXPECT_FALSE(word_in_runs("welcome", words));
  // A run keeps the learner's longer word, so that word's beginnings count
  // too; a word that only shares a beginning with it was written by
  // neither side.
  const ContextRuns smithers{{TextKind::System, "smithers"}};
  const WordSet& kept = words_of_runs(smithers);
  EXPECT_TRUE(word_in_runs("smithers", kept));
  EXPECT_TRUE(word_in_runs("smith", kept));
  EXPECT_FALSE(word_in_runs("smithey", kept));
  // Narrowing compares the same way.
  EXPECT_EQ(narrow_context_runs({{TextKind::System, "ивану"}}, {{TextKind::History, "иван"}}),
            (ContextRuns{{TextKind::System, "иван"}}));
}

// A run of any kind but the question is met only where the requester's
// text of that kind is of the learner's order of size: a list of guesses is
// not read.
// Which runs a learner's texts make, as its own next request reads them: a
// run inside an identifier or a longer word of a script without spaces
// grows to the whole of it; a word the comparison cannot tell from the
// learner's (a Latin letter that has no ASCII form) counts as copied; the
// question copies exactly; a word a text writes as it is is copied from
// there only.
TEST(ContextRuns, TheLearnersRunsAreOnesItsTextsWrite) {
  struct Case {
    const char* what;
    TextKind kind;
    const char* learner;
    const char* question;
    std::vector<std::string> pieces;
    ContextRuns want;
  } cases[] = {
      {"a name inside the learner's user", TextKind::User, "jane.doe", "?", {"Hi jane"}, {{TextKind::User, "jane doe"}}},
      {"the whole user", TextKind::User, "jane", "?", {"Hi jane"}, {{TextKind::User, "jane"}}},
      {"a name inside an address", TextKind::System, "Mail jane@example.com today", "?", {"Dear Jane,"},
       {{TextKind::System, "jane example com"}}},
      {"characters inside a longer word", TextKind::System, "担当は東京都支店です", "?", {"京都より"},
       {{TextKind::System, "東京都"}}},
      {"a letter without an ASCII form", TextKind::System, "Müştəri: Məmməd Əliyev", "?", {"Dear Mammad"},
       {{TextKind::System, "məmməd"}}},
      {"the question's words copied exactly", TextKind::System, "You book flights.", "Are there any flights to Paris?",
       {"The flights to "}, {{TextKind::Question, "flights to"}}},
      {"no affix of a question's word", TextKind::System, "You are a helpful assistant.", "status of ORD-11111 please",
       {"Order "}, {}},
      {"a word written as it is elsewhere", TextKind::System, "Read the notes.", "?", {"the"},
       {{TextKind::System, "the"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestTexts t;
    t.add(c.kind, c.learner);
    t.set_question(c.question);
    const ContextRuns found = find_context_runs(c.pieces, t);
    EXPECT_EQ(found, c.want);
    // The learner's own texts, read as a requester's, write every run.
    Requester own;
    own.add(c.kind, c.learner);
    own.set_question(c.question);
    EXPECT_TRUE(own.writes_all(found));
  }
  // A word the history writes only inside a longer word is no run of it
  // when the system text writes the word itself.
  RequestTexts t;
  t.add(TextKind::System, "Read the notes.");
  t.add(TextKind::History, "there it is");
  t.set_question("?");
  EXPECT_EQ(find_context_runs({"the"}, t), (ContextRuns{{TextKind::System, "the"}}));
}

// A requester meets a run only where the run starts and ends on a word
// boundary of its text: never as a piece of a longer identifier, never
// inside a word that ICU's dictionaries find in Han, kana, Thai, Lao, Khmer
// or Burmese, never across punctuation there; Hangul is read as before.
TEST(ContextRuns, ARunIsMetOnlyOnTheRequestersWordBoundaries) {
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

// The check splits a span of a script written without spaces into words
// only where the span holds a letter of the runs it looks for; any other
// span is one word. Texts drawn from pieces that make words inside longer
// words, across punctuation and beside other scripts: the check finds what
// a search of the learner's stream, every span split, finds.
TEST(ContextRuns, SpansWithoutTheRunsLettersChangeNothingFound) {
  ASSERT_TRUE(dictionary_breaks_loaded()) << "ICU's word break data is missing";
  const std::vector<std::string> pieces{"東京都", "京都", "支店", "山田", "花子", "様", "です", "。", "、", "お客様は",
                                        " ", "ผม", "ชื่อ", "สมชาย", "Jane", "-", "ガス", "料金", ".", "@", "_"};
  const std::vector<std::string> runs{"京都支店", "山田花子", "花子", "東京", "ชาย", "สมชาย", "支店 jane", "ガス料金"};
  std::mt19937 rng(92);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const size_t count = 1 + rng() % 10;
    for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    RequestTexts learner;
    learner.add(TextKind::System, text);
    RouteRequest r;
    r.messages.push_back(ChatMessage{"system", text, {}, std::nullopt});
    r.messages.push_back(ChatMessage::user("?"));
    ContextRunList all;
    bool writes_all = true;
    for (const std::string& run : runs) {
      const bool split_everywhere =
          find_run(learner.canonical(TextKind::System), folded_pattern(run), 0, true) != std::string_view::npos;
      all.push_back(ContextRun{TextKind::System, run});
      writes_all = writes_all && split_everywhere;
      ASSERT_EQ(request_writes(r, ContextRuns{ContextRun{TextKind::System, run}}), split_everywhere)
          << text << " / " << run;
      // The learner, looking for a constant, splits only the spans that hold
      // its letters, and finds the runs it finds splitting all.
      DictionaryLetters wanted;
      wanted.add_from(fold_text(run));
      const RequestTexts narrowed = RequestTexts::of_request(r, &wanted);
      ASSERT_EQ(find_context_runs({run}, narrowed), find_context_runs({run}, RequestTexts::of_request(r)))
          << text << " / " << run;
    }
    // All at once: their stretches and letters together decide.
    ASSERT_EQ(request_writes(r, ContextRuns(all)), writes_all) << text;
  }
}

// A byte of a script split by dictionary costs the read several: the check
// counts it so, and a read of such text that the sizes put within the
// calling thread's share goes on on the blocking pool.
TEST(ContextRuns, ADictionaryScriptWeighsMoreInTheCheck) {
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

TEST(ContextRuns, ARequesterTextFarLongerThanTheLearnersMeetsNoRun) {
  const ContextRun jane{TextKind::History, "jane", 100};
  auto history_of = [](size_t bytes) {
    std::string text = "I am jane.";
    while (text.size() < bytes) text += " x";
    Requester t;
    t.add(TextKind::History, text);
    return t;
  };
  EXPECT_TRUE(history_of(100).writes(jane));
  EXPECT_TRUE(history_of(requester_bytes_bound(100)).writes(jane));
  EXPECT_FALSE(history_of(requester_bytes_bound(100) + 2).writes(jane));
  // Without the learner's bytes, the run's own stand for them.
  EXPECT_TRUE(history_of(requester_bytes_bound(4)).writes(ContextRun{TextKind::History, "jane"}));
  EXPECT_FALSE(history_of(requester_bytes_bound(4) + 2).writes(ContextRun{TextKind::History, "jane"}));
  // The question is every asker's: no bound.
  Requester asked;
  asked.set_question(std::string(10000, 'x') + " jane");
  EXPECT_TRUE(asked.writes(ContextRun{TextKind::Question, "jane", 10}));
  // Narrowing keeps the larger of the two turns' sizes.
  const ContextRuns narrowed = narrow_context_runs({{TextKind::History, "jane roe", 300}}, {{TextKind::History, "jane", 900}});
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0].bytes, 900u);
}

TEST(ContextRuns, RequesterWritesARunOnlyInTheSameKindAndWhole) {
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
TEST(ContextRuns, EveryRunOfARouteIsWrittenOrNone) {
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

TEST(ContextRuns, NarrowingKeepsWhatEveryTurnCopied) {
  const ContextRuns held = {{TextKind::System, "dear jane roe"}, {TextKind::History, "celsius"}};
  EXPECT_EQ(narrow_context_runs(held, {{TextKind::System, "jane roe"}}), (ContextRuns{{TextKind::System, "jane roe"}}));
  // Copied from another kind of text by the other turn: still copied, and
  // kept restricted in its held kind.
  EXPECT_EQ(narrow_context_runs(held, {{TextKind::User, "jane roe"}}), (ContextRuns{{TextKind::System, "jane roe"}}));
  // Written by no text of the other turn: no context word.
  EXPECT_EQ(narrow_context_runs(held, {{TextKind::User, "john doe"}}), ContextRuns{});
  EXPECT_EQ(narrow_context_runs(held, held), held);
  // Written by the other turn's question, the words stay restricted as held.
  EXPECT_EQ(narrow_context_runs(held, {{TextKind::Question, "jane roe"}}),
            (ContextRuns{{TextKind::System, "jane roe"}}));
}

TEST(ContextRuns, PiecesOfTemplatesAndArguments) {
  EXPECT_EQ(template_literal_pieces("Dear {{args.name}}, it is {{temp|N0}} degrees. {{oops"),
            (std::vector<std::string>{"Dear ", ", it is ", " degrees. {{oops"}));
  EXPECT_EQ(constant_argument_texts(R"({"city":"{{s0}}","account":"acme","q":"in {{s1}} now","n":5})"),
            (std::vector<std::string>{"acme", "in ", " now", "5"}));
  EXPECT_TRUE(constant_argument_texts("not json").empty());
}

TEST(ContextRuns, LongTextsStayLinear) {
  // A template of one repeated word against a long text of it: the reads
  // are linear, and the one run found is the longest.
  std::string tmpl;
  for (int i = 0; i < 4000; ++i) tmpl += "ab ";
  std::string system;
  for (int i = 0; i < 200000; ++i) system += "ab ";
  const ContextRuns runs = find_context_runs({tmpl}, system_and_question(system, "?"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text.size(), tmpl.size() - 1);
}

// Long texts are normalised in pieces cut where normalisation starts
// afresh: two conjoining jamo on either side of a piece's end still compose
// into one syllable.
TEST(ContextRuns, PiecesOfALongTextKeepACharacterWhole) {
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

// A text that folding would swell past three times its size (a
// compatibility character becomes up to eighteen) is not read: it writes no
// run, and a learner's runs in it are not known. The bound is the whole
// text's, on both sides: a text a learner read is read by a requester
// sending it, however the requester's read cuts it.
TEST(ContextRuns, ATextThatSwellsPastItsBoundIsNotRead) {
  std::string swollen;
  for (int i = 0; i < 10000; ++i) swollen += "\ufdfa";
  RequestTexts t;
  t.add(TextKind::System, "Jane Roe");
  EXPECT_TRUE(t.complete());
  t.add(TextKind::History, swollen);
  EXPECT_FALSE(t.complete());
  EXPECT_EQ(t.canonical(TextKind::System), "");
  EXPECT_EQ(argument_context_runs(t, "weather in Rome", {}, R"({"owner":"jane"})"), std::nullopt);
  Requester swelling;
  swelling.add(TextKind::System, "Jane Roe");
  swelling.add(TextKind::History, "Jane Roe " + swollen);
  EXPECT_FALSE(swelling.writes(ContextRun{TextKind::History, "jane roe"}));
  EXPECT_TRUE(swelling.writes(ContextRun{TextKind::System, "jane roe"}));  // another kind's text
  EXPECT_TRUE(swelling.writes_all({}));
  // A few such characters among ordinary text are read as usual.
  Requester few;
  few.add(TextKind::System, "Jane Roe \ufdfa and \u3300 of ACME");
  EXPECT_TRUE(few.writes(ContextRun{TextKind::System, "jane roe"}));
  // Swelling within the whole text's bound, past any one piece's: learned,
  // and met by the requester sending the learner's text.
  std::string system = "You assist Jane Roe. ";
  for (int i = 0; i < 30; ++i) system += "\ufdfa";
  for (int i = 0; i < 300; ++i) system += "plain words ";
  RequestTexts learner;
  learner.add(TextKind::System, system);
  learner.set_question("weather in Rome?");
  ASSERT_TRUE(learner.complete());
  const ContextRuns runs = find_context_runs({"Jane Roe, it is "}, learner);
  ASSERT_EQ(runs, (ContextRuns{{TextKind::System, "jane roe"}}));
  Requester same;
  same.add(TextKind::System, system);
  EXPECT_TRUE(same.writes_all(runs));
}

// The check's answer does not hang on where its read cuts a text: for every
// size of the first piece, with marks, swelling characters and scripts
// without spaces near the cuts, it is the answer of the text read whole.
TEST(ContextRuns, TheCheckAnswersAsTheWholeTextWhereverItCuts) {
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

// Folding costs the same few steps a byte whatever the characters: a run of
// marks of alternating classes (which a reordering by insertion costs the
// square of) is folded a bounded stretch at a time, to what it folds to.
TEST(ContextRuns, MarksFoldInStreamSafeStretches) {
  std::string marks = "a";
  for (int i = 0; i < 20000; ++i) marks += "\u0316\u0301";
  EXPECT_EQ(fold_text(marks), "a");
  // Marks that stay (Devanagari) keep their order within each stretch.
  std::string kept = "\u0915";
  for (int i = 0; i < 100; ++i) kept += "\u093c\u094d";
  const std::string folded = fold_text(kept);
  EXPECT_EQ(fold_text(folded), folded);
  // A text folds piece by piece as it folds whole.
  const std::string text = "Ａｂ  " + marks.substr(0, 301) + " \ufdfa x\u0301 " + kept;
  for (size_t at = 0; at < text.size(); ++at) {
    const size_t cut = fold_cut(text, at);
    EXPECT_EQ(fold_text(text.substr(0, cut)) + fold_text(text.substr(cut)), fold_text(text)) << at;
  }
}

// Many texts of a kind are read as one stream: a route's many runs are
// looked for in one walk, not one a text, and each run still stands within
// one text.
TEST(ContextRuns, ManyTextsAreOneStreamOfTheirKind) {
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

// The size bound saturates: a learner's size read from an import near the
// top of its range bounds nothing rather than wrapping to a few bytes.
TEST(ContextRuns, TheSizeBoundSaturates) {
  EXPECT_EQ(requester_bytes_bound(uint64_t{1} << 62), UINT64_MAX);
  Requester t;
  t.add(TextKind::System, "Jane Roe");
  EXPECT_TRUE(t.writes(ContextRun{TextKind::System, "jane roe", uint64_t{1} << 62}));
  EXPECT_TRUE(t.writes(ContextRun{TextKind::System, "jane roe", UINT64_MAX}));
}

// Every reader of a snapshot keeps a run as the gateway writes it, with the
// learner's bytes, and sets aside a route holding a run of no word (met by
// every text were it kept); the other routes are read.
TEST(ContextRuns, ASnapshotKeepsRunsAsComparedAndSetsAsideAWordlessOne) {
  auto route = [](const char* shape, ContextRuns runs) {
    LearnedRoute r;
    r.shape = shape;
    r.slot_types = {SlotType::Text};
    r.tool = "get_weather";
    r.args_template = R"({"city":"{{s0}}","account":"acme corp"})";
    r.observations = 2;
    r.argument_context = std::move(runs);
    return r;
  };
  struct Case {
    const char* what;
    const char* written;  // the run's text as a file holds it
    const char* read;     // as read; null: the route is set aside
  } cases[] = {
      {"normalised already", "acme corp", "acme corp"},
      {"written unnormalised", "ACME   Corp", "acme corp"},
      {"compatibility forms", "\uff21\uff23\uff2d\uff25 corp", "acme corp"},
      {"empty", "", nullptr},
      {"punctuation only", " !!! ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = RouteSnapshot::serialize(
        {route("weather in <text>", ContextRuns{{TextKind::System, c.written, 240}}), route("rain in <text>", ContextRuns{})});
    SnapshotDrops dropped;
    auto back = RouteSnapshot::deserialize(text, &dropped);
    ASSERT_TRUE(back.ok()) << back.error().message();
    if (c.read == nullptr) {
      ASSERT_EQ(back->size(), 1u);
      EXPECT_EQ((*back)[0].shape, "rain in <text>");
      EXPECT_EQ(dropped.routes, 1u);
      continue;
    }
    ASSERT_EQ(back->size(), 2u);
    ASSERT_TRUE((*back)[0].argument_context);
    ASSERT_EQ((*back)[0].argument_context->size(), 1u);
    EXPECT_EQ((*back)[0].argument_context->front().text, c.read);
    EXPECT_EQ((*back)[0].argument_context->front().bytes, 240u);
  }
  // A snapshot written without the learner's bytes reads them as unknown.
  auto old = RouteSnapshot::deserialize(
      R"({"routes":[{"shape":"weather in <text>","slot_types":["Text"],"tool":"get_weather",)"
      R"("args_template":"{\"city\":\"{{s0}}\",\"account\":\"acme\"}","answer_template":null,)"
      R"("needs_analysis":false,"observations":2,"hits":0,"argument_context":[{"kind":"system","text":"acme"}]}]})");
  ASSERT_TRUE(old.ok()) << old.error().message();
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].argument_context, (ContextRuns{{TextKind::System, "acme"}}));
  EXPECT_EQ((*old)[0].argument_context->front().bytes, 0u);
}

}  // namespace
}  // namespace context_runs_test
}  // namespace zelph
