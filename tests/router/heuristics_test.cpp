/*
 * Checks rules that judge a question from its text: which intent it gets, whether it holds code,
 * and whether it says too little to act on. The intent rule also takes a chunk count, and the last
 * one takes the intent and the earlier messages as well. The tests share no state, and each row or
 * call changes one input to show which one tips the result.
 */
#include "router/heuristics.hpp"

#include <gtest/gtest.h>

namespace zelph {
namespace {

// Joins n copies with single spaces and none at the ends, so the word count is exactly n and the
// 60 and 61 word rows sit on both sides of the length limit.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("word");
  return s;
}

// Some questions fit several classes, and their rows fix the order: "Explain why the build fails
// with a segfault" has a "why" like the Reasoning row, yet Code wins.
TEST(HeuristicIntent, FirstFiringClassDecides) {
  struct Case {
    std::string question;
    size_t chunks;
    Intent expected;
  };
  const Case cases[] = {
      {"", 0, Intent::Chitchat},
      {"   \t", 0, Intent::Chitchat},
      {"?!", 0, Intent::Lookup},
      {"Hi!", 0, Intent::Chitchat},
      {"Hi!", 1, Intent::Lookup},
      {"Hello there.", 0, Intent::Chitchat},
      {words(60), 0, Intent::Lookup},
      {words(61), 0, Intent::Synthesis},
      {"What is X? What is Y?", 0, Intent::MultiHop},
      {"who won and then who lost", 0, Intent::MultiHop},
      {"whom did they meet and then leave", 0, Intent::MultiHop},
      {"what then", 0, Intent::Lookup},
      {"Explain why the build fails with a segfault", 0, Intent::Code},
      {"x = {a: 1} -> y", 0, Intent::Code},
      {"a -> b", 0, Intent::Lookup},
      {"Summarize the report", 0, Intent::Summarization},
      {"list all open orders", 0, Intent::Extraction},
      {"compare the two plans", 0, Intent::Synthesis},
      {"why is the sky blue", 0, Intent::Reasoning},
      {"\xE2\x80\x83Hi\xE2\x80\x83", 0, Intent::Chitchat},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heuristic_intent(c.question, c.chunks), c.expected) << c.question;
  }
}

TEST(CodeMarkers, FenceOrTwoDistinctMarkers) {
  EXPECT_TRUE(has_code_markers("```x```"));
  // Two different markers, == and !=, are enough without a fence.
  EXPECT_TRUE(has_code_markers("a == b != c"));
  EXPECT_FALSE(has_code_markers("a -> b -> c"));  // one marker, however often
  EXPECT_FALSE(has_code_markers("plain"));
}

TEST(UnderSpecified, FollowUpsShortQuestionsAndGreetings) {
  std::vector<ChatMessage> none;
  std::vector<ChatMessage> with_assistant = {ChatMessage::user("q"), {"assistant", "a", {}, std::nullopt}};
  EXPECT_TRUE(is_under_specified("and for Berlin?", Intent::Lookup, false, 0, none));
  // The same follow-up passes once an assistant message gives it something to refer to.
  EXPECT_FALSE(is_under_specified("and for Berlin?", Intent::Lookup, false, 0, with_assistant));
  EXPECT_FALSE(is_under_specified("revenue 2023", Intent::Lookup, false, 0, none));
  EXPECT_TRUE(is_under_specified("revenue", Intent::Lookup, false, 0, none));
  EXPECT_FALSE(is_under_specified("thanks", Intent::Lookup, false, 0, none));
  EXPECT_FALSE(is_under_specified("revenue", Intent::Lookup, true, 0, none));
  // Chitchat is exempt even with a follow-up opening.
  EXPECT_FALSE(is_under_specified("and for it", Intent::Chitchat, false, 0, none));
  EXPECT_TRUE(is_under_specified("also Paris", Intent::Lookup, false, 0, none));
  EXPECT_TRUE(is_under_specified("", Intent::Lookup, false, 0, none));
  EXPECT_TRUE(is_under_specified("?!", Intent::Lookup, false, 0, none));
  EXPECT_FALSE(is_under_specified("revenue", Intent::Lookup, false, 1, none));
  EXPECT_FALSE(is_under_specified("what was total revenue", Intent::Lookup, false, 0, none));
}

}  // namespace
}  // namespace zelph
