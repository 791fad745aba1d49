// Runs of words a template or constant copies from a request's texts
// outside its question: which runs a learner's texts make context runs,
// across case, normalisation and scripts, as the learner's own next request
// writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "learn/context_runs.hpp"
#include "learn/route_memory.hpp"
#include "learn/word_automaton.hpp"
#include "support/requester_texts.hpp"

namespace zelph {
namespace context_runs_test {
namespace {

using test::Requester;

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

// A template of one repeated word against a long text of it, where every
// place of the word is a place the run might start (comparing the run at
// each costs the text's words times the run's): the one run found is the
// longest, and the searches that read the learner's text for it (the
// learner's own, grown to whole words, and the check's) take steps within a
// few a word read, counted, never timed.
TEST(ContextRuns, LongTextsStayLinear) {
  constexpr uint64_t kRunWords = 4000;
  constexpr uint64_t kTextWords = 200000;
  std::string tmpl;
  for (uint64_t i = 0; i < kRunWords; ++i) tmpl += "ab ";
  std::string system;
  for (uint64_t i = 0; i < kTextWords; ++i) system += "ab ";
  const RequestTexts learner = system_and_question(system, "?");
  const ContextRuns runs = find_context_runs({tmpl}, learner);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text.size(), tmpl.size() - 1);
  const RunAutomaton automaton({folded_pattern(runs[0].text)});
  for (const bool on_boundaries : {true, false}) {
    SCOPED_TRACE(on_boundaries);
    RunAutomaton::Search search(automaton, on_boundaries);
    search.read(learner.canonical(TextKind::System));
    EXPECT_TRUE(search.found(0));
    EXPECT_LE(automaton.build_steps() + search.steps(), 4 * (kTextWords + kRunWords));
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
