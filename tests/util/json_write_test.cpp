#include "util/json_write.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>


namespace zelph {
namespace {

TEST(JsonWrite, FloatForms) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.0000099, "9.9e-6"},
      {1e-7, "1e-7"},
      {2.5e-6, "2.5e-6"},
      {1e16, "1e+16"},
      {1.2345e20, "1.2345e+20"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.in), c.out) << c.out;
  EXPECT_EQ(write_json(boost::json::value(1e-7)), "1e-7");
}

TEST(JsonWrite, FloatTextsReadBackExactly) {
  for (double x : {0.1, 1.0 / 3, 2.0 / 3 * 1e-5, 123.456e100, 4.9e-300, 6.02214076e23, 1e-5 * (1 - 1e-16)}) {
    std::string t = format_json_f64(x);
    double back = 0;
    std::from_chars(t.data(), t.data() + t.size(), back);
    EXPECT_EQ(back, x) << t;
  }
}

TEST(JsonWrite, Float32UsesItsOwnShortestForm) {
  EXPECT_EQ(format_json_f32(0.1f), "0.1");
  EXPECT_EQ(format_json_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(format_json_f32(1e-7f), "1e-7");
  EXPECT_EQ(format_json_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  // Carried inside a value, a 32-bit float still writes as its own form and
  // reads back to the same 32-bit value.
  for (float f : {0.1f, 0.3f, 1.0f / 3, 3.4e38f, 1e-40f}) {
    std::string t = write_json(boost::json::value(json_f32_value(f)));
    EXPECT_EQ(t, format_json_f32(f));
    float back = 0;
    std::from_chars(t.data(), t.data() + t.size(), back);
    EXPECT_EQ(back, f) << t;
  }
  // Widened, the same value shows its full double digits.
  EXPECT_EQ(format_json_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(JsonWrite, Float32TextTable) {
  // Each 32-bit float as the client wrote it: the shortest text that reads
  // back as the same float, laid out by the writer's float rules (fixed
  // from 1e-5 up to 1e16 with a digit after the point, else an exponent
  // with its sign).
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    const char* text;
  };
  const Case cases[] = {
      {0.2f, "0.2"},
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {2.0f, "2.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-1.5f, "-1.5"},
      {1e-5f, "0.00001"},
      {1e-7f, "1e-7"},
      {2.5e-6f, "2.5e-6"},
      {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {1e16f, "1e+16"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_json_f32(c.x), c.text);
    std::string appended = "[";
    append_json_f32(appended, c.x);
    EXPECT_EQ(appended, std::string("[") + c.text);
    std::string written;
    JsonTextWriter w(written);
    w.begin_array();
    w.number_f32(c.x);
    w.number_f32(c.x);
    w.end_array();
    EXPECT_EQ(written, std::string("[") + c.text + "," + c.text + "]");
    if (!std::isfinite(c.x)) continue;
    float back = 1;
    const auto res = std::from_chars(c.text, c.text + std::strlen(c.text), back);
    EXPECT_EQ(res.ec, std::errc());
    EXPECT_EQ(back, c.x);
    EXPECT_EQ(std::signbit(back), std::signbit(c.x));
  }
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(write_json(boost::json::value("a\"b\\c\b\f\n\r\t/\x01\x1f\x7f\xC3\xA9")),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t/\\u0001\\u001f\x7f\xC3\xA9\"");
  EXPECT_EQ(write_json(boost::json::value(std::string_view("\0", 1))), "\"\\u0000\"");
  // Broken UTF-8 never leaves the writer: it becomes U+FFFD.
  EXPECT_EQ(write_json(boost::json::value("a\xFFz")), "\"a\xEF\xBF\xBDz\"");
}

// The size a text is reserved at is the size it is written at, to the byte:
// one short it would be grown (doubled) while written.
TEST(JsonWrite, StringBytesAreTheWrittenSize) {
  const std::string long_text = std::string(100000, 'a') + "\"\t\x01" + std::string(9, 'b');
  for (std::string_view s : {std::string_view(""), std::string_view("plain"), std::string_view("q\"b\\s/"),
                             std::string_view("\b\f\n\r\t"), std::string_view("\x01\x1f\x7f", 3),
                             std::string_view("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
                             std::string_view("nul\0in", 6), std::string_view(long_text)}) {
    std::string out = "prefix";
    append_json_string(out, s);
    EXPECT_EQ(json_string_bytes(s), out.size() - 6) << out.substr(0, 40);
  }
}

TEST(JsonWrite, CompactAndPrettyLayout) {
  boost::json::object inner;
  inner["d"] = nullptr;
  boost::json::object o;
  o["z"] = boost::json::array{};
  o["b"] = boost::json::object{};
  o["c"] = boost::json::array{1, inner, boost::json::array{}};
  o["min"] = std::numeric_limits<int64_t>::min();
  o["max"] = std::numeric_limits<uint64_t>::max();
  o["t"] = true;
  o["f"] = 1.0;
  boost::json::value v(std::move(o));

  EXPECT_EQ(write_json(v),
            "{\"z\":[],\"b\":{},\"c\":[1,{\"d\":null},[]],\"min\":-9223372036854775808,"
            "\"max\":18446744073709551615,\"t\":true,\"f\":1.0}");
  EXPECT_EQ(write_json(v, JsonStyle::Pretty),
            "{\n"
            "  \"z\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"min\": -9223372036854775808,\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"t\": true,\n"
            "  \"f\": 1.0\n"
            "}");
  EXPECT_EQ(write_json(boost::json::array{}, JsonStyle::Pretty), "[]");
  EXPECT_EQ(write_json(boost::json::object{}, JsonStyle::Pretty), "{}");
}

// Absent and non-finite numbers become null alike, in the values built for
// later writing and in the text writer: JSON has no NaN or infinity.
TEST(JsonWrite, OptionalValuesAreNullWhenAbsentOrNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> x;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-inf, "null"},
      {0.5, "0.5"},
      {3.0, "3.0"},
  };
  for (const Case& c : cases) {
    const boost::json::value v = json_opt_f64(c.x);
    EXPECT_EQ(v.is_null(), std::string(c.want) == "null") << c.want;
    EXPECT_EQ(write_json(v), c.want);
    std::string out;
    JsonTextWriter w(out);
    w.opt_number(c.x);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_TRUE(json_f64(inf).is_null());

  const std::optional<std::string> absent;
  const std::optional<std::string> quoted = std::string("a\"b");
  EXPECT_EQ(write_json(json_opt_string(absent)), "null");
  EXPECT_EQ(write_json(json_opt_string(quoted)), "\"a\\\"b\"");
  std::string out;
  JsonTextWriter w(out);
  w.begin_array();
  w.opt_string(absent);
  w.opt_string(quoted);
  w.end_array();
  EXPECT_EQ(out, "[null,\"a\\\"b\"]");
}

// A text about to be written is counted as the body it makes and placed by
// the one rule: escapes and values weigh as in a body read, megabytes are
// decided by their size without a look at their bytes.
TEST(JsonWrite, WrittenTextsArePlacedByTheOneRule) {
  struct Case {
    const char* what;
    std::string text;
    bool on_pool;
  };
  const Case cases[] = {
      {"a question", "What is the weather in Berlin?", false},
      {"200 KB of prose", std::string(200'000, 'a'), false},
      {"4 MB of prose", std::string(4'000'000, 'a'), true},
      {"1 MB of line feeds", std::string(1'000'000, '\n'), true},
      {"100 KB of quotes", std::string(100'000, '"'), true},
      {"20 KB of line feeds", std::string(20'000, '\n'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkCounts counts;
    count_written(c.text, counts);
    EXPECT_EQ(runs_on_pool(WorkStep::ReadBody, counts), c.on_pool);
    EXPECT_GE(counts.bytes, c.text.size() + 2);
  }
  // 100,000 empty values in one document: its values decide.
  boost::json::array many;
  for (int i = 0; i < 100'000; ++i) many.emplace_back("");
  WorkCounts counts;
  count_written(boost::json::value(std::move(many)), counts);
  EXPECT_TRUE(runs_on_pool(WorkStep::ReadBody, counts));
  // Once decided, the rest is not looked at: 16 MiB of line feeds are
  // counted by their size and the escapes of a prefix.
  WorkCounts big;
  count_written(std::string(16 << 20, '\n'), big);
  EXPECT_TRUE(runs_on_pool(WorkStep::ReadBody, big));
  EXPECT_LT(big.escapes, 1u << 20);
}

}  // namespace
}  // namespace zelph
