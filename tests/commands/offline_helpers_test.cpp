// The pure pieces of the offline commands: reading JSONL lines and turn
// lines, the first-hop request of a replay, cleaning generated questions,
// reading a skill teacher's reply, the percentile positions of decide-eval
// and the models summary of export-models.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/augment_command.hpp"
#include "commands/decide_eval_command.hpp"
#include "commands/export_models_command.hpp"
#include "commands/jsonl_lines.hpp"
#include "commands/teacher_label.hpp"
#include "commands/turn_replay.hpp"
#include "commands/warm_command.hpp"
#include "native/native_model.hpp"
#include "support/process.hpp"

namespace zelph {
namespace {

// Walks one file from start to end through next_line and then rewrites the same path for the
// failure cases, so each block must open its own reader on the new contents.
TEST(JsonlLines, SkipsBlankLinesDropsCarriageReturnsAndStopsOnBadText) {
  const std::string dir = test::make_temp_dir();
  const std::string path = dir + "/in.jsonl";
  // The fourth line holds only U+2003, a Unicode space, and counts as blank just like the empty
  // line and the spaces with a tab. The last line has no line feed and must still be returned.
  test::write_file(path, "{\"a\":1}\r\n\n  \t\n\xE2\x80\x83\n[2]\n\"last\"");
  auto lines = JsonlLines::open(path);
  ASSERT_TRUE(lines.ok());
  std::vector<std::string> got;
  while (true) {
    auto line = lines->next_line();
    ASSERT_TRUE(line.ok());
    // An ok result holding no line marks the end of the file, while a read failure is a result
    // that is not ok. The two must stay distinct, or this loop could not tell a finished file from
    // a broken one.
    if (!line.value()) break;
    got.push_back(*line.value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "[2]", "\"last\""}));

  test::write_file(path, "{}\n\xff\n");
  auto bad = JsonlLines::open(path);
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->next_line().ok());
  auto failed = bad->next_line();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain_text(), "reading " + path + " line 2: stream did not contain valid UTF-8");

  // A missing file already fails in open, so its message carries the path and the system error but
  // no line number.
  auto missing = JsonlLines::open(dir + "/missing.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain_text(), "reading " + dir + "/missing.jsonl: No such file or directory (os error 2)");

  // A JSON error counts the file's lines, blank ones included.
  test::write_file(path, "{}\n\n[1]\n{\"q\": oops}\n");
  auto json_lines = JsonlLines::open(path);
  ASSERT_TRUE(json_lines.ok());
  ASSERT_TRUE(json_lines->next_value().ok());
  auto second = json_lines->next_value();
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(second.value()->line_number, 3u);
  auto json_failed = json_lines->next_value();
  ASSERT_FALSE(json_failed.ok());
  EXPECT_EQ(json_failed.error().chain_text(), "reading " + path + ": expected value at line 4 column 7");
  std::filesystem::remove_all(dir);
}

// Inputs that are not a question file: every one ends the reading with a
// clear error (or a clean end), none fills memory or hangs.
TEST(JsonlLines, OddInputsEndCleanly) {
  const std::string dir = test::make_temp_dir();
  // Folds each outcome into one string whose prefix names the stage that produced it. The
  // directory case depends on this: opening it succeeds and only the first read fails.
  auto first_line = [](const std::string& path, size_t max_line) -> std::string {
    auto lines = JsonlLines::open(path, max_line);
    if (!lines.ok()) return "open: " + lines.error().root_cause();
    auto line = lines->next_line();
    if (!line.ok()) return "read: " + line.error().root_cause();
    return line.value() ? "line: " + *line.value() : std::string("end");
  };
  test::write_file(dir + "/empty.jsonl", "");
  test::write_file(dir + "/long.jsonl", std::string(1000, 'x') + "\n{}\n");
  // Ten letters and the carriage return make 11 bytes, exactly the limit given below, so the limit
  // itself is still allowed. The 1000-byte line against a limit of 999 shows the other side.
  test::write_file(dir + "/fits.jsonl", std::string(10, 'x') + "\r\n");
  // The explicit length of 7 keeps the NUL and the closing brace, since a plain literal would end
  // at the NUL. The expected text adds the six bytes of "line: " and so has length 13.
  test::write_file(dir + "/nul.jsonl", std::string("{\"q\":\0}", 7));
  struct Case {
    std::string path;
    size_t max_line;
    std::string want;
  } cases[] = {
      {dir + "/empty.jsonl", kJsonlMaxLine, "end"},
      {dir + "/long.jsonl", 999, "read: line longer than 999 bytes"},
      {dir + "/fits.jsonl", 11, "line: xxxxxxxxxx"},  // the carriage return counts
      {dir + "/nul.jsonl", kJsonlMaxLine, std::string("line: {\"q\":\0}", 13)},
      {dir, kJsonlMaxLine, "read: Is a directory (os error 21)"},
      // Endless bytes without a line feed.
      {"/dev/zero", kJsonlMaxLine, "read: line longer than 67108864 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(c.path, c.max_line), c.want) << c.path;
  // A NUL inside a line is no JSON.
  EXPECT_FALSE(parse_jsonl_value(std::string("{\"q\":\0}", 7)).ok());
  std::filesystem::remove_all(dir);
}

TEST(JsonlLines, ALineIsOneValueWithinTheLine) {
  EXPECT_TRUE(parse_jsonl_value(" {\"q\":1}\t").ok());
  // The second object begins at column 4, after two brackets and a space. Whitespace around a
  // value is accepted, but a second value is an error and is not ignored.
  auto trailing = parse_jsonl_value("{} {}");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 4");
  // A byte order mark is not skipped as whitespace, so the error points at column 1.
  auto bom = parse_jsonl_value("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.ok());
  EXPECT_EQ(bom.error().message(), "expected value at line 1 column 1");
  EXPECT_FALSE(parse_jsonl_value("{").ok());
}

TEST(TurnLine, ReadStrictly) {
  // The unknown key "extra" is ignored and a null answer reads as no answer, so strictness
  // concerns the known fields' types, presence and repetition.
  auto turn = read_turn_line(
      R"({"question":"q","tool":"t","arguments":"{}","tags":["a"],"answer":null,"extra":[1],"needs_analysis":true})");
  ASSERT_TRUE(turn.ok()) << turn.error().message();
  EXPECT_EQ(turn->question, "q");
  EXPECT_EQ(turn->tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(turn->answer);
  EXPECT_TRUE(turn->needs_analysis);

  // Columns show where each fault is noticed: a missing field only at the closing bracket (29), a
  // repeated key at its closing quote (33), a wrong null at its last letter (27, 55). Unlike
  // answer, tags may not be null.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"tool":"t","arguments":"{}"})", "missing field `question` at line 1 column 29"},
      {R"({"question":"q","tool":"t","tool":"u","arguments":"{}"})", "duplicate field `tool` at line 1 column 33"},
      {R"({"question":"q","tool":"t","arguments":{"a":1}})", "invalid type: map, expected a string at line 1 column 39"},
      {R"({"question":"q","tool":null,"arguments":"{}"})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"question":"q","tool":"t","arguments":"{}","tags":null})",
       "invalid type: null, expected a sequence at line 1 column 55"},
  };
  for (const Case& c : cases) {
    auto r = read_turn_line(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().message(), c.error) << c.line;
  }
}

TEST(TurnReplay, FirstHopRequestFromTheLine) {
  // The number among the tool names is dropped without failing the request, which leaves two tools
  // in their original order.
  auto req = replay_request(boost::json::parse(R"({"question":"q","tool_names":["a",1,"b"],"cache_key":"","x":1})"));
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, "user");
  EXPECT_EQ(req.messages[0].content, "q");
  ASSERT_EQ(req.tools.size(), 2u);
  EXPECT_EQ(req.tools[0].name, "a");
  EXPECT_EQ(req.tools[1].name, "b");
  // The line supplies only tool names, so each tool gets a bare object schema as its parameters.
  EXPECT_EQ(req.tools[1].parameters, boost::json::parse(R"({"type":"object"})"));
  // An empty cache key is kept as a present value, distinct from the absent key checked further
  // down.
  EXPECT_EQ(req.cache_key, std::optional<std::string>(""));
  EXPECT_FALSE(req.prompt);

  // A value that is not an object still gives a request with one user message, whose content is
  // empty.
  auto bare = replay_request(boost::json::parse(R"(["not", "an", "object"])"));
  ASSERT_EQ(bare.messages.size(), 1u);
  EXPECT_EQ(bare.messages[0].content, "");
  EXPECT_FALSE(bare.cache_key);
}

TEST(AugmentReply, CleaningAndFiltering) {
  // Both lines ending in a colon are dropped, as are the blank line and the five-letter one.
  // Leading marks and digits go together, so "* 2024 sales" loses its year too. Nested quotes are
  // all removed, and 200 characters pass where 201 do not.
  const std::string reply =
      "Here are the questions:\r\n"
      "1. What is the status of order 42?\n"
      "- \"Show me order 7 please\"\n"
      "* 2024 sales in the north?\n"
      "   \n"
      "short\n"
      "12) \"\"Quoted twice\"\"\n" +
      std::string(201, 'x') + "\n" + std::string(200, 'y') + "\n" + "Questions about orders:";
  EXPECT_EQ(questions_from_reply(reply),
            (std::vector<std::string>{"What is the status of order 42?", "Show me order 7 please",
                                      "sales in the north?", "Quoted twice", std::string(200, 'y')}));
}

// Repeated fences are peeled off, but the language tag and the skill names match by exact case.
// The answer "none" becomes the label NO_SKILL, whereas an empty result means the reply gave no
// usable label.
TEST(SkillTeacherReply, FencesAndNames) {
  const std::vector<std::string> skills = {"billing", "travel"};
  struct Case {
    const char* reply;
    std::optional<std::string> label;
  } cases[] = {
      {"```json\n{\"skill\": \"travel\"}\n```", "travel"},
      {"\n\n  {\"skill\":\"billing\"}  \n", "billing"},
      {"```json```json{\"skill\":\"travel\"}``````", "travel"},
      {"```{\"skill\":\"none\"}```", "NO_SKILL"},
      {"```JSON\n{\"skill\":\"travel\"}\n```", std::nullopt},
      {"{\"skill\":\"Travel\"}", std::nullopt},
      {"{\"skill\":\"cooking\"}", std::nullopt},
      {"{\"skill\":3}", std::nullopt},
      {"{\"other\":\"travel\"}", std::nullopt},
      {"travel", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(skill_label_from_reply(c.reply, skills), c.label) << c.reply;
}

TEST(DecideEvalTimes, PositionsUseIntegerDivision) {
  // With no times there is no position to look up, so both figures are 0.
  EXPECT_EQ(decision_time_line({}), "decision time: p50 0 us, p99 0 us\n");
  EXPECT_EQ(decision_time_line({17}), "decision time: p50 17 us, p99 17 us\n");
  // Ten times: position 4 and position 8 of the sorted list.
  EXPECT_EQ(decision_time_line({10, 1, 9, 2, 8, 3, 7, 4, 6, 5}), "decision time: p50 5 us, p99 9 us\n");
  std::vector<uint64_t> hundred_one;
  // The times run down from 1000 to 900, so they must be sorted first. Position i then holds 900 +
  // i: 100 * 50 / 100 = 50 gives 950, and 100 * 99 / 100 = 99 gives 999.
  for (uint64_t i = 0; i < 101; ++i) hundred_one.push_back(1000 - i);
  EXPECT_EQ(decision_time_line(hundred_one), "decision time: p50 950 us, p99 999 us\n");
}

TEST(ExportModelsSummary, OneLinePerModelInNameOrder) {
  ModelsFile file;
  NativeModel plan;
  plan.labels = {"a", "b"};
  // The weights column sums over the labels: two entries for "a" and one for "b" give 3.
  plan.weights = {{{1, 0.5f}, {2, 0.25f}}, {{1, -0.5f}}};
  plan.trained_on = 12;
  NativeModel skill;
  skill.labels = {"x"};
  skill.weights = {{}};
  skill.trained_on = 12345678;
  // Printed as a percentage with one decimal, 93.7%. The plan model leaves this field unset and
  // gets a dash instead.
  skill.holdout_accuracy = 0.937;
  // Added before "plan" on purpose: the expected output lists "plan" first, so the order comes
  // from the names and not from insertion.
  file.models["skill"] = skill;
  file.models["plan"] = plan;
  EXPECT_EQ(models_summary(file),
            "plan   labels   2  weights        3  trained on      12  held-out accuracy -\n"
            "skill  labels   1  weights        0  trained on 12345678  held-out accuracy 93.7%\n");
}

}  // namespace
}  // namespace zelph
