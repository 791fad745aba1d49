#include "learn/word_automaton.hpp"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "learn/request_texts.hpp"
#include "learn/run_index.hpp"

namespace zelph {
namespace {

bool is_separator(char c) { return c == kWordSep || c == kInner; }

// The plain search the automaton must agree with: every place the run's
// first word stands, the whole run compared there.
size_t reference_find(std::string_view stream, std::string_view pattern, size_t from, bool on_boundaries) {
  if (pattern.size() < 2) return std::string_view::npos;
  for (size_t start = from; start + pattern.size() <= stream.size(); ++start) {
    bool ok = on_boundaries ? stream[start] == kWordSep : is_separator(stream[start]);
    for (size_t i = 1; ok && i < pattern.size(); ++i) {
      ok = pattern[i] == kWordSep ? is_separator(stream[start + i]) : pattern[i] == stream[start + i];
    }
    if (ok && (!on_boundaries || stream[start + pattern.size() - 1] == kWordSep)) return start;
  }
  return std::string_view::npos;
}

// Feeds `stream` to `search` in pieces of 1 to `longest` bytes, cut anywhere.
void read_in_pieces(RunAutomaton::Search& search, std::string_view stream, size_t longest, std::mt19937& rng) {
  for (size_t at = 0; at < stream.size();) {
    const size_t piece = 1 + rng() % longest;
    search.read(stream.substr(at, piece));
    at += piece;
  }
}

// Streams of texts, some written as one identifier (its words joined by
// kInner) or holding identifiers and words of a dictionary script.
std::string random_stream(std::mt19937& rng) {
  const std::vector<std::string> pieces{"jane", "doe", "-",  ".",  " ",  "acme", "corp",
                                        "山田", "花子", "様", "、", "@", "_"};
  std::string stream;
  const size_t texts = 1 + rng() % 3;
  for (size_t t = 0; t < texts; ++t) {
    std::string text;
    const size_t count = 1 + rng() % 8;
    for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    EXPECT_TRUE(append_text(stream, rng() % 4 == 0 ? TextKind::User : TextKind::System, text));
  }
  return stream;
}

// Every run is found where the plain search finds it, alone and with the
// others, on word boundaries or not, from any offset, fed whole or in
// pieces cut anywhere.
TEST(WordAutomaton, FindsWhatThePlainSearchFinds) {
  const std::vector<std::string> runs{"jane", "jane doe", "doe", "acme corp", "corp jane", "山田", "山田花子",
                                      "花子 jane", "doe doe", "jane jane jane", "acme"};
  std::vector<std::string> patterns;
  for (const std::string& run : runs) patterns.push_back(folded_pattern(run));
  patterns.emplace_back();  // a run of no word: never found
  const RunAutomaton together(patterns);
  std::mt19937 rng(5);
  for (int n = 0; n < 3000; ++n) {
    const std::string stream = random_stream(rng);
    for (const bool on_boundaries : {true, false}) {
      RunAutomaton::Search search(together, on_boundaries);
      read_in_pieces(search, stream, 7, rng);
      size_t expected_left = 0;
      for (size_t i = 0; i < patterns.size(); ++i) {
        const size_t want = reference_find(stream, patterns[i], 0, on_boundaries);
        ASSERT_EQ(search.found(i), want != std::string_view::npos) << stream << " / " << i << " / " << on_boundaries;
        expected_left += want == std::string_view::npos ? 1 : 0;
        const size_t from = rng() % (stream.size() + 1);
        ASSERT_EQ(find_run(stream, patterns[i], from, on_boundaries),
                  reference_find(stream, patterns[i], from, on_boundaries))
            << stream << " / " << i << " from " << from;
      }
      ASSERT_EQ(search.left(), expected_left);
    }
  }
}

std::string repeated(std::string_view word, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += word;
  }
  return out;
}

// The separator after each word of a text: `groups` gives, in turn, how
// many words each joined word holds (kInner between its words); empty: a
// boundary after every word; `shuffled`: the sizes drawn from `groups` at
// random instead.
std::vector<char> separators(size_t words, const std::vector<size_t>& groups, bool shuffled, std::mt19937& rng) {
  std::vector<char> out;
  size_t g = 0;
  while (out.size() < words) {
    size_t size = 1;
    if (!groups.empty()) size = shuffled ? groups[rng() % groups.size()] : groups[g++ % groups.size()];
    for (size_t i = 1; i < size && out.size() + 1 < words; ++i) out.push_back(kInner);
    out.push_back(kWordSep);
  }
  out.resize(words);
  return out;
}

// A search costs steps in proportion to the words it reads and the runs'
// words, whatever the runs: long runs of one repeated word (each place of
// the first word is a place the whole run might start) against a text of
// that word, the case where comparing each run at each such place read the
// text once per word of the runs; and runs of many lengths that all end
// where a text of joined words ends a word, most of them starting within a
// joined word there, at every boundary of the text.
TEST(WordAutomaton, StepsStayWithinTheWordsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> runs;
    std::vector<size_t> groups;  // words of the text's joined words (none: each word its own)
    bool shuffled = false;
  };
  auto same = [](size_t count, size_t words, std::string_view tail = "") {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      std::string run = repeated("w", words);
      if (!tail.empty()) run += " " + std::string(tail) + std::to_string(i);
      out.push_back(run);
    }
    return out;
  };
  auto lengths = [](size_t from, size_t to, size_t step = 1) {
    std::vector<std::string> out;
    for (size_t n = from; n <= to; n += step) out.push_back(repeated("w", n));
    return out;
  };
  const std::vector<Case> cases{
      {"a few runs", same(3, 4000), {}},
      {"16 runs of 4,000 words", same(16, 4000), {}},
      {"17 runs", same(17, 4000), {}},
      {"1,000 runs, each a word longer", lengths(1, 1000), {}},
      {"1,000 runs that differ in their last word", same(1000, 40, "x"), {}},
      {"16 runs against words joined in twos", same(16, 4000), {2}},
      {"16 runs whose last word is never written", same(16, 3999, "x"), {}},
      // Runs of odd length never start on a boundary: each boundary ends
      // half the runs, all starting within a joined word.
      {"1,000 runs of every length against words joined in twos", lengths(1, 1000), {2}},
      {"1,000 runs of every length against joined words of 2 and 4 words", lengths(1, 1000), {2, 4}, true},
      {"1,000 runs of every length against joined words of 3 to 7 words", lengths(1, 1000), {3, 4, 5, 6, 7}, true},
      {"100 runs of every length against words joined in threes", lengths(1, 100), {3}},
      {"1,000 runs, three words apart, against joined words of 2 and 3 words", lengths(3, 3000, 3), {2, 3}, true},
      {"1,000 runs of every length against words joined in twos and alone", lengths(1, 1000), {2, 1}},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<std::string> patterns;
    uint64_t pattern_words = 0;
    for (const std::string& run : c.runs) {
      patterns.push_back(folded_pattern(run));
      pattern_words += static_cast<uint64_t>(std::count(patterns.back().begin(), patterns.back().end(), kWordSep)) - 1;
    }
    const RunAutomaton automaton(patterns);
    // 46 KB of the word.
    const std::vector<char> seps = separators(46 * 1024 / 2, c.groups, c.shuffled, rng);
    std::string stream(1, kWordSep);
    for (const char sep : seps) {
      stream += "w";
      stream.push_back(sep);
    }
    const uint64_t text_words = seps.size();
    RunAutomaton::Search search(automaton);
    search.read(stream);
    const uint64_t steps = automaton.build_steps() + search.steps();
    EXPECT_LE(steps, 4 * (text_words + pattern_words)) << c.name;
    // And what it finds is what the plain search finds.
    size_t left = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
      const size_t want = reference_find(stream, patterns[i], 0, true);
      left += want == std::string_view::npos ? 1 : 0;
      if (i % (1 + patterns.size() / 50) != 0) continue;
      EXPECT_EQ(search.where_found(i), want) << c.name << " / run " << i;
    }
    EXPECT_EQ(search.left(), left) << c.name;
  }
}

// Runs of many lengths that end alike, against streams of few words joined
// at random: where each is found first is where the plain search finds it,
// fed whole or in pieces.
TEST(WordAutomaton, FindsNestedRunsOfManyLengthsWhereThePlainSearchDoes) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    std::vector<std::string> patterns;
    const size_t count = 5 + rng() % 120;
    for (size_t i = 0; i < count; ++i) {
      std::string run = repeated("w", 1 + rng() % 150);
      if (rng() % 4 == 0) run = (rng() % 2 == 0 ? "v " : "w v ") + run;
      if (rng() % 8 == 0) run += " v";
      patterns.push_back(folded_pattern(run));
    }
    const RunAutomaton automaton(patterns);
    std::vector<size_t> groups;
    for (size_t g = 1 + rng() % 3; g-- > 0;) groups.push_back(1 + rng() % 5);
    const std::vector<char> seps = separators(200 + rng() % 2000, groups, rng() % 2 == 0, rng);
    std::string stream(1, kWordSep);
    for (const char sep : seps) {
      stream += rng() % 40 == 0 ? "v" : "w";
      stream.push_back(sep);
    }
    RunAutomaton::Search search(automaton);
    read_in_pieces(search, stream, 300, rng);
    size_t left = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
      const size_t want = reference_find(stream, patterns[i], 0, true);
      left += want == std::string_view::npos ? 1 : 0;
      ASSERT_EQ(search.where_found(i), want) << n << " / run " << i;
    }
    ASSERT_EQ(search.left(), left) << n;
  }
}

// A run is reported where it ends, once, with the place it starts at; a
// place that is not a word boundary starts none.
TEST(WordAutomaton, ReportsWhereARunStarts) {
  const RunAutomaton automaton({folded_pattern("acme corp"), folded_pattern("corp")});
  std::string stream;
  ASSERT_TRUE(append_text(stream, TextKind::System, "acme_corp"));  // one identifier: its words joined
  ASSERT_TRUE(append_text(stream, TextKind::System, "x acme corp"));
  RunAutomaton::Search search(automaton);
  search.read(stream);
  EXPECT_EQ(search.where_found(0), reference_find(stream, folded_pattern("acme corp"), 0, true));
  EXPECT_EQ(search.where_found(1), reference_find(stream, folded_pattern("corp"), 0, true));
  EXPECT_NE(search.where_found(0), std::string_view::npos);
  EXPECT_EQ(search.left(), 0u);
}

}  // namespace
}  // namespace zelph
