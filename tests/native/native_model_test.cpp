#include "native/native_model.hpp"

#include <gtest/gtest.h>

#include "native/select_prompts.hpp"

namespace zelph {
namespace {

// Readers share the model; a reload replaces it without touching the one a
// reader already holds.
TEST(NativeModelCell, ReadersShareAModelThatOutlivesItsReplacement) {
  NativeModelCell cell;
  EXPECT_FALSE(cell.present());
  EXPECT_EQ(cell.get(), nullptr);

  cell.set(NativeModel{{"a", "b"}, 10, 0.9, std::nullopt, 1});
  std::shared_ptr<const NativeModel> held = cell.get();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(cell.get().get(), held.get());

  cell.set(NativeModel{{"c"}, 3, std::nullopt, std::nullopt, 2});
  EXPECT_EQ(held->labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cell.get()->labels, std::vector<std::string>{"c"});
  cell.set(std::nullopt);
  EXPECT_FALSE(cell.present());
  EXPECT_EQ(held->trained_on, 10u);
}

TEST(SelectPrompts, NoSelectionHandsBackNothingToCopy) {
  NativeModelCell skill;
  RouteRequest request;
  request.messages.push_back(ChatMessage::user("hello"));
  Result<std::optional<RouteRequest>> selected = select_prompts(PromptSet{}, skill, request);
  ASSERT_TRUE(selected.ok());
  EXPECT_FALSE(selected->has_value());
}

}  // namespace
}  // namespace zelph
