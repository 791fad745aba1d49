// Runs of words a template or constant copies from a request's texts
// outside its question: which runs a learner's texts make context runs, and
// whether a requester writes them, across case, normalisation and scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/route_request.hpp"
#include "learn/context_runs.hpp"
#include "learn/route_memory.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace context_runs_test {
namespace {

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
       {{TextKind::System, "zélie"}}},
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
    RequestTexts t;
    t.add(c.kind, c.text);
    EXPECT_EQ(t.writes(jane), c.writes);
  }
  // Two texts of one kind never join into one run.
  RequestTexts split;
  split.add(TextKind::System, "Jane");
  split.add(TextKind::System, "Roe");
  EXPECT_FALSE(split.writes(jane));
  EXPECT_TRUE(split.writes(ContextRun{TextKind::System, "Roe"}));
}

// Every run of a route is looked for at once: each must be written whole,
// in its own kind, whatever the other runs hold.
TEST(ContextRuns, EveryRunOfARouteIsWrittenOrNone) {
  RequestTexts t;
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
      {"a run without words", {{TextKind::System, "jane roe"}, {TextKind::System, " - "}}, true},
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

TEST(ContextRuns, RequestTextsSortEveryKind) {
  RouteRequest r;
  r.messages.push_back(ChatMessage{"system", "Account acme-corp", {}, std::nullopt});
  r.messages.push_back(ChatMessage{"user", "Hi, I am Jane Roe", {}, std::nullopt});
  r.messages.push_back(ChatMessage{"assistant", "", {ToolCall{"c1", "lookup", R"({"who":"\u00e9mile"})"}}, std::nullopt});
  r.messages.push_back(ChatMessage{"tool", R"({"owner":"Globex"})", {}, std::string("c1")});
  r.messages.push_back(ChatMessage::user("weather in Rome?"));
  r.user = "jane";
  r.context.push_back(Chunk{"Passage about Zurich", std::nullopt, std::string("wiki/Bern")});
  r.tools.push_back(ToolSpec{"get_weather", "Weather for the Initech office", *parse_json(R"({"type":"object"})")});
  r.response_format = *parse_json(R"({"type":"json_schema","json_schema":{"schema":{"enum":["Umbrella Corp"]}}})");
  const RequestTexts t = RequestTexts::of_request(r);
  struct Case {
    TextKind kind;
    const char* run;
    bool writes;
  };
  const std::vector<Case> cases = {
      {TextKind::System, "acme corp", true},   {TextKind::History, "jane roe", true},
      {TextKind::History, "émile", true},      {TextKind::History, "globex", true},
      {TextKind::Question, "rome", true},      {TextKind::History, "rome", false},
      {TextKind::User, "jane", true},          {TextKind::Passages, "zurich", true},
      {TextKind::Passages, "bern", true},      {TextKind::Tools, "initech", true},
      {TextKind::Tools, "get weather", false},  // tool names are no one's
      {TextKind::Tools, "umbrella corp", true},  // the answer's schema
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(text_kind_name(c.kind)) + " " + c.run);
    EXPECT_EQ(t.writes(ContextRun{c.kind, c.run}), c.writes);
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
// afresh: a letter and its combining accent on either side of a piece's end
// still read as one letter.
TEST(ContextRuns, PiecesOfALongTextKeepACharacterWhole) {
  for (size_t pad = 65528; pad < 65540; ++pad) {
    SCOPED_TRACE(pad);
    RequestTexts t;
    t.add(TextKind::System, std::string(pad, 'a') + " Jose\u0301 Roe");
    EXPECT_TRUE(t.writes(ContextRun{TextKind::System, "Jos\u00e9 Roe"}));
  }
}

// A text that normalising would swell past three times its size (a
// compatibility character becomes up to eighteen) is not read: it writes
// no run, and a learner's runs in it are not known.
TEST(ContextRuns, ATextThatSwellsPastItsBoundIsNotRead) {
  std::string swollen;
  for (int i = 0; i < 10000; ++i) swollen += "\ufdfa";
  RequestTexts t;
  t.add(TextKind::System, "Jane Roe");
  EXPECT_TRUE(t.complete());
  t.add(TextKind::History, swollen);
  EXPECT_FALSE(t.complete());
  EXPECT_FALSE(t.writes(ContextRun{TextKind::System, "jane roe"}));
  EXPECT_TRUE(t.writes_all({}));
  EXPECT_EQ(t.canonical(TextKind::System), "");
  EXPECT_EQ(argument_context_runs(t, "weather in Rome", {}, R"({"owner":"jane"})"), std::nullopt);
  // A few such characters among ordinary text are read as usual.
  RequestTexts few;
  few.add(TextKind::System, "Jane Roe \ufdfa and \u3300 of ACME");
  EXPECT_TRUE(few.complete());
  EXPECT_TRUE(few.writes(ContextRun{TextKind::System, "jane roe"}));
}

}  // namespace
}  // namespace context_runs_test
}  // namespace zelph
