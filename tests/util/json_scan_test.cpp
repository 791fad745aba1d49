// Strings are scanned eight bytes at a time: every byte that needs care must
// be found wherever it stands within and across those words.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "util/json_reader.hpp"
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
