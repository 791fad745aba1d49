// The JSON body reader: the content type, collection under the server's
// limit, and a list past its count ending the read.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/chat_request.hpp"
#include "api/json_body.hpp"
#include "api/responses_request.hpp"
#include "support/request_bodies.hpp"

namespace zelph {
namespace json_body_test {
namespace {

using test::request_bodies::chat;
using test::request_bodies::kJson;
using test::request_bodies::kParse;
using test::request_bodies::outcome;

TEST(JsonBody, ContentTypeMatrix) {
  struct Case {
    std::optional<std::string> ct;
    bool accepted;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"APPLICATION/JSON;CHARSET=\"UTF-8\"", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON; v=1", true},
      {"application/json\t; charset=utf-8", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/", false},
      {"application json", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {"application/json; x=\xC3\xA9", false},  // not printable ASCII
  };
  const std::string body = "{\"messages\":[]}";
  for (const auto& c : cases) {
    const std::string got = outcome(chat(body, c.ct));
    if (c.accepted) {
      EXPECT_EQ(got, "") << c.ct.value_or("<none>");
    } else {
      EXPECT_EQ(got, "415 Expected request with `Content-Type: application/json`") << c.ct.value_or("<none>");
    }
  }
  // The content type is judged before the body: a bad type with a body over
  // the limit still gets 415.
  EXPECT_EQ(outcome(extract_chat_request(std::string("text/plain"), CollectedBody(BodyOverLimit{}))).substr(0, 3), "415");
}

TEST(JsonBody, CollectionUnderTheLimit) {
  const std::string exact(64, 'x');
  BodyBuffer at_limit(64);
  EXPECT_TRUE(at_limit.append(exact.substr(0, 40)));
  EXPECT_TRUE(at_limit.append(exact.substr(40)));
  EXPECT_FALSE(at_limit.over_limit());
  auto kept = at_limit.take();
  ASSERT_TRUE(std::holds_alternative<std::string>(kept));
  EXPECT_EQ(std::get<std::string>(kept), exact);

  BodyBuffer over(64);
  EXPECT_TRUE(over.append(exact));
  EXPECT_FALSE(over.append("y"));
  EXPECT_TRUE(over.over_limit());
  EXPECT_FALSE(over.append("z"));
  EXPECT_EQ(outcome(extract_chat_request(kJson, over.take())),
            "413 Failed to buffer the request body: length limit exceeded (server.max_body_mb: 64 bytes)");

  BodyBuffer broken(64);
  broken.append("{\"mess");
  broken.fail("connection reset");
  EXPECT_EQ(outcome(extract_chat_request(kJson, broken.take())),
            "400 Failed to buffer the request body: connection reset");

  EXPECT_EQ(body_limit_bytes(0), 1024u * 1024u);
  EXPECT_EQ(body_limit_bytes(1), 1024u * 1024u);
  EXPECT_EQ(body_limit_bytes(8), 8u * 1024u * 1024u);
  // The setting is 64-bit: large counts are not cut to 32 bits, and a product
  // beyond size_t saturates.
  EXPECT_EQ(body_limit_bytes(uint64_t{1} << 32), size_t{1} << 52);
  EXPECT_EQ(body_limit_bytes(uint64_t{1} << 44), std::numeric_limits<size_t>::max());
  EXPECT_EQ(body_limit_bytes(std::numeric_limits<uint64_t>::max()), std::numeric_limits<size_t>::max());
  // A valid body of exactly the limit reads.
  const std::string body = "{\"messages\":[]}";
  BodyBuffer fits(body.size());
  EXPECT_TRUE(fits.append(body));
  EXPECT_EQ(outcome(extract_chat_request(kJson, fits.take())), "");
}

// Bodies of megabytes, with the length declared and without (the buffer
// then grows as chunks come), are kept byte for byte up to the limit, and
// one byte past a large limit still drops them.
TEST(JsonBody, LargeBodiesCollectWholeInChunks) {
  std::string big(9 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  constexpr size_t kChunk = 64 * 1024;
  for (std::optional<uint64_t> declared : {std::optional<uint64_t>(big.size()), std::optional<uint64_t>()}) {
    SCOPED_TRACE(declared ? "declared" : "not declared");
    BodyBuffer body(32 * 1024 * 1024, declared);
    for (size_t at = 0; at < big.size(); at += kChunk) ASSERT_TRUE(body.append(std::string_view(big).substr(at, kChunk)));
    auto kept = body.take();
    ASSERT_TRUE(std::holds_alternative<std::string>(kept));
    EXPECT_TRUE(std::get<std::string>(kept) == big);

    BodyBuffer over(big.size() - 1, declared);
    bool refused = false;
    for (size_t at = 0; at < big.size() && !refused; at += kChunk) {
      refused = !over.append(std::string_view(big).substr(at, kChunk));
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(over.over_limit());
  }
}

// A list past its count is refused at the first element over it, with the
// conversion's status and text, and the body is not read further: what
// follows (a broken tail, a wrong type) is never reached. One under the
// count reads on and meets the tail.
TEST(JsonBody, CountOverLimitStopsTheRead) {
  auto repeated = [](const std::string& item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  const std::string user = R"({"role":"user","content":"hi"})";
  const std::string tool = R"({"type":"function","function":{"name":"f"}})";
  const std::string item = R"({"type":"message","role":"user","content":"hi"})";
  const std::string call = R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"})";
  const std::string chunk = R"({"text":"a passage"})";
  enum Reader { Chat, Responses };
  struct Case {
    std::string body;
    std::string outcome;
    std::optional<std::string> param;
    Reader reader = Chat;
  };
  const Case cases[] = {
      {R"({"messages":[)" + repeated(user, 513) + "]}", "400 too many messages (max 512)", "messages"},
      {R"({"messages":[)" + repeated(user, 513) + ",{\"role\":", "400 too many messages (max 512)", "messages"},
      {R"({"messages":[)" + repeated(user, 512) + ",{broken", "400 too many messages (max 512)", "messages"},
      {R"({"messages":[)" + repeated(user, 600) + R"(],"stream":"yes"})", "400 too many messages (max 512)",
       "messages"},
      {R"({"tools":[)" + repeated(tool, 129) + R"(,7 7],"messages":[)", "400 too many tools (max 128)", "tools"},
      {R"({"messages":[)" + repeated(user, 512) + "]}", "", std::nullopt},
      // Within the count the tail is read: a syntax error.
      {R"({"messages":[)" + repeated(user, 512) + "],", kParse, std::nullopt},
      // Context passages, in either body; the conversion names no parameter.
      {R"({"zelphgw":{"context":[)" + repeated(chunk, 257) + ",7", "400 too many context chunks (max 256)",
       std::nullopt},
      {R"({"zelphgw":{"context":[)" + repeated(chunk, 257) + ",7", "400 too many context chunks (max 256)",
       std::nullopt, Responses},
      {R"({"zelphgw":{"context":[)" + repeated(chunk, 256) + R"(]},"input":"hi"})", "", std::nullopt, Responses},
      // Responses items count as the messages they become: calls in a row
      // join one message, so 600 of them after one item are two.
      {R"({"input":[)" + repeated(item, 513) + ",{broken", "400 too many messages (max 512)", "messages",
       Responses},
      {R"({"input":[)" + item + "," + repeated(call, 600) + "]}", "", std::nullopt, Responses},
      {R"({"input":[)" + repeated(item + "," + call, 257) + "],\"stream\":7", "400 too many messages (max 512)",
       "messages", Responses},
      {R"({"input":[)" + repeated(item, 512) + "]}", "", std::nullopt, Responses},
      {R"({"tools":[)" + repeated(tool, 129) + ",7 7", "400 too many tools (max 128)", "tools", Responses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(c.body.size() > 60 ? c.body.size() - 60 : 0));
    std::vector<std::variant<std::monostate, BodyRejection>> reads;
    auto keep = [&](auto read) {
      if (auto* r = std::get_if<BodyRejection>(&read)) {
        reads.emplace_back(std::move(*r));
      } else {
        reads.emplace_back(std::monostate{});
      }
    };
    if (c.reader == Chat) {
      keep(chat(c.body));
      keep(extract_chat_body(kJson, CollectedBody(std::string(c.body))));
    } else {
      keep(extract_responses_request(kJson, CollectedBody(std::string(c.body))));
    }
    for (const auto& read : reads) {
      const std::string got = outcome(read);
      EXPECT_EQ(c.outcome == kParse ? got.substr(0, kParse.size()) : got, c.outcome);
      if (const auto* r = std::get_if<BodyRejection>(&read); r != nullptr && c.outcome != kParse) {
        EXPECT_EQ(r->param, c.param);
        EXPECT_TRUE(r->final);
      }
    }
  }
}

}  // namespace
}  // namespace json_body_test
}  // namespace zelph
