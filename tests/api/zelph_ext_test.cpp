/*
 * Runs JSON texts through the reader used for request bodies and checks what deserialize_zelph_ext
 * makes of them. read_ext is the one path in: it returns the parsed value together with the
 * reader's failure record, so a test can check either. The tests cover null and empty input, the
 * object and positional forms with every field set, and a table of bad inputs whose message,
 * position and error kind must match exactly.
 */
#include "api/zelph_ext.hpp"

#include <gtest/gtest.h>

#include "api/json_body.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace {

// Reads the value of "zelphgw" as a request body does (trailing text
// ignored); the failure as "path: message at line column" and its kind.
struct Read {
  Result<std::optional<ZelphExt>> ext;
  JsonFailure failure;
};

Read read_ext(std::string_view text) {
  JsonReader r(text, request_body_reader_options());
  auto e = read_whole(r, deserialize_zelph_ext);
  // The failure is kept by the reader, not by the result, so it has to be copied out here before r
  // goes out of scope.
  return Read{std::move(e), r.failure()};
}

TEST(ZelphExt, AbsentNullAndDefaults) {
  // A null succeeds with an empty optional, while an empty object or array below gives a present
  // value holding the defaults.
  auto null = read_ext("null");
  ASSERT_TRUE(null.ext.ok());
  EXPECT_FALSE(null.ext->has_value());
  // The third text repeats "thinking" without an error: unknown keys are skipped whatever their
  // values, and the duplicate check covers known fields.
  for (const char* empty : {"{}", "[]", " { \"thinking\": 1, \"effort\": [2], \"thinking\": {} } "}) {
    auto e = read_ext(empty);
    ASSERT_TRUE(e.ext.ok()) << empty << ": " << e.ext.error().message();
    ASSERT_TRUE(e.ext->has_value());
    EXPECT_EQ(**e.ext, ZelphExt{}) << empty;
  }
}

TEST(ZelphExt, ReadsEveryField) {
  // The three context entries take the three shapes of a Chunk: an object, an array cut short
  // after the text, and a full array with a null source. The tier is given as a one-key object
  // with a null value, which must read the same as the plain string.
  auto e = read_ext(
      "{\"context\":[{\"text\":\"a\",\"score\":0.5,\"source\":\"doc\"},[\"b\"],[\"c\",1,null]],\"tags\":[\"x\",\"\"],"
      "\"max_cost_usd\":1,\"max_latency_ms\":18446744073709551615,\"intent\":\"multi_hop\","
      "\"tier\":{\"reasoning\":null},\"prompt\":null,\"cache_key\":\"k\",\"cache\":\"off\",\"user\":\"u\"}");
  ASSERT_TRUE(e.ext.ok()) << e.ext.error().message();
  const ZelphExt& x = **e.ext;
  ASSERT_EQ(x.context.size(), 3u);
  EXPECT_EQ(x.context[0], (Chunk{"a", 0.5, "doc"}));
  EXPECT_EQ(x.context[1], (Chunk{"b", std::nullopt, std::nullopt}));
  EXPECT_EQ(x.context[2], (Chunk{"c", 1.0, std::nullopt}));
  EXPECT_EQ(x.tags, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(x.max_cost_usd, 1.0);
  // This is the largest 64-bit unsigned value, so a detour through double would lose it.
  EXPECT_EQ(x.max_latency_ms, 18446744073709551615u);
  EXPECT_EQ(x.intent, Intent::MultiHop);
  EXPECT_EQ(x.tier, Tier::Reasoning);
  EXPECT_FALSE(x.prompt.has_value());
  EXPECT_EQ(x.cache_key, "k");
  EXPECT_EQ(x.cache, "off");
  EXPECT_EQ(x.user, "u");

  // An array fills the fields by position and may stop early: the second element is tags, and the
  // rest keep their defaults.
  auto positional = read_ext("[[],[\"only\"]]");
  ASSERT_TRUE(positional.ext.ok());
  EXPECT_TRUE((*positional.ext)->context.empty());
  EXPECT_EQ((*positional.ext)->tags, std::vector<std::string>{"only"});

  auto ten = read_ext("[[],[],0.1,1500,\"code\",\"fast\",\"p\",\"k\",\"c\",\"u\"]");
  ASSERT_TRUE(ten.ext.ok()) << ten.ext.error().message();
  EXPECT_EQ((*ten.ext)->max_latency_ms, 1500u);
  EXPECT_EQ((*ten.ext)->intent, Intent::Code);
  EXPECT_EQ((*ten.ext)->user, "u");
}

TEST(ZelphExt, Failures) {
  // Data means well-formed JSON of the wrong shape or value; Syntax is also expected where an enum
  // is given as a number, a boolean or an array.
  const auto D = JsonErrorKind::Data;
  const auto S = JsonErrorKind::Syntax;
  struct Case {
    const char* in;
    const char* detail;
    JsonErrorKind kind;
  };
  // Columns count from 1 and mark where reading stopped. In the duplicate cache_key case the
  // second key ends at column 28, so it is refused before its value is read. In the eleven-element
  // array the extra 1 stands at column 48.
  const Case cases[] = {
      {"{\"tags\":null}", "tags: invalid type: null, expected a sequence at line 1 column 12", D},
      {"{\"context\":null}", "context: invalid type: null, expected a sequence at line 1 column 15", D},
      {"{\"tags\":[null]}", "tags[0]: invalid type: null, expected a string at line 1 column 13", D},
      {"{\"max_latency_ms\":1500.0}",
       "max_latency_ms: invalid type: floating point `1500.0`, expected u64 at line 1 column 24", D},
      {"{\"max_latency_ms\":1.5e3}",
       "max_latency_ms: invalid type: floating point `1500.0`, expected u64 at line 1 column 23", D},
      {"{\"max_latency_ms\":-1}", "max_latency_ms: invalid value: integer `-1`, expected u64 at line 1 column 20", D},
      {"{\"max_cost_usd\":\"1\"}", "max_cost_usd: invalid type: string \"1\", expected f64 at line 1 column 19", D},
      {"{\"tier\":\"Fast\"}",
       "tier: unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning` at line 1 column 14", D},
      {"{\"intent\":\"multi-hop\"}",
       "intent: unknown variant `multi-hop`, expected one of `lookup`, `extraction`, `summarization`, `synthesis`, "
       "`reasoning`, `multi_hop`, `code`, `chitchat` at line 1 column 21",
       D},
      {"{\"tier\":{\"fast\":1}}", "tier: invalid type: integer `1`, expected unit at line 1 column 17", D},
      {"{\"tier\":2}", "tier: expected value at line 1 column 9", S},
      {"{\"tier\":true}", "tier: expected value at line 1 column 9", S},
      {"{\"intent\":[\"code\"]}", "intent: expected value at line 1 column 11", S},
      {"{\"tier\":{}}", "tier: expected value at line 1 column 10", S},
      {"{\"tier\":{\"fast\":null,\"balanced\":null}}", "tier: expected value at line 1 column 20", S},
      {"{\"prompt\":3}", "prompt: invalid type: integer `3`, expected a string at line 1 column 11", D},
      {"{\"cache_key\":\"a\",\"cache_key\":\"a\"}", "duplicate field `cache_key` at line 1 column 28", D},
      {"{\"context\":[{\"score\":0.9}]}", "context[0]: missing field `text` at line 1 column 25", D},
      {"{\"context\":[\"passage\"]}",
       "context[0]: invalid type: string \"passage\", expected struct Chunk at line 1 column 21", D},
      {"{\"context\":[null]}", "context[0]: invalid type: null, expected struct Chunk at line 1 column 16", D},
      {"{\"context\":[[]]}", "context[0]: invalid length 0, expected struct Chunk with 3 elements at line 1 column 14", D},
      {"{\"context\":[[\"a\",1,\"s\",4]]}", "context[0]: trailing characters at line 1 column 24", S},
      {"{\"context\":[{\"text\":null}]}",
       "context[0].text: invalid type: null, expected a string at line 1 column 24", D},
      {"[[],[],null,null,null,null,null,null,null,null,1]", "trailing characters at line 1 column 48", S},
      {"\"x\"", "invalid type: string \"x\", expected struct ZelphExt at line 1 column 3", D},
      {"5", "invalid type: integer `5`, expected struct ZelphExt at line 1 column 1", D},
  };
  for (const auto& c : cases) {
    auto e = read_ext(c.in);
    ASSERT_FALSE(e.ext.ok()) << c.in;
    EXPECT_EQ(e.failure.detail(), c.detail) << c.in;
    EXPECT_EQ(e.failure.kind, c.kind) << c.in;
  }
}

}  // namespace
}  // namespace zelph
