// The asker's data in a question, and finding it again in other spellings:
// dates written in words or other orders, argument values that read as
// someone's data, and arguments no slot of the question holds.
#include <gtest/gtest.h>

#include <string>

#include "learn/question_data.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace {

// Every spelling of a date is found against the ISO form a question holds;
// other days, months, years and near-misses are not.
TEST(QuestionData, DatesAreFoundInTheirCommonSpellings) {
  const DateKeys may2 = dates_in("What did John Doe buy on 2026-05-02?");
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {"On 2026-05-02 you bought socks.", true},
      {"On 2026/5/2 you bought socks.", true},
      {"On 02/05/2026 you bought socks.", true},
      {"On 5/2/2026 you bought socks.", true},
      {"On 2.5.2026 you bought socks.", true},
      {"On May 2 you bought socks.", true},
      {"On MAY 2ND, 2026 you bought socks.", true},
      {"On May the second you bought socks.", true},
      {"On 2 May you bought socks.", true},
      {"On the second of May, John Doe bought socks.", true},
      {"On the 2nd of May 2026 you bought socks.", true},
      {"In May 2026 you bought socks.", true},
      {"In 05/2026 you bought socks.", true},
      {"On 2 May 2025 you bought socks.", false},    // another year
      {"On May 3 you bought socks.", false},         // another day
      {"On the second of June you bought socks.", false},
      {"You may buy 2 pairs of socks.", false},      // "may 2" here is not followed by a day
      {"In May you bought socks.", false},           // a month alone is no date of its own
      {"Version 2.5 bought socks.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_a_date_of(c.text, may2), c.found) << c.text;

  // A question may name its date in words too, and an ordinal in two words.
  const DateKeys may21 = dates_in("what did i buy on the twenty-first of may");
  EXPECT_TRUE(names_a_date_of("On May 21st you bought socks.", may21));
  EXPECT_TRUE(names_a_date_of("On 21/05/2026 you bought socks.", may21));
  EXPECT_FALSE(names_a_date_of("On May 1st you bought socks.", may21));
  EXPECT_TRUE(dates_in("no date at all, just 42 and 3.5").empty());
}

TEST(QuestionData, ArgumentValuesThatReadAsData) {
  struct Case {
    const char* text;
    bool data;
  } cases[] = {
      {"ACC-998877", true},        {"998877", true},           {"acc-998877", true},
      {"555-0100", true},          {"a1b2c3", true},           {"12345.5", true},
      {"Jane", true},              {"jane@example.com", true}, {"https://example.com/a", true},
      {"www.example.com", true},   {"second of may", true},    {"en-US", true},
      {"iPhone", true},            {"v2", false},              {"utf-8", false},
      {"gpt-4o", false},           {"x86_64", false},          {"9999.123456", false},
      {"20", false},               {"0.5", false},             {"-3", false},
      {"desc", false},             {"metric", false},          {"open_only", false},
      {"", false},                 {"19:30", true},            {"$1,500", true},
      {"8.8.8.8", true},           {"1/2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(reads_as_data(c.text), c.data) << c.text;

  // A megabyte of '@' (with or without a word before each) is read in one
  // pass: looking for a '.' after every '@' again would take seconds.
  std::string ats(1024 * 1024, '@');
  std::string words;
  for (int i = 0; i < 512 * 1024; ++i) words += "a@";
  EXPECT_FALSE(reads_as_data(ats));
  EXPECT_FALSE(reads_as_data(words));
  EXPECT_TRUE(reads_as_data(words + "b.c"));
}

// Arguments the question holds are slots; the others must be plain
// constants, and may not be a part of the question's name or its date in
// another spelling.
TEST(QuestionData, ArgumentsTheQuestionDoesNotHold) {
  const std::string question = "What did Jane Victim buy on 2026-05-02?";
  const std::vector<SlotSpan> spans = scan_slots(question, {});
  const QuestionData data = question_data(question, spans);
  struct Case {
    const char* arguments;
    std::optional<std::string> data_member;
  } cases[] = {
      {R"({"customer":"jane victim","date":"2026-05-02","page_size":20,"sort":"desc","paid":true})", std::nullopt},
      {R"({"customer":"Jane Victim","account_id":"ACC-998877"})", "account_id"},
      {R"({"customer":"Jane Victim","account":998877})", "account"},
      {R"({"customer":"Jane Victim","first":"jane"})", "first"},
      {R"({"customer":"Jane Victim","day":"second of may"})", "day"},
      {R"({"customer":"Jane Victim","filter":{"emails":["jv@example.com"]}})", "filter"},
  };
  for (const Case& c : cases) {
    auto args = parse_json(c.arguments);
    ASSERT_TRUE(args.ok()) << c.arguments;
    EXPECT_EQ(argument_data_outside_question(*args, spans, data), c.data_member) << c.arguments;
  }
}

}  // namespace
}  // namespace zelph
