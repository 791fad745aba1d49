/*
 * Checks the helpers that turn loose JSON or plain lists into typed lists: strings, scored chunks,
 * tool specs, operation lines and generation prompts. The JSON collectors take a pointer, so an
 * absent member can be passed as null, and they drop elements of the wrong kind instead of
 * failing. The other builders give one result per input, in input order.
 */
#include "api/offline_lists.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/json_record.hpp"

namespace zelph {
namespace {

boost::json::value offline_json(std::string_view text) { return *parse_json(text); }

TEST(OfflineLists, EvaluationBuildersKeepTheirKindAndSkipTheRest) {
  const auto tags = offline_json("[\"a\",1,\"b\",null]");
  EXPECT_EQ(collect_json_strings(&tags), (std::vector<std::string>{"a", "b"}));

  // The string "x" is dropped and the rest close up, so five elements give four chunks and -2
  // lands at index 2. The last number exceeds the signed 64-bit range and must still arrive as a
  // positive double.
  const auto scores = offline_json("[0.9,1,\"x\",-2,18446744073709551615]");
  const auto chunks = collect_json_scores(&scores);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], (Chunk{"passage", 0.9, std::nullopt}));
  EXPECT_EQ(chunks[1].score, 1.0);
  EXPECT_EQ(chunks[2].score, -2.0);
  EXPECT_EQ(chunks[3].score, 18446744073709551615.0);

  // Only a bare string makes a tool; the object is skipped although it has a name. The spec gets
  // an empty description and an object schema as its parameters.
  const auto tools = offline_json("[\"search\",{\"name\":\"x\"}]");
  const auto specs = collect_json_tools(&tools);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "search");
  EXPECT_EQ(specs[0].description, "");
  EXPECT_EQ(json_value_text(specs[0].parameters), "{\"type\":\"object\"}");

  // Not an array, or absent: empty lists, no error.
  for (const char* not_array : {"\"a\"", "null", "{\"a\":1}", "3"}) {
    const auto v = offline_json(not_array);
    EXPECT_TRUE(collect_json_strings(&v).empty()) << not_array;
    EXPECT_TRUE(collect_json_scores(&v).empty()) << not_array;
    EXPECT_TRUE(collect_json_tools(&v).empty()) << not_array;
  }
  EXPECT_TRUE(collect_json_strings(nullptr).empty());
  EXPECT_TRUE(collect_json_scores(nullptr).empty());
  EXPECT_TRUE(collect_json_tools(nullptr).empty());
}

TEST(OfflineLists, RouteScoresAndAugmentBuilders) {
  const auto chunks = chunks_from_scores({0.2, 0.7});
  ASSERT_EQ(chunks.size(), 2u);
  // Chunks built from plain scores have empty text, unlike the "passage" text given by
  // collect_json_scores().
  EXPECT_EQ(chunks[1], (Chunk{"", 0.7, std::nullopt}));
  EXPECT_TRUE(chunks_from_scores({}).empty());

  const std::vector<OperationSummary> ops = {{"get_order", "Look up one order", "order_id: string"},
                                             {"list", "", ""}};
  EXPECT_EQ(operation_list_lines(ops), (std::vector<std::string>{"- get_order: Look up one order", "- list: "}));

  // The 5 is only written into the prompt text; the number of prompts follows the operations.
  const auto prompts = generation_prompts(5, ops);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].first, "get_order");
  EXPECT_EQ(prompts[0].second,
            "Write 5 different questions a user could ask that this operation answers exactly:\n"
            "Look up one order\n"
            "Parameters: order_id: string\n"
            "Vary wording, word order, length, formality and small typos. Use realistic, varied values for every "
            "parameter.");
  // Empty description and parameters still give four lines.
  EXPECT_EQ(prompts[1].second.find("exactly:\n\nParameters: \nVary"), 73u);
  EXPECT_TRUE(generation_prompts(5, {}).empty());
  EXPECT_TRUE(operation_list_lines({}).empty());
}

}  // namespace
}  // namespace zelph
