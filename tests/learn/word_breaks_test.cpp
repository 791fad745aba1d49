// Where the words of a script written without spaces end, as ICU's
// dictionaries find them, and the spans the check need not split.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api/route_request.hpp"
#include "learn/context_runs.hpp"
#include "learn/dictionary_letters.hpp"
#include "learn/request_texts.hpp"
#include "learn/run_check.hpp"
#include "learn/text_fold.hpp"
#include "learn/word_breaks.hpp"

namespace zelph {
namespace word_breaks_test {
namespace {

// The check splits a span of a script written without spaces into words
// only where the span holds a letter of the runs it looks for; any other
// span is one word. Texts drawn from pieces that make words inside longer
// words, across punctuation and beside other scripts: the check finds what
// a search of the learner's stream, every span split, finds.
TEST(WordBreaks, SpansWithoutTheRunsLettersChangeNothingFound) {
  ASSERT_TRUE(dictionary_breaks_loaded()) << "ICU's word break data is missing";
  const std::vector<std::string> pieces{"東京都", "京都", "支店", "山田", "花子", "様", "です", "。", "、", "お客様は",
                                        " ", "ผม", "ชื่อ", "สมชาย", "Jane", "-", "ガス", "料金", ".", "@", "_"};
  const std::vector<std::string> runs{"京都支店", "山田花子", "花子", "東京", "ชาย", "สมชาย", "支店 jane", "ガス料金"};
  std::mt19937 rng(92);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const size_t count = 1 + rng() % 10;
    for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    RequestTexts learner;
    learner.add(TextKind::System, text);
    RouteRequest r;
    r.messages.push_back(ChatMessage{"system", text, {}, std::nullopt});
    r.messages.push_back(ChatMessage::user("?"));
    ContextRunList all;
    bool writes_all = true;
    for (const std::string& run : runs) {
      const bool split_everywhere =
          find_run(learner.canonical(TextKind::System), folded_pattern(run), 0, true) != std::string_view::npos;
      all.push_back(ContextRun{TextKind::System, run});
      writes_all = writes_all && split_everywhere;
      ASSERT_EQ(request_writes(r, ContextRuns{ContextRun{TextKind::System, run}}), split_everywhere)
          << text << " / " << run;
      // The learner, looking for a constant, splits only the spans that hold
      // its letters, and finds the runs it finds splitting all.
      DictionaryLetters wanted;
      wanted.add_from(fold_text(run));
      const RequestTexts narrowed = RequestTexts::of_request(r, &wanted);
      ASSERT_EQ(find_context_runs({run}, narrowed), find_context_runs({run}, RequestTexts::of_request(r)))
          << text << " / " << run;
    }
    // All at once: their stretches and letters together decide.
    ASSERT_EQ(request_writes(r, ContextRuns(all)), writes_all) << text;
  }
}

}  // namespace
}  // namespace word_breaks_test
}  // namespace zelph
