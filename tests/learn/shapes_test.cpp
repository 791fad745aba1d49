#include "learn/shapes.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelph {
namespace {

// A span as the tests write it: kind and text; offsets are checked by
// looking the text up in the question (and separately where they matter).
struct Expected {
  SlotType kind;
  std::string text;
};

std::vector<Expected> kinds_and_texts(const std::vector<SlotSpan>& spans) {
  std::vector<Expected> out;
  for (const SlotSpan& s : spans) out.push_back({s.kind, s.text});
  return out;
}

bool operator==(const Expected& a, const Expected& b) { return a.kind == b.kind && a.text == b.text; }

void PrintTo(const Expected& e, std::ostream* os) { *os << slot_type_name(e.kind) << ":" << e.text; }

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<std::string> vocab;
  std::vector<Expected> spans;
  std::string shape;  // with every span
};

const SlotType D = SlotType::Date, C = SlotType::Code, N = SlotType::Num, T = SlotType::Text;

TEST(ScanSlots, TableOfPatternsAndVocabulary) {
  const std::string sixty_one(61, 'a');
  const std::vector<ScanCase> cases = {
      {"code", "What is the status of INV-1234 ??", {}, {{C, "INV-1234"}}, "what is the status of <code>"},
      {"dates win over numbers", "Revenue for 2024-05 vs 2023-05-17?", {}, {{D, "2024-05"}, {D, "2023-05-17"}},
       "revenue for <date> vs <date>"},
      {"capitalised run and number", "Orders from Acme Corp in 2024", {}, {{T, "Acme Corp"}, {N, "2024"}},
       "orders from <text> in <num>"},
      {"name at the start", "Paris weather", {}, {}, "paris weather"},
      {"a run at the start is no name, whole", "Acme Corp revenue", {}, {}, "acme corp revenue"},
      {"no calendar check", "due 2024-13-45", {}, {{D, "2024-13-45"}}, "due <date>"},
      {"one decimal group", "1,000,000", {}, {{N, "1,000"}, {N, "000"}}, "<num>,<num>"},
      {"quoted string", "say \"hello world\" now", {}, {{T, "hello world"}}, "say \"<text>\" now"},
      {"single quotes", "find 'abc' now", {}, {{T, "abc"}}, "find '<text>' now"},
      {"quote too long", "say \"" + sixty_one + "\"", {}, {}, "say \"" + sixty_one + "\""},
      {"empty quotes", "say \"\" now", {}, {}, "say \"\" now"},
      {"percent needs a word after", "Growth was 12.5%", {}, {{N, "12.5"}}, "growth was <num>%"},
      {"percent kept before a word", "Growth was 12.5%x", {}, {{N, "12.5%"}}, "growth was <num>x"},
      {"code prefix of seven letters", "see abcdefg-1", {}, {{N, "1"}}, "see abcdefg-<num>"},
      {"code of nine digits", "see inv-123456789", {}, {{N, "123456789"}}, "see inv-<num>"},
      {"separators before names", "x,Acme;Beta:Gamma(Delta", {}, {{T, "Acme"}, {T, "Beta"}, {T, "Gamma"}, {T, "Delta"}},
       "x,<text>;<text>:<text>(<text>"},
      {"one capital letter is no name", "ask I am", {}, {}, "ask i am"},
      {"vocabulary in the text's letters", "revenue of acme corp.", {"Acme Corp"}, {{T, "acme corp"}},
       "revenue of <text>"},
      {"vocabulary needs ASCII boundaries", "revenue of acme corporation", {"Acme Corp"}, {},
       "revenue of acme corporation"},
      {"digit after entry", "revenue of acme corp2", {"Acme Corp"}, {}, "revenue of acme corp2"},
      {"longest entry first", "flights to new york", {"york", "new york"}, {{T, "new york"}}, "flights to <text>"},
      {"patterns win over entries", "orders of INV-7", {"inv"}, {{C, "INV-7"}}, "orders of <code>"},
      {"non-ASCII letter is a boundary", "éacme", {"acme"}, {{T, "acme"}}, "é<text>"},
      {"only punctuation", "?!.", {}, {}, ""},
      {"white space collapses", " \t a \n\n b  ", {}, {}, "a b"},
      {"only white space", " \t\n", {}, {}, ""},
      {"blank before the question mark", "what ?", {}, {}, "what"},
      {"empty", "", {"x"}, {}, ""},
      // Later patterns and the vocabulary step around spans taken before,
      // on either side of them.
      {"later kinds skip earlier spans", "INV-12 on 2024-05 cost 7 and 'INV-3' 9", {"cost 7", "on"},
       {{C, "INV-12"}, {T, "on"}, {D, "2024-05"}, {N, "7"}, {C, "INV-3"}, {N, "9"}},
       "<code> <text> <date> cost <num> and '<code>' <num>"},
      {"many numbers in a row", "1 2 3 4 5 6 7 8 9 10 11 12", {"9 10"},
       {{N, "1"}, {N, "2"}, {N, "3"}, {N, "4"}, {N, "5"}, {N, "6"}, {N, "7"}, {N, "8"}, {N, "9"}, {N, "10"}, {N, "11"},
        {N, "12"}},
       "<num> <num> <num> <num> <num> <num> <num> <num> <num> <num> <num> <num>"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = scan_slots(c.text, c.vocab);
    EXPECT_EQ(kinds_and_texts(spans), c.spans);
    for (const SlotSpan& s : spans) {
      ASSERT_LT(s.start, s.end);
      EXPECT_EQ(c.text.substr(s.start, s.end - s.start), s.text);
    }
    EXPECT_EQ(shape_of(c.text, spans), c.shape);
  }
}

// Apostrophes inside words are no quotation marks, and a name is taken
// whole or not at all.
TEST(ScanSlots, ApostrophesAndNamesAtTheStart) {
  const std::vector<ScanCase> cases = {
      {"it's and what's", "It's my first trip to Athens, what's the weather doing?", {}, {{T, "Athens"}},
       "it's my first trip to <text>, what's the weather doing"},
      {"what's before a quoted name", "what's the weather in 'Paris'", {}, {{T, "Paris"}},
       "what's the weather in '<text>'"},
      {"O'Brien opens nothing", "ask O'Brien about 'Top Deal' today", {}, {{T, "Top Deal"}},
       "ask o'brien about '<text>' today"},
      {"O'Brien inside quotes", "find 'O'Brien' now", {}, {{T, "O'Brien"}}, "find '<text>' now"},
      {"quoted at the start", "'quoted' words", {}, {{T, "quoted"}}, "'<text>' words"},
      {"quotes after a letter still close", "say 'hi' and 'bye'", {}, {{T, "hi"}, {T, "bye"}},
       "say '<text>' and '<text>'"},
      {"non-ASCII letters around an apostrophe", "l'été de 'Nice'", {}, {{T, "Nice"}}, "l'été de '<text>'"},
      {"Abu Dhabi at the start", "Abu Dhabi weather, please.", {}, {}, "abu dhabi weather, please"},
      {"Abu Dhabi inside", "weather in Abu Dhabi, please.", {}, {{T, "Abu Dhabi"}}, "weather in <text>, please"},
      {"a name after the leading run", "Paris, Abu Dhabi and Rome", {}, {{T, "Abu Dhabi"}, {T, "Rome"}},
       "paris, <text> and <text>"},
      {"white space before the run", " Abu Dhabi weather", {}, {{T, "Abu Dhabi"}}, "<text> weather"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = scan_slots(c.text, c.vocab);
    EXPECT_EQ(kinds_and_texts(spans), c.spans);
    for (const SlotSpan& s : spans) EXPECT_EQ(c.text.substr(s.start, s.end - s.start), s.text);
    EXPECT_EQ(shape_of(c.text, spans), c.shape);
  }
}

TEST(ScanSlots, UnicodeDigitsSpacesAndBoundaries) {
  // Arabic-Indic digits are decimal digits.
  const std::string arabic = "total \xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-\xD9\xA0\xD9\xA5 sales";
  auto spans = scan_slots(arabic, {});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].kind, D);
  EXPECT_EQ(spans[0].start, 6u);
  EXPECT_EQ(spans[0].end, 6u + 8 + 1 + 4);

  // A letter outside ASCII is a word character: no boundary before "INV".
  EXPECT_EQ(kinds_and_texts(scan_slots("\xC3\xA9INV-12", {})), (std::vector<Expected>{{N, "12"}}));
  // A no-break space separates a capitalised name.
  EXPECT_EQ(kinds_and_texts(scan_slots("orders\xC2\xA0" "Acme", {})), (std::vector<Expected>{{T, "Acme"}}));
  // A non-ASCII letter right after the digits leaves no boundary there.
  EXPECT_EQ(kinds_and_texts(scan_slots("INV-12\xC3\xA9", {})), (std::vector<Expected>{}));
  // A non-ASCII digit is one more digit of the code.
  EXPECT_EQ(kinds_and_texts(scan_slots("INV-12\xD9\xA3", {})), (std::vector<Expected>{{C, "INV-12\xD9\xA3"}}));
}

TEST(ScanSlots, VocabularyOffsetsAreThoseOfTheInput) {
  // Kelvin sign lowers to one byte, each U+0130 lowers to three: offsets in
  // the lowered copy drift, spans must not.
  const std::string kelvin = "\xC4\xB0\xC4\xB0 open \xE2\x84\xAAiosk now";
  auto spans = scan_slots(kelvin, {"kiosk"});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 10u);
  EXPECT_EQ(spans[0].end, 17u);
  EXPECT_EQ(spans[0].text, "\xE2\x84\xAAiosk");
  EXPECT_EQ(shape_of(kelvin, spans), "i\xCC\x87i\xCC\x87 open <text> now");

  // U+0130 lowers to "i" plus a combining dot: full case mapping, not simple.
  const std::string izmir = "to \xC4\xB0ZMIR today";
  spans = scan_slots(izmir, {"\xC4\xB0zmir"});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].text, "\xC4\xB0ZMIR");
  EXPECT_EQ(spans[0].start, 3u);
  EXPECT_TRUE(scan_slots(izmir, {"izmir"}).empty());

  // A capital sigma at the end of the stretch lowers to the final sigma, so
  // only the entry written with the final form matches it.
  const std::string odos = "map of \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 now";  // ΟΔΟΣ
  spans = scan_slots(odos, {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"});      // οδος
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].text, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3");
  EXPECT_EQ(spans[0].start, 7u);
  EXPECT_TRUE(scan_slots(odos, {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}).empty());  // οδοσ
}

TEST(ShapeOf, SubsetsKeepTheirLettersAndSigmaIsFinal) {
  const std::string q = "Orders of ACME on 2024-05-01";
  const auto spans = scan_slots(q, {});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(shape_of(q, {spans[1]}), "orders of acme on <date>");
  EXPECT_EQ(shape_of(q, {}), "orders of acme on 2024-05-01");
  EXPECT_EQ(shape_of("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91", {}),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1");  // "οδος σα"
  // Spans that do not fit the text are ignored, not trusted.
  EXPECT_EQ(shape_of("ab", {SlotSpan{"x", 1, 9, SlotType::Num}}), "ab");
}

}  // namespace
}  // namespace zelph
