// The one estimate and the one rule: which step runs where, for the shapes
// of input whose cost is not in their bytes alone.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/work_estimate.hpp"

namespace zelph {
namespace {

std::string times(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string chat_body(const std::string& content) {
  return R"({"messages":[{"role":"user","content":")" + content + R"("}]})";
}

enum class Where { Thread, Pool };

TEST(WorkEstimate, WhichStepRunsWhere) {
  struct Case {
    const char* name;
    WorkStep step;
    std::string text;
    bool split_dictionary;  // ReadTexts only
    Where where;
  };
  const std::string japanese = "お客様は山田花子様です。";  // 36 bytes, all split by dictionary
  const std::string tool_call = R"({"id":"c","type":"function","function":{"name":"f","arguments":"{}"}},)";
  const std::vector<Case> cases = {
      // A body, parsed and made into a request.
      {"small ascii body", WorkStep::ReadBody, chat_body("What is the weather in Berlin?"), false, Where::Thread},
      {"1.5 MB of ascii", WorkStep::ReadBody, chat_body(std::string(1'500'000, 'a')), false, Where::Thread},
      {"200 KB of \\n escapes", WorkStep::ReadBody, chat_body(times("\\n", 100'000)), false, Where::Pool},
      {"420 KB of \\u escapes", WorkStep::ReadBody, chat_body(times("\\u00e9", 70'000)), false, Where::Pool},
      {"the same bytes unescaped", WorkStep::ReadBody, chat_body(std::string(420'000, 'n')), false, Where::Thread},
      {"5,000 tool calls", WorkStep::ReadBody, "[" + times(tool_call, 5'000) + "0]", false, Where::Pool},
      {"5,000 empty values", WorkStep::ReadBody, "[" + times("{},", 5'000) + "0]", false, Where::Pool},
      {"600 KB outside ascii", WorkStep::ReadBody, chat_body(times("é", 300'000)), false, Where::Pool},
      {"600 KB of ascii", WorkStep::ReadBody, chat_body(std::string(600'000, 'e')), false, Where::Thread},
      {"over 2 MB by its bytes", WorkStep::ReadBody, std::string(2'000'001, ' '), false, Where::Pool},
      // Texts read word by word: the look-up, the check, learning.
      {"a question", WorkStep::ReadTexts, "What is the weather in Berlin?", true, Where::Thread},
      {"40 KB of ascii", WorkStep::ReadTexts, std::string(40'000, 'a'), true, Where::Thread},
      {"60 KB of ascii", WorkStep::ReadTexts, std::string(60'000, 'a'), true, Where::Pool},
      {"16 MiB question", WorkStep::ReadTexts, std::string(16 << 20, 'a'), true, Where::Pool},
      {"10 KB latin outside ascii", WorkStep::ReadTexts, times("é", 5'000), true, Where::Thread},
      {"30 KB latin outside ascii", WorkStep::ReadTexts, times("é", 15'000), true, Where::Pool},
      {"8 KB japanese split", WorkStep::ReadTexts, times(japanese, 220), true, Where::Pool},
      {"8 KB japanese unsplit", WorkStep::ReadTexts, times(japanese, 220), false, Where::Thread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkCounts counts = c.step == WorkStep::ReadBody ? count_json_body(c.text)
                                                     : count_text(c.text, c.split_dictionary, kTextUnitsOnThread);
    if (c.step == WorkStep::ReadTexts) counts.texts = 1;
    EXPECT_EQ(runs_on_pool(c.step, counts) ? Where::Pool : Where::Thread, c.where);
    // A look that stops early decides as the whole look does.
    WorkCounts whole =
        c.step == WorkStep::ReadBody ? count_json_body(c.text, UINT64_MAX) : count_text(c.text, c.split_dictionary);
    if (c.step == WorkStep::ReadTexts) whole.texts = 1;
    EXPECT_EQ(runs_on_pool(c.step, whole), runs_on_pool(c.step, counts));
  }
}

// The look stops once it has decided: a body of megabytes of escapes is not
// looked at to its end, nor a text whose bytes decide.
TEST(WorkEstimate, LookStopsOnceDecided) {
  const std::string escapes = chat_body(times("\\n", 990'000));
  const WorkCounts body = count_json_body(escapes);
  EXPECT_TRUE(runs_on_pool(WorkStep::ReadBody, body));
  EXPECT_LT(body.escapes, 990'000u / 4);
  EXPECT_EQ(body.bytes, escapes.size());

  const std::string japanese = times("山田", 3'000'000);  // 18 MB
  const WorkCounts text = count_text(japanese, true, kTextUnitsOnThread);
  EXPECT_EQ(text.other, 0u);  // the bytes alone decided
  EXPECT_GE(text_units(text), kTextUnitsOnThread);
  const WorkCounts prefix = count_text(std::string_view(japanese).substr(0, 30'000), true, kTextUnitsOnThread);
  EXPECT_LT(prefix.other, 30'000u);  // stopped within the text
  EXPECT_GE(text_units(prefix), kTextUnitsOnThread);
}

// The body's bytes are counted many at once: every length, past the point
// where a narrow counter would wrap, counts what one byte at a time does.
TEST(WorkEstimate, BodyCountsAreExactAtEveryLength) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab\\,:[{}]\" \xc3\xa9\xe6\x9d\xb1";
  for (const size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{255 * 16},
                            size_t{255 * 16 + 1}, size_t{256 * 16 + 7}, size_t{70'001}}) {
    SCOPED_TRACE(size);
    std::string text(size, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    // A run of one byte throughout, the worst case of a lane's count.
    for (const char fill : {'\\', ','}) {
      for (const std::string& body : {text, std::string(size, fill)}) {
        WorkCounts want;
        for (const char ch : body) {
          const auto b = static_cast<unsigned char>(ch);
          want.other += b >> 7;
          want.escapes += b == '\\' ? 1 : 0;
          want.values += (b == ',' || b == ':' || b == '[' || b == '{') ? 1 : 0;
        }
        const WorkCounts got = count_json_body(body, UINT64_MAX);
        EXPECT_EQ(got.bytes, body.size());
        EXPECT_EQ(got.other, want.other);
        EXPECT_EQ(got.escapes, want.escapes);
        EXPECT_EQ(got.values, want.values);
      }
    }
  }
}

TEST(WorkEstimate, TextUnitsByCharacter) {
  EXPECT_EQ(text_work("abc", true), 3u);
  EXPECT_EQ(text_work("é", true), 2u * kOtherByteWork);
  EXPECT_EQ(text_work("東", true), 3u * kDictionaryByteWork);
  EXPECT_EQ(text_work("東", false), 3u * kOtherByteWork);
  EXPECT_EQ(text_units(WorkCounts{.bytes = 10, .texts = 2, .runs = 1}), 10u + 2 * kWorkPerText + kWorkPerRun);
  EXPECT_EQ(dictionary_bytes("abc 東京 สมชาย 김민준"), 6u + 15u);
  // Saturates, never wraps.
  EXPECT_EQ(estimate_ns(WorkStep::ReadBody, WorkCounts{.bytes = UINT64_MAX, .values = UINT64_MAX}), UINT64_MAX);
}

}  // namespace
}  // namespace zelph
