/*
 * Checks the small text and message helpers with fixed inputs: cutting by characters, exact list
 * lookup, tool descriptions and the choice of the user's question.
 */
#include "api/chat_message.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace zelph {
namespace {

TEST(TextHelpers, TakeAndTruncate) {
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc...");
  EXPECT_EQ(truncate_chars("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_chars("abcdef", 10), "abcdef");
  std::string two_byte;
  // Each character takes two bytes, so a cut after 400 characters leaves 800 bytes plus three
  // dots, 803 in all. Counting bytes would give another size.
  for (int i = 0; i < 401; ++i) two_byte += "\xC3\xA9";
  std::string cut = truncate_chars(two_byte, 400);
  EXPECT_EQ(cut.size(), 803u);
  EXPECT_EQ(cut.substr(800), "...");
  EXPECT_EQ(take_chars(std::string(299, 'x'), 300), std::string(299, 'x'));
  EXPECT_EQ(take_chars(two_byte, 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(text_or_question_mark(std::nullopt), "?");
  // An empty string is a present value and stays empty; only a missing one becomes "?".
  EXPECT_EQ(text_or_question_mark(std::string()), "");
}

TEST(TextHelpers, ContainsIsExact) {
  EXPECT_FALSE(contains_text({"Search", "search "}, "search"));
  EXPECT_TRUE(contains_text({"a", "search"}, "search"));
  EXPECT_FALSE(contains_text({}, "search"));
}

TEST(TextHelpers, OperationDescriptions) {
  std::vector<ToolSpec> tools = {{"get_order_status", "", boost::json::object{}},
                                 {"lookup", "Find a thing", boost::json::object{}}};
  auto pairs = operation_descriptions(tools);
  ASSERT_EQ(pairs.size(), 2u);
  // With no description, the name stands in with its underscores turned into spaces.
  EXPECT_EQ(pairs[0], (ChoicePair{"get_order_status", "get order status"}));
  EXPECT_EQ(pairs[1], (ChoicePair{"lookup", "Find a thing"}));
}

TEST(ChatMessages, QuestionIsLastUserMessageWithoutToolCallId) {
  // The last user message carries a tool call id, so the search must pass over it and return
  // "first".
  std::vector<ChatMessage> msgs = {ChatMessage::user("first"), {"assistant", "", {{"c1", "t", "{}"}}, std::nullopt},
                                   {"user", "tool-ish", {}, std::string("c1")}};
  ASSERT_NE(last_user_question(msgs), nullptr);
  EXPECT_EQ(last_user_question(msgs)->content, "first");
  EXPECT_EQ(last_user_question({}), nullptr);
}

}  // namespace
}  // namespace zelph
