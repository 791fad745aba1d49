/*
 * Feeds JSON texts to the reader and compares the resulting values, or the exact wording, line and
 * column of a failure, so a change that moves a reported position shows up here. The tests go from
 * whole values and number tokens, through readers for a single kind of value, to records with
 * named fields. Small helpers build a JsonReader, run one read function through read_whole and
 * return the message, empty on success. The record tests share the example type Sample with Item
 * and Speed inside it; field tables and read callbacks are tied together by field index, so their
 * order must agree.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <string>

#include "util/json_record.hpp"

namespace zelph {
namespace {

// Reads a whole text as one value and returns the message of its failure
// ("" when it reads).
std::string value_error(std::string_view text, JsonTrailing trailing = JsonTrailing::WhitespaceOnly) {
  JsonReaderOptions o;
  o.trailing = trailing;
  JsonReader r(text, o);
  // Going through read_whole brings the trailing mode into play: the same callback fails or passes
  // on `{} x` depending on the mode set above.
  auto v = read_whole(r, [](JsonReader& rr) { return rr.read_value(); });
  return v.ok() ? "" : v.error().message();
}

TEST(JsonReader, EndOfInputPositions) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.in), c.err) << c.in;
}

// Escapes decode alike alone, in runs, and between other escapes and text.
TEST(JsonReader, EscapesDecodeAloneAndInRuns) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"("a\nb")", "a\nb"},
      {R"("\n\n\n")", "\n\n\n"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\n\u00e9\n\ud83d\ude00\t")", "\n\xC3\xA9\n\xF0\x9F\x98\x80\t"},
      {R"("x\n\ny\r\nz")", "x\n\ny\r\nz"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    auto v = r.read_value();
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->as_string(), c.out) << c.in;
  }
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      // After a run of one-letter escapes, as after one.
      {"\"\\n\\n\\x\"", "invalid escape at line 1 column 7"},
      {"\"\\n\\n\\", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nulx", "expected ident at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      // A byte-order mark is no white space, nor is a no-break space.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\xC2\xA0" "1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.in), c.err) << c.in;
}

TEST(JsonReader, TrailingTextModes) {
  EXPECT_EQ(value_error("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(value_error("{}\n]"), "trailing characters at line 2 column 1");
  EXPECT_EQ(value_error("{} \t\r\n"), "");
  // With Ignore, reading ends with the first complete value and what follows is not examined:
  // neither the unmatched bracket nor the control byte in the next case is an error.
  EXPECT_EQ(value_error("{} x", JsonTrailing::Ignore), "");
  EXPECT_EQ(value_error("[1]]garbage\x01", JsonTrailing::Ignore), "");
  // What precedes the end must still be one complete value.
  EXPECT_EQ(value_error("[1", JsonTrailing::Ignore), "EOF while parsing a list at line 1 column 2");
}

TEST(JsonReader, NestingBound) {
  auto nested = [](int depth, const char* open, const char* close, const char* middle = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += middle;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The innermost array may stay empty, so no middle text is needed; an object level ends in a
  // colon and needs a value, hence the "1" in the object cases.
  EXPECT_EQ(value_error(nested(127, "[", "]")), "");
  EXPECT_EQ(value_error(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(value_error(nested(127, "{\"a\":", "}", "1")), "");
  // Each opening `{"a":` is 5 bytes, so 127 of them take 635 and the brace of level 128 stands at
  // column 636. The failure falls on the bracket or brace that would open the level too many.
  EXPECT_EQ(value_error(nested(128, "{\"a\":", "}", "1")), "recursion limit exceeded at line 1 column 636");
  // Unclosed deep input fails at the bound, not at its end, and never recurses deeper.
  EXPECT_EQ(value_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // Skipped members count too.
  const std::string ok_text = nested(127, "[", "]");
  const std::string deep_text = nested(128, "[", "]");
  JsonReader r(ok_text);
  EXPECT_TRUE(r.skip_value().ok());
  JsonReader r2(deep_text);
  EXPECT_EQ(r2.skip_value().error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, CapturedValuesKeepKindsAndOrder) {
  // The spelling and the size decide the kind. Integers that fit become int64, and
  // 18446744073709551615 (2^64 - 1) needs uint64. A fraction or an exponent makes a double even
  // when the value is whole, and so does -0, since an integer could not keep its sign. 1e-400 is
  // too small for a double and reads as 0.0, whereas the too large 1e400 is an error.
  auto v = parse_json(
      "{\"z\":1,\"a\":-1,\"big\":18446744073709551615,\"f\":1.0,\"e\":1e2,\"nz\":-0,"
      "\"tiny\":1e-400,\"s\":\"\\u00e9\\ud83d\\ude00\\/\",\"l\":[null,true,false],\"z\":2}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const auto& o = v->as_object();
  // A repeated name keeps its first place and takes the later value.
  EXPECT_EQ(o.begin()->key(), "z");
  EXPECT_EQ(o.at("z"), boost::json::value(int64_t{2}));
  EXPECT_TRUE(o.at("a").is_int64());
  EXPECT_TRUE(o.at("big").is_uint64());
  EXPECT_TRUE(o.at("f").is_double());
  EXPECT_EQ(o.at("e").as_double(), 100.0);
  EXPECT_TRUE(o.at("nz").is_double());
  EXPECT_TRUE(std::signbit(o.at("nz").as_double()));
  EXPECT_EQ(o.at("tiny").as_double(), 0.0);
  EXPECT_EQ(o.at("s").as_string(), "\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(o.at("l").as_array().size(), 3u);
}

TEST(JsonReader, NumberTokensKeepTheirText) {
  struct Case {
    const char* in;
    JsonNumber::Kind kind;
    const char* described;
  };
  // Tokens without a sign are U64 up to 2^64 - 1 and negative ones I64 down to -2^63; one step
  // past either end falls back to F64 instead of failing. The text stays as written while the
  // description is rebuilt from the value, so `1E3` is described as `1000.0`.
  const Case cases[] = {
      {"0", JsonNumber::Kind::U64, "integer `0`"},
      {"18446744073709551615", JsonNumber::Kind::U64, "integer `18446744073709551615`"},
      {"18446744073709551616", JsonNumber::Kind::F64, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", JsonNumber::Kind::I64, "integer `-9223372036854775808`"},
      {"-9223372036854775809", JsonNumber::Kind::F64, "floating point `-9.223372036854776e18`"},
      {"-0", JsonNumber::Kind::F64, "floating point `-0.0`"},
      {"1024.0", JsonNumber::Kind::F64, "floating point `1024.0`"},
      {"1E3", JsonNumber::Kind::F64, "floating point `1000.0`"},
      {"1e16", JsonNumber::Kind::F64, "floating point `1e16`"},
      {"0.0000001", JsonNumber::Kind::F64, "floating point `1e-7`"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    r.peek();
    auto n = r.parse_number();
    ASSERT_TRUE(n.ok()) << c.in;
    EXPECT_EQ(n->kind, c.kind) << c.in;
    EXPECT_EQ(n->text, c.in);
    EXPECT_EQ(describe_json_number(*n), c.described);
  }
}

// Whole values read short integers on a path of their own; every kind must
// come out as the token reader gives it, on both sides of that path's limit.
TEST(JsonReader, CapturedNumbersMatchTheTokenReader) {
  // The runs of nines have 18 digits and the powers of ten after them 19. The later values stand
  // on both sides of 2^63, where a captured integer changes from int64 to uint64.
  for (const char* in : {"0", "7", "-7", "999999999999999999", "-999999999999999999", "1000000000000000000",
                         "-1000000000000000000", "9223372036854775807", "9223372036854775808",
                         "-9223372036854775808", "-0", "0.5", "-1e2", "123456789012345678901234"}) {
    JsonReader r(in);
    r.peek();
    auto n = r.parse_number();
    ASSERT_TRUE(n.ok()) << in;
    auto v = parse_json(in);
    ASSERT_TRUE(v.ok()) << in;
    switch (n->kind) {
      case JsonNumber::Kind::U64:
        // The two readers sort integers differently: the token reader calls 7 a U64, while the
        // captured value holds it as int64 because it fits. Comparing after the cast checks the
        // number whichever of the two kinds the value has.
        if (v->is_int64())
          EXPECT_EQ(static_cast<uint64_t>(v->get_int64()), n->u) << in;
        else
          EXPECT_EQ(v->as_uint64(), n->u) << in;
        break;
      case JsonNumber::Kind::I64: EXPECT_EQ(v->as_int64(), n->i) << in; break;
      case JsonNumber::Kind::F64:
        ASSERT_TRUE(v->is_double()) << in;
        EXPECT_EQ(v->get_double(), n->f) << in;
        // Equality alone cannot tell -0.0 from 0.0, so the sign is compared separately; the input
        // "-0" depends on it.
        EXPECT_EQ(std::signbit(v->get_double()), std::signbit(n->f)) << in;
        break;
    }
  }
  EXPECT_TRUE(parse_json("9223372036854775807")->is_int64());
  EXPECT_TRUE(parse_json("9223372036854775808")->is_uint64());
  EXPECT_EQ(value_error("-01"), "invalid number at line 1 column 3");
  // The 3 is complete before the x, so the complaint comes from the list, which wants a comma or
  // bracket at byte 6, and not from the number as it does for `1.a`.
  EXPECT_EQ(value_error("[12,3x]"), "expected `,` or `]` at line 1 column 6");
}

// Objects past a few members are built with a hash index; a repeated name
// must still keep its first place there and take the later value.
TEST(JsonReader, RepeatedNameInALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The late value is a string where the first was a number, so a lookup that still returned the
  // old value could not pass. The size must stay 40, with k7 at position 7.
  text += "\"k7\":\"later\"}";
  auto v = parse_json(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ((o.begin() + 7)->key(), "k7");
  EXPECT_EQ(o.at("k7"), boost::json::value("later"));
  EXPECT_EQ(o.at("k39"), boost::json::value(39));
}

// A failure inside a captured value names the keys on its way as they read,
// escapes resolved.
TEST(JsonReader, CapturedFailurePathDecodesKeys) {
  const std::string text = R"({"a\"b":{"c":[1,x]}})";
  JsonReaderOptions o;
  o.path_in_message = true;
  JsonReader r(text, o);
  EXPECT_EQ(r.read_value().error().message(), "a\"b.c[1]: expected value at line 1 column 17");
  JsonReader skip(text, o);
  // With true, skipping reports the same full path and position as building the value. Unknown
  // record members are also skipped, but their failures name just the member itself, as the record
  // error table shows.
  EXPECT_EQ(skip.skip_value(true).error().message(), "a\"b.c[1]: expected value at line 1 column 17");
}

template <typename F>
std::string field_error(std::string_view text, F read) {
  // The reader is built with default options, which leave the path out of the message; even a
  // failing map value is then reported without its key.
  JsonReader r(text);
  auto v = read_whole(r, read);
  return v.ok() ? "" : v.error().message();
}

TEST(JsonFields, IntegersFloatsAndFoundValues) {
  struct Case {
    const char* in;
    const char* u32;
    const char* u64;
    const char* i64;
  };
  // An integer outside the target's range is an invalid value, while another kind of token is an
  // invalid type. A float is refused even when whole, so 1024.0 fails for all three targets.
  // Scalars are reported at their last byte, but arrays and objects are refused before their
  // bracket is taken, hence column 0.
  const Case cases[] = {
      {"4294967295", "", "", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10", "", ""},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
       "invalid value: integer `-1`, expected u64 at line 1 column 2", ""},
      {"1024.0", "invalid type: floating point `1024.0`, expected u32 at line 1 column 6",
       "invalid type: floating point `1024.0`, expected u64 at line 1 column 6",
       "invalid type: floating point `1024.0`, expected i64 at line 1 column 6"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u32 at line 1 column 19", "",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"\"5\"", "invalid type: string \"5\", expected u32 at line 1 column 3",
       "invalid type: string \"5\", expected u64 at line 1 column 3",
       "invalid type: string \"5\", expected i64 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4",
       "invalid type: null, expected u64 at line 1 column 4", "invalid type: null, expected i64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4",
       "invalid type: boolean `true`, expected u64 at line 1 column 4",
       "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 0",
       "invalid type: sequence, expected u64 at line 1 column 0",
       "invalid type: sequence, expected i64 at line 1 column 0"},
      {"{}", "invalid type: map, expected u32 at line 1 column 0", "invalid type: map, expected u64 at line 1 column 0",
       "invalid type: map, expected i64 at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field_error(c.in, read_u32), c.u32) << c.in;
    EXPECT_EQ(field_error(c.in, read_u64), c.u64) << c.in;
    EXPECT_EQ(field_error(c.in, read_i64), c.i64) << c.in;
  }
  JsonReader r1("1");
  // The other direction is allowed: an integer token reads as a float.
  EXPECT_EQ(*read_f64(r1), 1.0);
  JsonReader r2("0.1");
  EXPECT_EQ(*read_f32(r2), 0.1f);
  EXPECT_EQ(field_error("\"x\"", read_f64), "invalid type: string \"x\", expected f64 at line 1 column 3");
  EXPECT_EQ(field_error("null", read_string), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(field_error("1", read_bool), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(field_error("\"a\\\"b\"", read_bool),
            "invalid type: string \"a\\\"b\", expected a boolean at line 1 column 6");
  EXPECT_EQ(field_error("", read_string), "EOF while parsing a value at line 1 column 0");
}

// A value of megabytes where another kind belongs is named by its head and
// its length: the message stays short, and still names the field.
TEST(JsonFields, ALongFoundValueIsQuotedBriefly) {
  const std::string big(1 << 20, 'x');
  const std::string head(100, 'x');
  // The quoted text is cut after 100 bytes, followed by an ellipsis of three UTF-8 bytes, the
  // closing quote and the full length. The column still counts the whole token: 1048576 bytes and
  // two quotes make 1048578.
  const std::string cut = head + "\xE2\x80\xA6\" (1048576 bytes)";
  EXPECT_EQ(field_error("\"" + big + "\"", read_f64),
            "invalid type: string \"" + cut + ", expected f64 at line 1 column 1048578");
  // The key of a path is cut the same way.
  JsonReaderOptions o;
  o.path_in_message = true;
  const std::string text = "{\"" + big + "\":[1,x]}";
  JsonReader r(text, o);
  const std::string message = r.read_value().error().message();
  // 106 is 100 bytes of key, 3 of ellipsis and 3 of `[1]`. Unlike a quoted value, a cut key
  // carries no byte count, so the index follows directly.
  EXPECT_EQ(message.substr(0, 106), head + "\xE2\x80\xA6[1]") << message.substr(0, 200);
  EXPECT_LT(message.size(), 200u);
}

TEST(JsonFields, MapWithNumericKeys) {
  auto read = [](std::string_view text, std::map<uint32_t, float>* out) {
    JsonReader r(text);
    auto res = read_whole(r, [&](JsonReader& rr) {
      return read_map_u32_keys(rr, [&](uint32_t k) -> Result<void> {
        // read_map_u32_keys has parsed the key by now, and the callback must read the member's
        // value itself. Since it assigns through operator[], a repeated key overwrites: "12" comes
        // twice below and leaves 2.0 in a map of two entries.
        ZELPH_TRY_ASSIGN((*out)[k], read_f32(rr));
        return {};
      });
    });
    return res.ok() ? std::string() : res.error().message();
  };
  std::map<uint32_t, float> m;
  EXPECT_EQ(read("{\"12\": 1, \"4294967295\": 0.5, \"12\": 2}", &m), "");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m[12], 2.0f);
  // Keys follow the JSON number rules inside their quotes. A first character that cannot begin a
  // number is reported at the opening quote, column 2. Later faults are reported inside the key:
  // the digit after a leading zero, or the `a` in "1a" where the closing quote was due, both at
  // column 4.
  EXPECT_EQ(read("{\" 1\": 1}", &m), "invalid value: expected key to be a number in quotes at line 1 column 2");
  EXPECT_EQ(read("{\"x\": 1}", &m), "invalid value: expected key to be a number in quotes at line 1 column 2");
  EXPECT_EQ(read("{\"012\": 1}", &m), "invalid number at line 1 column 4");
  EXPECT_EQ(read("{\"1a\": 1}", &m), "expected `\"` at line 1 column 4");
  EXPECT_EQ(read("{\"-1\": 1}", &m), "invalid value: integer `-1`, expected u32 at line 1 column 4");
  EXPECT_EQ(read("{\"4294967296\": 1}", &m),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 12");
  EXPECT_EQ(read("{\"1\": null}", &m), "invalid type: null, expected f32 at line 1 column 10");
}

// ---- an example record that exercises every rule of the record helpers ----

enum class Speed { Fast, Balanced, Reasoning };
// The order must match the enumerators of Speed, because the index found in this list is cast
// straight to the enum.
constexpr std::string_view kSpeedNames[] = {"fast", "balanced", "reasoning"};

Result<void> read_into(JsonReader& r, Speed& out) {
  ZELPH_TRY_ASSIGN(size_t i, read_variant(r, kSpeedNames));
  // For "reasoning" the index is 2, which becomes Speed::Reasoning. An unknown name has already
  // returned its error from the line above, so the cast only sees indexes of the table and out
  // stays untouched on failure.
  out = static_cast<Speed>(i);
  return {};
}

struct Item {
  std::string text;
  std::optional<double> score;
};
// The flag true marks a field that must be present: an Item without text fails, while one without
// score leaves the optional empty. The position in this table is the index handed to the read
// callback.
constexpr JsonField kItemFields[] = {{"text", true}, {"score"}};
constexpr JsonRecordSpec kItem{"Item", kItemFields};

Result<void> read_into(JsonReader& r, Item& out) {
  // read_record finds the field and calls back with its index, and the callback reads the value
  // into the matching member. The same callback serves both input forms, so `{"text":"t"}` and
  // `["t"]` both arrive with index 0.
  return read_record(r, kItem, [&](size_t i) -> Result<void> {
    if (i == 0) return read_into(r, out.text);
    return read_into(r, out.score);
  });
}

// The member types decide what null means: the optional members take it as empty, whereas enabled
// and tags refuse it and can only be left out, which keeps their defaults.
struct Sample {
  std::optional<std::string> model;
  std::string name;
  std::optional<uint32_t> count;
  bool enabled = false;
  std::vector<std::string> tags;
  std::optional<Speed> speed;
  std::optional<boost::json::value> extra;
  std::vector<Item> items;
};
// The order here is a contract twice over: it numbers the cases in read_sample and it is the
// element order of the array form. Inserting a field in the middle shifts the numbers after it,
// and with them the meaning of arrays.
constexpr JsonField kSampleFields[] = {{"model"}, {"name", true}, {"count"}, {"enabled"},
                                       {"tags"},  {"speed"},        {"extra"}, {"items"}};
constexpr JsonRecordSpec kSample{"Sample", kSampleFields};

Result<Sample> read_sample(JsonReader& r) {
  Sample s;
  ZELPH_TRY(read_record(r, kSample, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, s.model);
      case 1: return read_into(r, s.name);
      case 2: return read_into(r, s.count);
      case 3: return read_into(r, s.enabled);
      case 4: return read_into(r, s.tags);
      case 5: return read_into(r, s.speed);
      case 6: return read_into(r, s.extra);
      // Index 7, items, lands here. A field added to the table without its own case would also be
      // read into items.
      default: return read_into(r, s.items);
    }
  }));
  return s;
}

// A request body: trailing text ignored, the failing value's path in the message.
Result<Sample> read_body(std::string_view text, JsonErrorKind* kind = nullptr) {
  JsonReaderOptions o;
  o.trailing = JsonTrailing::Ignore;
  o.path_in_message = true;
  JsonReader r(text, o);
  auto s = read_whole(r, read_sample);
  // The kind is held by the reader, not by the returned message, and the reader ends with this
  // function, so it must be copied out here, after the read.
  if (kind) *kind = r.failure().kind;
  return s;
}

std::string body_error(std::string_view text) {
  auto s = read_body(text);
  return s.ok() ? "" : s.error().message();
}

TEST(JsonRecord, ObjectFormReadsEveryKind) {
  // One text covers the lenient rules together: the integer 1 fills a double score, the variant
  // comes as an object holding null, an Item comes as an array without its optional score, and the
  // name "unknown" may repeat, since duplicates are refused just for fields of the table.
  auto s = read_body(
      "{\"model\":\"m\",\"name\":\"n\",\"count\":7,\"enabled\":true,\"tags\":[\"a\",\"b\"],"
      "\"speed\":{\"balanced\":null},\"extra\":{\"y\":1,\"x\":[2]},\"unknown\":[1,{\"q\":2}],"
      "\"unknown\":null,\"items\":[{\"text\":\"t\",\"score\":1},[\"u\"]]} trailing");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->model, "m");
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->count, 7u);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->speed, Speed::Balanced);
  ASSERT_TRUE(s->extra.has_value());
  // The captured value keeps y before x, the order of the input and not that of the alphabet.
  EXPECT_EQ(json_value_text(*s->extra), "{\"y\":1,\"x\":[2]}");
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[0].score, 1.0);
  EXPECT_EQ(s->items[1].text, "u");
  EXPECT_FALSE(s->items[1].score.has_value());

  auto d = read_body("{\"name\":\"n\",\"model\":null,\"count\":null,\"speed\":null,\"extra\":null}");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_FALSE(d->model || d->count || d->speed || d->extra);
  EXPECT_FALSE(d->enabled);
  EXPECT_TRUE(d->tags.empty());
}

TEST(JsonRecord, ObjectFormErrors) {
  struct Case {
    const char* in;
    const char* err;
    JsonErrorKind kind;
  };
  const auto D = JsonErrorKind::Data;
  const auto S = JsonErrorKind::Syntax;
  // Data marks JSON that does not fit the record, and Syntax text that breaks the grammar; an
  // array with too many elements also counts as Syntax. A missing field is reported at the closing
  // brace, the earliest point where its absence is certain. A duplicate is reported just before
  // the colon, so the space after the second "name" moves its column from 18 to 19. A field counts
  // as seen even when its first value was null, as the repeated model shows.
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2", D},
      {"{\n  \"model\": \"m\"\n}", "missing field `name` at line 3 column 1", D},
      {"{\"name\":\"a\",\"name\" :\"a\"}", "duplicate field `name` at line 1 column 19", D},
      {"{\"name\":\"a\",\"model\":null,\"model\":null}", "duplicate field `model` at line 1 column 32", D},
      {"{\"name\":5}", "name: invalid type: integer `5`, expected a string at line 1 column 9", D},
      {"{\"name\":\"a\",\"enabled\":null}", "enabled: invalid type: null, expected a boolean at line 1 column 26", D},
      {"{\"name\":\"a\",\"tags\":null}", "tags: invalid type: null, expected a sequence at line 1 column 23", D},
      {"{\"name\":\"a\",\"tags\":[\"x\",1]}", "tags[1]: invalid type: integer `1`, expected a string at line 1 column 25", D},
      {"{\"name\":\"a\",\"count\":-1}", "count: invalid value: integer `-1`, expected u32 at line 1 column 22", D},
      {"{\"name\":\"a\",\"count\":1024.0}", "count: invalid type: floating point `1024.0`, expected u32 at line 1 column 26", D},
      {"{\"name\":\"a\",\"items\":[{\"score\":1}]}", "items[0]: missing field `text` at line 1 column 32", D},
      {"{\"name\":\"a\",\"items\":[\"t\"]}", "items[0]: invalid type: string \"t\", expected struct Item at line 1 column 24", D},
      {"{\"name\":\"a\",\"items\":[[]]}", "items[0]: invalid length 0, expected struct Item with 2 elements at line 1 column 23", D},
      {"{\"name\":\"a\",\"items\":[[\"t\",1,2]]}", "items[0]: trailing characters at line 1 column 29", S},
      // Skipped members name only their own key; captured values the full path.
      {"{\"name\":\"a\",\"x\":{\"y\":[}}", "x: expected value at line 1 column 23", S},
      {"{\"name\":\"a\",\"extra\":[1,}", "extra[1]: expected value at line 1 column 24", S},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3", D},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4", D},
      {"", "EOF while parsing a value at line 1 column 0", JsonErrorKind::Eof},
      {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11", JsonErrorKind::Eof},
  };
  for (const auto& c : cases) {
    JsonErrorKind kind{};
    auto s = read_body(c.in, &kind);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().message(), c.err) << c.in;
    EXPECT_EQ(kind, c.kind) << c.in;
  }
}

TEST(JsonRecord, PositionalForm) {
  // An array may stop early as long as the fields left out are not required; here all those after
  // name are optional or have defaults.
  auto s = read_body("[null,\"n\"]");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->model.has_value());
  EXPECT_EQ(s->name, "n");

  auto full = read_body("[\"m\",\"n\",1,true,[\"t\"],\"fast\",{},[]]");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->speed, Speed::Fast);

  JsonErrorKind kind{};
  // The length reported is the index of the first required field without an element, not the
  // number of elements given. Model, index 0, may be absent, but name, index 1, may not, so both
  // `[]` and `[null]` report 1.
  EXPECT_EQ(body_error("[]"), "invalid length 1, expected struct Sample with 8 elements at line 1 column 2");
  EXPECT_EQ(body_error("[null]"), "invalid length 1, expected struct Sample with 8 elements at line 1 column 6");
  // Eight elements fill the record, and the ninth, the 9 at column 38, is refused even though
  // trailing text is ignored: that mode concerns what follows the whole value, not the inside of
  // an array.
  auto extra = read_body("[null,\"n\",null,false,[],null,null,[],9]", &kind);
  EXPECT_EQ(extra.error().message(), "trailing characters at line 1 column 38");
  EXPECT_EQ(kind, JsonErrorKind::Syntax);
  EXPECT_EQ(body_error("[null,\"n\",]"), "trailing comma at line 1 column 11");
  EXPECT_EQ(body_error("[null,5]"), "[1]: invalid type: integer `5`, expected a string at line 1 column 7");

  // A single required field gives length 0 and the singular "1 element". The callback has nothing
  // to read, as the failure comes before any element.
  constexpr JsonField kOne[] = {{"operations", true}};
  JsonReader r("[]");
  auto one = read_record(r, JsonRecordSpec{"File", kOne}, [](size_t) -> Result<void> { return {}; });
  EXPECT_EQ(one.error().message(), "invalid length 0, expected struct File with 1 element at line 1 column 2");
}

TEST(JsonRecord, Variants) {
  struct Case {
    const char* in;
    const char* err;
  };
  // A variant is either its name as a string, matched with case, or an object with exactly one
  // member whose value is null. For `{"fast":null,"x":null}` the column is 32, the last byte of
  // the first null, because only the closing brace may follow there.
  const Case cases[] = {
      {"{\"name\":\"a\",\"speed\":\"Fast\"}",
       "speed: unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning` at line 1 column 26"},
      {"{\"name\":\"a\",\"speed\":{\"fast\":1}}", "speed: invalid type: integer `1`, expected unit at line 1 column 29"},
      {"{\"name\":\"a\",\"speed\":2}", "speed: expected value at line 1 column 21"},
      {"{\"name\":\"a\",\"speed\":[]}", "speed: expected value at line 1 column 21"},
      {"{\"name\":\"a\",\"speed\":{}}", "speed: expected value at line 1 column 22"},
      {"{\"name\":\"a\",\"speed\":{\"fast\":null,\"x\":null}}", "speed: expected value at line 1 column 32"},
      {"{\"name\":\"a\",\"speed\":{\"slow\":null}}",
       "speed: unknown variant `slow`, expected one of `fast`, `balanced`, `reasoning` at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error(c.in), c.err) << c.in;
  auto s = read_body("{\"name\":\"a\",\"speed\":{ \"reasoning\" : null }}");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->speed, Speed::Reasoning);

  // The wording depends on the count: one name stands alone, two are joined by "or", and three, as
  // in the Speed errors above, are introduced by "one of".
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"allow", "reject"};
  EXPECT_EQ(variant_list(one), "`a`");
  EXPECT_EQ(variant_list(two), "`allow` or `reject`");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `allow` or `reject`");
  EXPECT_EQ(unknown_variant_message(std::string(5000, 'y'), two),
            "unknown variant `" + std::string(100, 'y') + "\xE2\x80\xA6` (5000 bytes), expected `allow` or `reject`");
}

TEST(JsonRecord, NestingBoundHoldsThroughRecordsAndCapturedValues) {
  // The record is the first level, its "extra" member's arrays the rest.
  auto body = [](int arrays) {
    return "{\"name\":\"a\",\"extra\":" + std::string(static_cast<size_t>(arrays), '[') +
           std::string(static_cast<size_t>(arrays), ']') + "}";
  };
  EXPECT_EQ(body_error(body(126)), "");
  // One record and 127 arrays make 128 levels, one too many. The text before the arrays is 20
  // bytes long, so the last opening bracket stands at column 147. The path between gains an index
  // for each array entered, so just its start and the end of the message are compared.
  const std::string err = body_error(body(127));
  EXPECT_EQ(err.substr(0, 9), "extra[0][");
  EXPECT_NE(err.find("]: recursion limit exceeded at line 1 column 147"), std::string::npos) << err;
}

TEST(JsonRecord, AlreadyParsedValuesReadWithoutPositions) {
  auto v = parse_json("{\"name\":\"n\",\"count\":3}");
  ASSERT_TRUE(v.ok());
  // The read function written for text also runs over a value parsed earlier, so a record needs
  // just one description for both sources.
  auto s = read_from_value(*v, read_sample);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->count, 3u);
  // With no text behind the value there is no place to name, so the message ends without the usual
  // line and column.
  auto bad = read_from_value(boost::json::object{}, read_sample);
  EXPECT_EQ(bad.error().message(), "missing field `name`");
}

}  // namespace
}  // namespace zelph
