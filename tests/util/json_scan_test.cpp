// Strings are scanned eight bytes at a time: every byte that needs care must
// be found wherever it stands within and across those words.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

// Twenty ASCII letters with `piece` at byte `at`.
std::string with_piece_at(std::string_view piece, size_t at) {
  std::string s(20, 'a');
  s.insert(at, piece);
  return s;
}

TEST(JsonScan, EveryByteThatNeedsCareIsFoundAtEveryOffset) {
  const struct {
    std::string_view raw;      // as it stands in a string value
    std::string_view written;  // as the writer puts it
  } pieces[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string_view("\0", 1), "\\u0000"}, {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"}, {" ", " "}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\xFF", "\xEF\xBF\xBD"}, {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& p : pieces) {
    for (size_t at = 0; at <= 17; ++at) {
      const std::string s = with_piece_at(p.raw, at);
      const std::string want = "\"" + with_piece_at(p.written, at) + "\"";
      EXPECT_EQ(write_json(boost::json::value(s)), want) << at;
    }
  }
}

TEST(JsonScan, ReaderStopsAtTheRightByte) {
  for (size_t at = 0; at <= 17; ++at) {
    // An escape, raw non-ASCII text, a control character and broken UTF-8,
    // each at every offset of a twenty-letter string.
    const std::string tab = "\"" + with_piece_at("\\t", at) + "\"";
    JsonReader escaped(tab);
    auto s = escaped.parse_string();
    ASSERT_TRUE(s.ok()) << at;
    EXPECT_EQ(*s, with_piece_at("\t", at));

    const std::string euro = "\"" + with_piece_at("\xE2\x82\xAC", at) + "\"";
    JsonReader plain(euro);
    auto e = plain.parse_string();
    ASSERT_TRUE(e.ok()) << at;
    EXPECT_EQ(*e, with_piece_at("\xE2\x82\xAC", at));
    EXPECT_EQ(plain.offset(), euro.size());

    const std::string control = "\"" + with_piece_at("\x01", at) + "\"";
    JsonReader c(control);
    EXPECT_EQ(c.parse_string().error().message(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));

    // Broken UTF-8 is reported at the end of the string, unless a syntax
    // error follows it within the string.
    const std::string broken = "\"" + with_piece_at("\xE2\x82", at) + "\"";
    JsonReader b(broken);
    EXPECT_EQ(b.parse_string().error().message(),
              "invalid unicode code point at line 1 column " + std::to_string(broken.size()));
    const std::string broken_then_control = "\"" + with_piece_at("\xC3", at) + "\x02\"";
    JsonReader bc(broken_then_control);
    EXPECT_EQ(bc.parse_string().error().message(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23");
  }
}

// Whole values take strings without escapes as views of the text and the
// rest through the general loop: both must agree with parse_string, also
// for an escape or a bad byte as the very last character, as a key, and
// when skipped.
TEST(JsonScan, ValuesAndSkipsReadStringsAsParseStringDoes) {
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33}) {
    const std::string plain(len, 'a');
    for (std::string_view last : {"", "\\n", "\\\"", "\xC3\xA9", "\xE2\x82", "\x01", "\\u00e9"}) {
      const std::string text = "\"" + plain + std::string(last) + "\"";
      JsonReader strings(text);
      const auto want = strings.parse_string();
      const std::string wrapped = "{\"k\":[" + text + "]," + text + ":0}";
      auto v = parse_json(wrapped);
      JsonReader skip(wrapped);
      auto skipped = skip.skip_value(true);
      if (!want.ok()) {
        ASSERT_FALSE(v.ok()) << text;
        // The same failure, six bytes further on in the wrapped text.
        EXPECT_EQ(v.error().message(), strings.failure().message + " at line 1 column " +
                                           std::to_string(strings.failure().column + 6))
            << text;
        EXPECT_EQ(v.error().message(), skipped.error().message()) << text;
        continue;
      }
      ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
      ASSERT_TRUE(skipped.ok()) << text;
      const auto& o = v->as_object();
      EXPECT_EQ(o.at("k").as_array().at(0).as_string(), *want) << text;
      ASSERT_EQ(o.size(), 2u) << text;
      EXPECT_EQ(std::string_view((o.begin() + 1)->key()), *want) << text;
    }
  }
}

// The value writer collects its output in a fixed buffer: texts far longer
// than it, escapes and multi-byte characters on its edges, and broken UTF-8
// found after part of a string has already left the buffer.
TEST(JsonScan, WriterOutputAcrossItsBufferMatchesPieceByPiece) {
  boost::json::array a;
  std::string want = "[";
  for (size_t i = 0; i < 400; ++i) {
    std::string s(i * 7 % 300, 'x');
    if (!s.empty()) s[i % s.size()] = i % 3 == 0 ? '"' : (i % 3 == 1 ? '\x05' : '\xC3');
    if (i % 3 == 2 && !s.empty() && i % s.size() + 1 < s.size()) s[i % s.size() + 1] = '\xA9';
    if (i != 0) want += ',';
    append_json_string(want, s);
    a.emplace_back(boost::json::string(s));
  }
  // Short texts that grow sixfold when escaped leave the buffer midway.
  for (int k = 0; k < 8; ++k) {
    const std::string s = std::string(250, '\x01') + "\xFF";
    want += ',';
    append_json_string(want, s);
    a.emplace_back(boost::json::string(s));
  }
  const std::string tail(9000, 'y');
  for (const std::string& s : {tail, tail + "\xFF", tail + "\\" + tail, tail + "\n" + tail + "\xFF"}) {
    want += ',';
    append_json_string(want, s);
    a.emplace_back(boost::json::string(s));
  }
  want += ']';
  const std::string out = write_json(a);
  EXPECT_EQ(out, want);
  EXPECT_NE(out.find(tail + "\xEF\xBF\xBD\""), std::string::npos);
  std::string appended = "prefix";
  append_json(appended, a);
  EXPECT_EQ(appended, "prefix" + want);
}

TEST(JsonTextWriter, PlacesCommasAndMatchesTheValueWriter) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.member("a", "x\"y");
  w.key("list");
  w.begin_array();
  w.integer(-3);
  w.unsigned_integer(18446744073709551615ull);
  w.number(0.1);
  w.number(1e300 * 1e300);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.boolean(false);
  w.end_array();
  w.key("v");
  w.value(boost::json::parse(R"({"k":[1,{"m":true}]})"));
  w.end_object();
  EXPECT_EQ(out, R"({"a":"x\"y","list":[-3,18446744073709551615,0.1,null,{},[],null,false],"v":{"k":[1,{"m":true}]}})");
}

}  // namespace
}  // namespace zelph
