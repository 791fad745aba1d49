// A run as the index holds it (its folded words) and the bound on the size
// of a requester's text that may meet it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "learn/context_runs.hpp"
#include "learn/run_index.hpp"
#include "support/requester_texts.hpp"

namespace zelph {
namespace run_index_test {
namespace {

using test::Requester;

// A run is held as its folded words; written back, the words of a script
// written with spaces stand apart and the others together, and a run of no
// word is empty.
TEST(RunIndex, ARunIsWrittenBackFromItsFoldedWords) {
  EXPECT_EQ(written_run_text(folded_pattern("JANE   ROE")), "jane roe");
  EXPECT_EQ(written_run_text(folded_pattern("김민준 님")), "김민준님");
  EXPECT_EQ(written_run_text(folded_pattern(" !!! ")), "");
}

// A run of any kind but the question is met only where the requester's
// text of that kind is of the learner's order of size: a list of guesses is
// not read.
TEST(RunIndex, ARequesterTextFarLongerThanTheLearnersMeetsNoRun) {
  const ContextRun jane{TextKind::History, "jane", 100};
  auto history_of = [](size_t bytes) {
    std::string text = "I am jane.";
    while (text.size() < bytes) text += " x";
    Requester t;
    t.add(TextKind::History, text);
    return t;
  };
  EXPECT_TRUE(history_of(100).writes(jane));
  EXPECT_TRUE(history_of(requester_bytes_bound(100)).writes(jane));
  EXPECT_FALSE(history_of(requester_bytes_bound(100) + 2).writes(jane));
  // Without the learner's bytes, the run's own stand for them.
  EXPECT_TRUE(history_of(requester_bytes_bound(4)).writes(ContextRun{TextKind::History, "jane"}));
  EXPECT_FALSE(history_of(requester_bytes_bound(4) + 2).writes(ContextRun{TextKind::History, "jane"}));
  // The question is every asker's: no bound.
  Requester asked;
  asked.set_question(std::string(10000, 'x') + " jane");
  EXPECT_TRUE(asked.writes(ContextRun{TextKind::Question, "jane", 10}));
  // Narrowing keeps the larger of the two turns' sizes.
  const ContextRuns narrowed = narrow_context_runs({{TextKind::History, "jane roe", 300}}, {{TextKind::History, "jane", 900}});
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0].bytes, 900u);
}

// The size bound saturates: a learner's size read from an import near the
// top of its range bounds nothing rather than wrapping to a few bytes.
TEST(RunIndex, TheSizeBoundSaturates) {
  EXPECT_EQ(requester_bytes_bound(uint64_t{1} << 62), UINT64_MAX);
  Requester t;
  t.add(TextKind::System, "Jane Roe");
  EXPECT_TRUE(t.writes(ContextRun{TextKind::System, "jane roe", uint64_t{1} << 62}));
  EXPECT_TRUE(t.writes(ContextRun{TextKind::System, "jane roe", UINT64_MAX}));
}

}  // namespace
}  // namespace run_index_test
}  // namespace zelph
