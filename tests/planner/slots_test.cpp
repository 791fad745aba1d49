/*
 * Exercises the path from a question in plain words to typed parameter values. build_slot_specs
 * turns a catalog operation into specs, fill_slots searches the question for a value for each spec
 * and yields either a JSON object or a SlotOutcome naming what went wrong, and check_slot_fill
 * then tells whether the numbers, dates and codes in the question were used. The helpers for
 * phrases, lower-casing and number reading are tested alone as well. Positions are half-open byte
 * ranges, so non-ASCII letters shift them by more than one.
 */
#include "planner/slots.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/serialize.hpp>

#include "util/json_write.hpp"
#include "util/regex.hpp"

// The records are written with designated initialisers naming only the
// fields a case sets; the others keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelph {
namespace {

namespace json = boost::json;

// Fields not set here keep their defaults. Such a spec counts as required: fill_slots reports
// Missing when it finds no value for it.
SlotSpec spec(std::string name, std::string type) {
  SlotSpec s;
  s.name = std::move(name);
  s.type = std::move(type);
  return s;
}

SlotSpec enum_spec(std::string name, std::vector<std::string> values) {
  SlotSpec s = spec(std::move(name), "enum");
  s.values = std::move(values);
  return s;
}

// The pattern has to compile, because the result is dereferenced at once. The group keeps an
// alternation together between the two anchors.
SlotSpec with_pattern(SlotSpec s, std::string_view pattern) {
  s.pattern = *compile_pattern(pattern, "^(?:", ")$");
  return s;
}

// The filled values as compact JSON, or the outcome's debug text.
std::string fill_text(std::string_view question, const std::vector<SlotSpec>& specs,
                      const json::object& preset = {}) {
  auto r = fill_slots(question, specs, {}, preset);
  if (auto* o = std::get_if<json::object>(&r)) return write_json(*o);
  // Any alternative other than these two would make std::get throw and so fail the test.
  return std::get<SlotOutcome>(r).debug_text();
}

TEST(BuildSlotSpecs, ParametersInByteOrderWithTheirMatchers) {
  PlanCatalog catalog;
  PlanOperation op{.name = "op", .description = "d"};
  op.params["b"] = PlanParam{.type = "number", .pattern = "[0-9]+", .min = 1.0, .max_len = 3};
  // Byte order puts "A" (0x41) before "a" (0x61) and "b" (0x62), although b is added first.
  op.params["A"] = PlanParam{.type = "enum", .values = {"x"}, .optional = true};
  op.params["a"] = PlanParam{.type = "date", .default_value = json::value("2024-01-01")};
  // Compiled patterns are looked up by operation and parameter name together, so this key has to
  // match the names used above.
  catalog.patterns[{"op", "b"}] = *compile_pattern("[0-9]+", "^(?:", ")$");
  catalog.operations.push_back(op);

  auto specs = build_slot_specs(catalog, op);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "A");
  EXPECT_EQ(specs[1].name, "a");
  EXPECT_EQ(specs[2].name, "b");
  EXPECT_TRUE(specs[0].optional);
  EXPECT_EQ(specs[0].values, std::vector<std::string>{"x"});
  EXPECT_EQ(specs[1].type, "date");
  EXPECT_EQ(*specs[1].default_value, json::value("2024-01-01"));
  EXPECT_EQ(specs[2].min, 1.0);
  // The handle shares the catalog's compiled program.
  EXPECT_EQ(specs[2].pattern.get(), catalog.patterns.at({"op", "b"}).get());
  EXPECT_EQ(specs[0].pattern, nullptr);
  // The operation passed in supplies the parameters; it does not have to be listed in the catalog.
  EXPECT_TRUE(build_slot_specs(catalog, PlanOperation{.name = "empty", .description = "d"}).empty());
}

TEST(SlotOutcome, DebugText) {
  EXPECT_EQ(SlotOutcome::missing("date").debug_text(), R"(Missing("date"))");
  EXPECT_EQ(SlotOutcome::ambiguous("n").debug_text(), R"(Ambiguous("n"))");
  EXPECT_EQ(SlotOutcome::needs_choice({"region", "year"}).debug_text(), R"(NeedsChoice(["region", "year"]))");
  // Quotes, backslashes and line breaks inside a name are escaped, so the debug text stays on one
  // line with clear limits.
  EXPECT_EQ(SlotOutcome::unfillable("a\"b\\c").debug_text(), R"(Unfillable("a\"b\\c"))");
  EXPECT_EQ(SlotOutcome::missing("a\nb").debug_text(), R"(Missing("a\nb"))");
}

TEST(FindPhrase, WordBoundedWithPluralS) {
  struct Case {
    std::string question;  // already lower-cased
    std::string phrase;
    std::optional<std::pair<size_t, size_t>> span;
  };
  // A trailing plural s is allowed but left out of the span: "invoices" at 8 gives 8 to 15, not
  // 16. Any further ASCII letter blocks the match, as in "invoiced" and "invoicess", while a
  // hyphen does not. In "ünited eu" the first letter takes two bytes, so eu starts at 8. An empty
  // phrase finds nothing.
  const std::vector<Case> cases = {
      {"show my invoices", "invoice", std::make_pair(8, 15)},
      {"show my invoiced items", "invoice", std::nullopt},
      {"invoices", "invoice", std::make_pair(0, 7)},
      {"invoicess", "invoice", std::nullopt},
      {"neutral", "eu", std::nullopt},
      {"eu-wide rules", "eu", std::make_pair(0, 2)},
      {"fleu eu", "eu", std::make_pair(5, 7)},          // a blocked occurrence, then a free one
      {"pay by credit card", "Credit Card", std::make_pair(7, 18)},  // the phrase is lower-cased
      {"ünited eu", "eu", std::make_pair(8, 10)},
      {"éeu", "eu", std::make_pair(2, 4)},  // a non-ASCII letter does not block
      {"anything", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_phrase(c.question, c.phrase), c.span) << c.question << " / " << c.phrase;
  }
}

TEST(LoweredQuestion, MapsBackToTheQuestionAsWritten) {
  // "İ" is two bytes but lowers to three; the final sigma rule applies.
  const std::string q = "İİ NEW YORK ΟΔΟΣ";
  LoweredQuestion lowered(q);
  EXPECT_EQ(lowered.text(), "i\u0307i\u0307 new york \u03bf\u03b4\u03bf\u03c2");
  auto found = find_phrase(lowered.text(), "new york");
  ASSERT_TRUE(found);
  // In the lowered text "new york" spans 7 to 15, after two three-byte letters and a space. In the
  // question those letters take two bytes each, so the span maps back to 5 to 13.
  EXPECT_EQ(lowered.to_source(found->first, found->second), std::make_pair(size_t{5}, size_t{13}));
  EXPECT_EQ(q.substr(5, 8), "NEW YORK");
  // A span that begins inside one character's lower-case form widens to it.
  EXPECT_EQ(lowered.to_source(1, 3), std::make_pair(size_t{0}, size_t{2}));
}

TEST(EnumValueMatches, OffsetsInTheQuestionAsWritten) {
  // "york" is reported although it lies inside "New York": overlaps between values are not removed
  // at this stage. The underscore in new_york matches a space in the question.
  SlotSpec s = enum_spec("city", {"york", "new_york"});
  s.aliases["new_york"] = {"big apple"};
  LoweredQuestion q("İİ New York or the big apple");
  auto m = enum_value_matches(q, s);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (EnumValueMatch{"york", 9, 13}));
  // "new york" (8 bytes) is found before "big apple" (9 bytes): the longer wins.
  EXPECT_EQ(m[1], (EnumValueMatch{"new_york", 21, 30}));
}

TEST(NumberCandidates, CleaningBoundsAndIntegers) {
  // Lays the texts out as if one byte separated them, so "10" and "20" get the spans 0 to 2 and 3
  // to 5. The used ranges passed below refer to these offsets.
  auto spans = [](std::vector<std::string> texts) {
    std::vector<SlotSpan> out;
    size_t at = 0;
    for (auto& t : texts) {
      out.push_back({t, at, at + t.size(), SlotType::Num});
      at += t.size() + 1;
    }
    return out;
  };
  // Writes integers and floats differently, so "12" and "12.0" in an expectation also tell which
  // type the candidate holds.
  auto values = [&](const std::vector<std::string>& texts, const SlotSpec& s,
                    const std::vector<std::pair<size_t, size_t>>& used = {}) {
    std::vector<std::string> out;
    auto all = spans(texts);
    for (const auto& c : number_candidates(all, used, s)) {
      if (auto* i = std::get_if<int64_t>(&c.value)) {
        out.push_back(std::to_string(*i));
      } else {
        out.push_back(format_json_f64(std::get<double>(c.value)));
      }
    }
    return out;
  };
  SlotSpec number = spec("n", "number");
  // Percent signs and commas are removed before reading. A comma is never a decimal point, so
  // "3,5" becomes 35.
  EXPECT_EQ(values({"5%", "1,250", "3,5", "2.5", "7%%"}, number),
            (std::vector<std::string>{"5.0", "1250.0", "35.0", "2.5", "7.0"}));
  SlotSpec integer = spec("i", "integer");
  // An integer slot drops "2.5" but takes "12.0" as 12. The value 2^53 + 1 keeps its last digit,
  // which a double would lose, and the twenty nines exceed int64_t and are skipped.
  EXPECT_EQ(values({"2.5", "12.0", "12", "9007199254740993", "99999999999999999999"}, integer),
            (std::vector<std::string>{"12", "12", "9007199254740993"}));
  // The bound is 2^53 as a float; 2^53 + 1 lies above it, although the two
  // are the same float.
  integer.max = 9007199254740992.0;
  EXPECT_EQ(values({"9007199254740992", "9007199254740993"}, integer),
            (std::vector<std::string>{"9007199254740992"}));
  // Both bounds are inclusive: 15 and 20 pass, 10 and 21 do not.
  number.min = 15;
  number.max = 20;
  EXPECT_EQ(values({"10", "15", "20", "21"}, number), (std::vector<std::string>{"15.0", "20.0"}));
  // A span already used is no candidate.
  EXPECT_EQ(values({"10", "20"}, spec("n", "number"), {{0, 2}}), (std::vector<std::string>{"20.0"}));
}

TEST(FillSlots, QuestionsAndTheirValues) {
  // "New York" matches both values, and the longer one has to win; "York" alone still gives york.
  SlotSpec city = enum_spec("city", {"new york", "york"});
  SlotSpec method = enum_spec("method", {"credit_card", "cash"});
  SlotSpec doc = enum_spec("doc", {"invoice"});
  SlotSpec apple = enum_spec("city", {"new_york", "boston"});
  apple.aliases["new_york"] = {"big apple"};
  SlotSpec region = enum_spec("region", {"north", "east"});
  // Shares "east" with region. One word may fill several enum parameters, so "sales east" sets
  // both.
  SlotSpec region2 = enum_spec("zone", {"east", "west"});
  SlotSpec year = enum_spec("year", {"2023", "2024"});
  SlotSpec n = spec("n", "number");
  SlotSpec m = spec("m", "number");
  // The bound is applied before counting candidates: in "between 10 and 20" it removes 10, and the
  // otherwise ambiguous question has one answer.
  SlotSpec n15 = n;
  n15.min = 15;
  SlotSpec id = spec("id", "integer");
  SlotSpec flag = spec("flag", "boolean");
  // A patterned text claims its span before numbers are tried, so 12345 is no longer available to
  // n and that slot is missing.
  SlotSpec zip = with_pattern(spec("zip", "string"), "[0-9]{5}");
  // Equal matches of a pattern count as one value, so the same date twice is no conflict. Plain
  // numbers differ: "12 and 12" stays ambiguous.
  SlotSpec day = with_pattern(spec("day", "string"), "[0-9]{4}-[0-9]{2}-[0-9]{2}");
  SlotSpec code = spec("code", "string");
  SlotSpec odd = spec("when", "date");
  // Type names are case-sensitive, so "Enum" is an unknown type.
  SlotSpec big_enum = spec("city", "Enum");
  big_enum.values = {"york"};
  // A number in the question beats the default. When the default is used it is inserted as it
  // stands, hence 7 and not 7.0.
  SlotSpec defaulted = n;
  defaulted.default_value = json::value(7);
  SlotSpec optional_n = n;
  optional_n.optional = true;

  struct Case {
    std::string question;
    std::vector<SlotSpec> specs;
    std::string want;
  };
  // Two matching enum values ask for a choice just as no match does, whereas two numbers or codes
  // are Ambiguous. Slots of the same kind take spans in spec order: in "buy 3 now" n takes the 3
  // and m is left without one.
  const std::vector<Case> cases = {
      {"flights to New York", {city}, R"({"city":"new york"})"},
      {"flights to York", {city}, R"({"city":"york"})"},
      {"pay by credit card", {method}, R"({"method":"credit_card"})"},
      {"show my invoices", {doc}, R"({"doc":"invoice"})"},
      {"show my invoiced items", {doc}, R"(NeedsChoice(["doc"]))"},
      {"trip to the Big Apple", {apple}, R"({"city":"new_york"})"},
      {"north or east", {region}, R"(NeedsChoice(["region"]))"},
      // Both enum parameters are open; the number is never looked at.
      {"sales", {region, year, n}, R"(NeedsChoice(["region", "year"]))"},
      {"sales east", {region, region2}, R"({"region":"east","zone":"east"})"},
      {"between 10 and 20", {n}, R"(Ambiguous("n"))"},
      {"between 10 and 20", {n15}, R"({"n":20.0})"},
      {"2.5 units", {id}, R"(Missing("id"))"},
      {"2.5 units", {defaulted}, R"({"n":2.5})"},
      {"no number", {defaulted}, R"({"n":7})"},
      {"no number", {optional_n}, R"({})"},
      {"order 9007199254740993", {id}, R"({"id":9007199254740993})"},
      {"buy 3 now", {n, m}, R"(Missing("m"))"},
      {"anything true", {flag}, R"(Unfillable("flag"))"},
      {"stores near 12345", {zip, n}, R"(Missing("n"))"},
      {"from 2024-01-01 to 2024-02-01", {day}, R"(Ambiguous("day"))"},
      {"from 2024-01-01 to 2024-01-01", {day}, R"({"day":"2024-01-01"})"},
      {"status of ORD-7", {code}, R"({"code":"ORD-7"})"},
      {"ORD-7 and ORD-8", {code}, R"(Ambiguous("code"))"},
      {"same 12 and 12", {n}, R"(Ambiguous("n"))"},
      // Unknown types are neither filled nor reported.
      {"on 2024-01-01", {odd}, R"({})"},
      {"york", {big_enum}, R"({})"},
      // Key order: enums, then patterned texts, numbers, plain texts, booleans.
      {"ORD-7 at 12345 for 4 in york", {code, n, zip, city}, R"({"city":"york","zip":"12345","n":4.0,"code":"ORD-7"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_text(c.question, c.specs), c.want) << c.question;
}

TEST(FillSlots, PresetValuesCountOnlyForEnums) {
  SlotSpec region = enum_spec("region", {"north", "south"});
  // mars is not an allowed value and is kept even so, over the "north" in the question. The preset
  // for n is ignored because n is a number, so it must still come from the question.
  json::object preset{{"region", "mars"}, {"n", 5}};
  EXPECT_EQ(fill_text("sales in the north", {region, spec("n", "number")}, preset), R"(Missing("n"))");
  EXPECT_EQ(fill_text("sales in the north 3", {region, spec("n", "number")}, preset), R"({"region":"mars","n":3.0})");
  // A preset enum takes no words: the number is still free for others.
  json::object preset_num{{"year", 2024}};
  EXPECT_EQ(fill_text("in 2024", {enum_spec("year", {"2024"}), spec("n", "number")}, preset_num),
            R"({"year":2024,"n":2024.0})");
}

TEST(CheckSlotFill, EveryDateCodeAndNumberIsUsed) {
  struct Case {
    std::string question;
    json::object filled;
    bool want;
  };
  // Numbers are compared by value, not by spelling: 12 covers "12.0" and 1250 covers "1,250", but
  // 12.5 does not cover "12". One unused item is enough to fail, as ORD-7 does in the first case.
  const std::vector<Case> cases = {
      {"order 3 items ORD-7", {{"qty", 3}}, false},
      {"order 3 items", {{"qty", 3}}, true},
      {"total of 12", {{"n", 12.0}}, true},
      {"total of 12.0", {{"n", 12}}, true},
      {"total of 1,250", {{"n", 1250}}, true},
      {"total of 12", {{"n", 12.5}}, false},
      {"anything", {}, true},
      {"top 5", {}, false},
      {"status of ORD-7", {{"code", "ORD-7"}}, true},
      {"on 2024-01-01", {{"day", "2024-01-01"}}, true},
      {"Mr Smith", {}, true},  // text spans are not accounted
      // Integers compare as integers: 2^53 + 1 is not 2^53.
      {"id 9007199254740993", {{"id", int64_t{9007199254740992}}}, false},
      {"id 9007199254740993", {{"id", int64_t{9007199254740993}}}, true},
      // A text value read as a number.
      {"top 05", {{"n", "5"}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_slot_fill(c.question, c.filled, {}, {}), c.want) << c.question << " " << write_json(c.filled);
  }
}

TEST(CheckSlotFill, NumbersInsideAFilledMentionAreAccountedFor) {
  // The mention is in question bytes: "İ" (two bytes) lowers to three.
  const std::string q = "İ crash on windows 10";
  // "windows 10" starts at byte 12 of the question and would start at 13 in its lower-case form.
  // The filled value matches the mention without regard to case, which accounts for the 10 inside
  // it; with linux filled in, the 10 is left over.
  const std::vector<EnumMention> mentions = {{12, 22, {"windows 10"}}};
  EXPECT_TRUE(check_slot_fill(q, {{"os", "Windows 10"}}, {}, mentions));
  EXPECT_FALSE(check_slot_fill(q, {{"os", "linux"}}, {}, mentions));
}

TEST(ReadNumbers, FloatAndIntegerTexts) {
  EXPECT_EQ(read_f64("2.5"), 2.5);
  EXPECT_EQ(read_f64("+1e3"), 1000.0);
  EXPECT_EQ(read_f64("-.5"), -0.5);
  // Infinity is a readable value, and a number too large for a double becomes infinity instead of
  // failing. Callers that need finite numbers have to check for themselves.
  EXPECT_TRUE(std::isinf(*read_f64("Infinity")));
  EXPECT_TRUE(std::isinf(*read_f64("1e999")));
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*read_f64("NaN")));
  // The whole text must be a number: no spaces, commas, hex digits, second sign, unfinished
  // exponent or cut-off word.
  for (const char* bad : {"", "+", "+-1", "1,5", " 1", "nan(1)", "0x10", "1e", "infin"}) {
    EXPECT_FALSE(read_f64(bad)) << bad;
  }
  EXPECT_EQ(read_i64("+42"), 42);
  EXPECT_EQ(read_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_i64("9223372036854775807"), INT64_MAX);
  // The third text is one above INT64_MAX. "3.0" is refused here, although number_candidates
  // accepts "12.0" for an integer slot.
  for (const char* bad : {"", "-", "9223372036854775808", "1e3", "3.0", " 1"}) EXPECT_FALSE(read_i64(bad)) << bad;
}

}  // namespace
}  // namespace zelph
