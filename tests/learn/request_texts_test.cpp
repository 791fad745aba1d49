// How a request's texts are read into the folded streams of their kinds,
// and the property the one reading gives: the learner's own request, as
// the check reads it, meets every run the learner keeps.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api/route_request.hpp"
#include "learn/context_runs.hpp"
#include "learn/request_texts.hpp"
#include "learn/run_check.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace request_texts_test {
namespace {

TEST(RequestTexts, EveryKindIsReadFromItsPlaces) {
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
    EXPECT_EQ(request_writes(r, {ContextRun{c.kind, c.run}}), c.writes);
    EXPECT_EQ(request_writes(r, {ContextRun{TextKind::System, "acme corp"}, ContextRun{c.kind, c.run}}), c.writes);
  }
  // The learner's bytes of a kind are those the request gives.
  EXPECT_EQ(t.bytes(TextKind::System), std::string("Account acme-corp").size());
  EXPECT_EQ(RequestProfile::of(r).bytes[static_cast<size_t>(TextKind::History)], t.bytes(TextKind::History));
}

// What the learner looks for is read from a call's arguments as decoded: a
// letter written as a \u escape is one of them.
TEST(RequestTexts, TheLettersOfArgumentsAreTheirDecodedValues) {
  DictionaryLetters escaped;
  add_json_letters(escaped, R"({"city": "Paris", "account": "\u5c71\u7530"})");
  EXPECT_TRUE(escaped.contains(0x5C71));
  EXPECT_TRUE(escaped.contains(0x7530));
  DictionaryLetters keys;
  add_json_letters(keys, R"({"支店": ["ชาย", 3]})");
  for (const int32_t c : {0x652F, 0x5E97, 0x0E0A, 0x0E32, 0x0E22}) EXPECT_TRUE(keys.contains(c)) << c;
  EXPECT_FALSE(keys.contains(0x5C71));
  DictionaryLetters plain;
  add_json_letters(plain, "山田 is not JSON");
  EXPECT_TRUE(plain.contains(0x5C71));
}

// A JSON text is read as its keys, its strings and its numbers, each a text
// of its own; a text that is not JSON is read as it is.
TEST(RequestTexts, AJsonTextIsItsKeysStringsAndNumbers) {
  std::vector<std::string> seen;
  auto collect = [](void* c, std::string_view t) {
    static_cast<std::vector<std::string>*>(c)->emplace_back(t);
    return true;
  };
  EXPECT_TRUE(for_each_json_text(R"({"city": "Paris", "days": [3, 2.5, true, null], "a": {"b": "c"}})", collect, &seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"city", "Paris", "days", "3", "2.5", "a", "b", "c"}));
  seen.clear();
  EXPECT_TRUE(for_each_json_text("{not json", collect, &seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"{not json"}));
  // No run spans two of its texts.
  std::string stream;
  ASSERT_TRUE(append_json_text(stream, TextKind::History, R"({"first": "Jane", "last": "Roe"})"));
  EXPECT_EQ(find_run(stream, folded_pattern("jane roe"), 0, false), std::string::npos);
  EXPECT_NE(find_run(stream, folded_pattern("roe"), 0, true), std::string::npos);
}

// A user is one identifier to the learner and the check alike: a run of
// some of its words is met by no one, the whole user by its owner.
TEST(RequestTexts, AUserIsOneIdentifier) {
  for (const TextKind kind : {TextKind::User, TextKind::System}) {
    SCOPED_TRACE(text_kind_name(kind));
    std::string stream;
    ASSERT_TRUE(append_text(stream, kind, "Jane Roe"));
    const bool whole = read_as_one_identifier(kind);
    EXPECT_EQ(find_run(stream, folded_pattern("jane"), 0, true) != std::string::npos, !whole);
    EXPECT_NE(find_run(stream, folded_pattern("jane roe"), 0, true), std::string::npos);
  }
  RouteRequest r;
  r.user = "Jane Roe";
  r.messages.push_back(ChatMessage::user("?"));
  EXPECT_FALSE(request_writes(r, {ContextRun{TextKind::User, "jane"}}));
  EXPECT_TRUE(request_writes(r, {ContextRun{TextKind::User, "jane roe"}}));
}

// The learner's own request meets every run it keeps: texts of system,
// user and template made of names whole, cut and run together, in Latin
// letters of either case, Cyrillic and Han; a fixed seed, and the case a
// fuzzer found first.
TEST(RequestTexts, TheLearnersOwnRequestMeetsEveryRunItKeeps) {
  struct Turn {
    std::string system;
    std::string user;
    std::string tmpl;
  };
  // The cases fuzzers found: a word kept in another place than the one
  // written, and a mark that stood after a character that is no word's.
  std::vector<Turn> turns = {{"You assist Jane Roe.", "JaJane Roe jane", "Hello ane Roe."},
                             {"", "J\xe0\xe0\xba\xba" "a", "a"}};
  // Few names, many of them inside one another, so that a learner's word
  // often stands for a template's in more than one place.
  const std::vector<std::string> names = {"Jane", "Roe", "JaJane", "jane", "Janet", "Ann", "Anne", "Annette",
                                          "ROE", "Roeder", "Mark", "Marko", "O'Neil", "Иван", "Ивана", "иван",
                                          "Петров", "東京都", "京都", "山田", "支店"};
  const std::vector<std::string> joins = {" ", " ", "", ".", "_", "-", ", "};
  std::mt19937 rng(99);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // A name, at times cut at either end (a template writing part of it).
  auto part = [&](std::string name) {
    if (rng() % 3 != 0 || name.size() < 3 || static_cast<unsigned char>(name[0]) >= 0x80) return name;
    const size_t cut = 1 + rng() % (name.size() - 2);
    return rng() % 2 == 0 ? name.substr(cut) : name.substr(0, name.size() - cut);
  };
  auto names_text = [&](size_t most, bool cut) {
    std::string out;
    const size_t n = 1 + rng() % most;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += pick(joins);
      out += cut ? part(pick(names)) : pick(names);
    }
    return out;
  };
  for (int n = 0; n < 3000; ++n) {
    Turn t;
    t.system = "You assist " + names_text(3, false) + ".";
    t.user = names_text(4, true);
    t.tmpl = (rng() % 2 == 0 ? "Hello " : "") + names_text(3, true) + (rng() % 2 == 0 ? "." : ", here it is");
    turns.push_back(std::move(t));
  }
  size_t with_runs = 0;
  for (const Turn& t : turns) {
    SCOPED_TRACE("system \"" + t.system + "\", user \"" + t.user + "\", template \"" + t.tmpl + "\"");
    RouteRequest r;
    r.messages.push_back(ChatMessage{"system", t.system, {}, std::nullopt});
    r.messages.push_back(ChatMessage::user("weather in Paris?"));
    r.user = t.user;
    // As the learner reads its turn: the letters of the call and template.
    const std::string arguments = R"({"city":"Paris"})";
    DictionaryLetters wanted;
    add_json_letters(wanted, arguments);
    wanted.add_from(fold_text(t.tmpl));
    const RequestTexts texts = RequestTexts::of_request(r, &wanted);
    ASSERT_TRUE(texts.complete());
    const ContextRuns runs = find_context_runs(template_literal_pieces(t.tmpl), texts);
    if (!runs.empty()) ++with_runs;
    for (const ContextRun& run : runs) {
      EXPECT_TRUE(request_writes(r, {run})) << text_kind_name(run.kind) << " run \"" << run.text << "\"";
    }
    EXPECT_TRUE(request_writes(r, runs));
  }
  // The table finds runs in many turns.
  EXPECT_GT(with_runs, turns.size() / 4);
}

}  // namespace
}  // namespace request_texts_test
}  // namespace zelph
