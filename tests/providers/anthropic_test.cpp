#include "providers/anthropic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "anthropic_test_util.hpp"
#include "providers/anthropic_body.hpp"
#include "providers/clients.hpp"
#include "support/fake_upstream.hpp"
#include "support/driven_clock.hpp"
#include "support/run_awaitable.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::FakeUpstream;
using Kind = ProviderError::Kind;
using ::testing::HasSubstr;

constexpr const char* kKeyVar = "ZELPH_TEST_ANTHROPIC_KEY";
constexpr const char* kKey = "sk-ant-test-secret";

using test::run;

// The result of chat as one text: "ok" or "error:<Kind>:<text>".
asio::awaitable<std::string> chat_outcome(std::shared_ptr<Provider> p, const ModelConfig& m, const ModelRequest& r,
                                          Completion* out) {
  auto c = co_await p->chat(m, r);
  if (!c.ok()) co_return "error:" + std::string(provider_error_kind_name(c.error().kind())) + ":" + c.error().text();
  if (out) *out = *c;
  co_return std::string("ok");
}

// Opens the stream and reads it to its end; a failure to open is the one
// entry "open:<Kind>:<text>".
asio::awaitable<std::vector<std::string>> stream_items(std::shared_ptr<Provider> p, const ModelConfig& m,
                                                       const ModelRequest& r) {
  std::vector<std::string> out;
  auto s = co_await p->stream(m, r);
  if (!s.ok()) {
    out.push_back("open:" + std::string(provider_error_kind_name(s.error().kind())) + ":" + s.error().text());
    co_return out;
  }
  for (;;) {
    auto item = co_await (*s)->next();
    if (!item) break;
    out.push_back(describe_item(*item));
  }
  co_return out;
}

class AnthropicProviderTest : public ::testing::Test {
 protected:
  // Set, the time passes whenever the client has nothing to do: the
  // upstream's delays and the client's time-outs pass in no real time.
  std::optional<test::DrivenClock> driven_;
  template <typename T>
  T run(asio::io_context& ctx, asio::awaitable<T> aw) {
    return driven_ ? driven_->run(ctx, std::move(aw)) : test::run(ctx, std::move(aw));
  }
  void SetUp() override {
    ::setenv(kKeyVar, kKey, 1);
    model.name = "m1";
    model.provider = "anthropic";
    model.model = "claude-test";
    model.thinking = false;
    request.messages.push_back(ChatMessage::user("hi"));
    request.max_tokens = 64;
  }
  void TearDown() override { ::unsetenv(kKeyVar); }

  ProviderConfig config(std::optional<std::string> base_url = std::nullopt) {
    ProviderConfig c;
    c.kind = ProviderKind::Anthropic;
    c.api_key_env = kKeyVar;
    c.base_url = base_url ? *base_url : fake.base_url() + "///";
    return c;
  }
  std::shared_ptr<Provider> make(const ProviderConfig& c) {
    auto p = make_anthropic_provider(c, ioc.get_executor());
    EXPECT_TRUE(p.ok());
    return *p;
  }
  std::string chat(const std::shared_ptr<Provider>& p, Completion* out = nullptr) {
    return run(ioc, chat_outcome(p, model, request, out));
  }
  std::vector<std::string> stream(const std::shared_ptr<Provider>& p) { return run(ioc, stream_items(p, model, request)); }

  asio::io_context ioc;  // outlives the providers below
  FakeUpstream fake;
  ModelConfig model;
  ModelRequest request;
};

TEST_F(AnthropicProviderTest, HeadersAndBodyGoOutExactly) {
  log::ScopedCapture cap("trace");
  auto p = make(config());
  Completion c;
  ASSERT_EQ(chat(p, &c), "ok");
  EXPECT_EQ(c, (Completion{"Hello from the fake upstream.", {}, 10, 7, StopReason::EndTurn}));

  model.server_fallbacks = true;
  EXPECT_EQ(stream(p), (std::vector<std::string>{"text:Hello", "text: from the fake upstream.", "done:10:7:EndTurn"}));

  auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/messages");  // the configured trailing slashes are gone
  EXPECT_EQ(got[0].header("x-api-key"), kKey);
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("anthropic-beta"), std::nullopt);
  EXPECT_EQ(got[0].body,
            R"({"model":"claude-test","max_tokens":64,"messages":[{"role":"user","content":"hi"}],"stream":false})");

  EXPECT_EQ(got[1].target, "/v1/messages");
  EXPECT_EQ(got[1].header("anthropic-beta"), "server-side-fallback-2026-07-01");
  EXPECT_EQ(got[1].body,
            R"({"model":"claude-test","max_tokens":64,"messages":[{"role":"user","content":"hi"}],"stream":true,"fallbacks":"default"})");

  for (const auto& rec : cap.sink().records()) {
    EXPECT_THAT(rec.message, ::testing::Not(HasSubstr(kKey)));
    for (const auto& f : rec.fields) EXPECT_THAT(f.value_text(), ::testing::Not(HasSubstr(kKey)));
  }
}

TEST_F(AnthropicProviderTest, DefaultKeyVariable) {
  const char* saved = std::getenv("ANTHROPIC_API_KEY");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ProviderConfig c = config();
  c.api_key_env.reset();

  ::setenv("ANTHROPIC_API_KEY", "sk-default", 1);
  auto with_key = make(c);
  ::unsetenv("ANTHROPIC_API_KEY");  // read once: the provider keeps its key
  EXPECT_EQ(chat(with_key), "ok");
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), "sk-default");

  auto without = make(c);
  EXPECT_EQ(chat(without), "error:MissingKey:ANTHROPIC_API_KEY");

  if (restore) ::setenv("ANTHROPIC_API_KEY", restore->c_str(), 1);
}

TEST_F(AnthropicProviderTest, MissingKeySendsNothing) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "\xff\xfe"}) {
    if (value) {
      ::setenv(kKeyVar, value, 1);
    } else {
      ::unsetenv(kKeyVar);
    }
    auto p = make(config());
    EXPECT_EQ(chat(p), std::string("error:MissingKey:") + kKeyVar);
    EXPECT_EQ(stream(p), (std::vector<std::string>{std::string("open:MissingKey:") + kKeyVar}));
  }
  EXPECT_EQ(ProviderError(Kind::MissingKey, kKeyVar).display(), std::string("missing API key: set ") + kKeyVar);
  EXPECT_EQ(fake.connections_accepted(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(AnthropicProviderTest, EmptyBaseUrlFailsWhenSent) {
  auto created = AnthropicProvider::create(config(std::string("")), ioc.get_executor());
  ASSERT_TRUE(created.ok());
  EXPECT_EQ((*created)->base_url(), "");
  std::shared_ptr<Provider> p = *created;
  EXPECT_THAT(chat(p), ::testing::StartsWith("error:Transport:"));
  EXPECT_THAT(stream(p), ::testing::ElementsAre(::testing::StartsWith("open:Transport:")));
}

TEST_F(AnthropicProviderTest, ChatFailures) {
  auto p = make(config());
  CannedResponse truncated = CannedResponse::json(200, "{\"content\":");
  truncated.content_length = 100;
  truncated.end = CannedResponse::End::Cut;
  struct Case {
    CannedResponse response;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {CannedResponse::json(400, R"({"error":"bad"})"), R"(error:Invalid:400 Bad Request: {"error":"bad"})"},
      {CannedResponse::json(529, "overloaded"), "error:Retryable:529 <unknown status code>: overloaded"},
      {CannedResponse::json(401, ""), "error:Rejected:401 Unauthorized: "},
      {CannedResponse::json(200, "<html>"), "error:Malformed:expected value at line 1 column 1"},
      {truncated, "error:Transport:"},
  };
  for (const auto& c : cases) {
    fake.push(c.response);
    EXPECT_THAT(chat(p), ::testing::StartsWith(c.want_prefix));
  }
  // A 2xx JSON value without the expected keys is an empty answer.
  fake.push(CannedResponse::json(200, "[]"));
  Completion c{"x", {}, 1, 1, StopReason::EndTurn};
  EXPECT_EQ(chat(p, &c), "ok");
  EXPECT_EQ(c, Completion{});
}

TEST_F(AnthropicProviderTest, ChatTimeoutIsRetryable) {
  driven_.emplace();
  ProviderConfig c = config();
  c.timeout_secs = 1;
  auto p = make(c);
  CannedResponse slow = CannedResponse::json(200, "{}");
  slow.delay_before_headers = 30s;
  fake.push(slow);
  EXPECT_THAT(chat(p), ::testing::StartsWith("error:Retryable:timeout: "));
}

TEST_F(AnthropicProviderTest, StreamOpenFailuresAreTheResultOfStream) {
  auto p = make(config());
  const std::string long_body(500, 'z');
  fake.push(CannedResponse::json(529, long_body));
  fake.push(CannedResponse::json(400, R"({"type":"error"})"));
  fake.push(CannedResponse::json(401, "no"));
  EXPECT_EQ(stream(p), (std::vector<std::string>{"open:Retryable:529 <unknown status code>: " + std::string(400, 'z') + "..."}));
  EXPECT_EQ(stream(p), (std::vector<std::string>{R"(open:Invalid:400 Bad Request: {"type":"error"})"}));
  EXPECT_EQ(stream(p), (std::vector<std::string>{"open:Rejected:401 Unauthorized: no"}));
}

TEST_F(AnthropicProviderTest, StreamWithToolCallsAndAnErrorMidway) {
  auto p = make(config());
  fake.push(CannedResponse::sse_events({
      {"message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":25}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me check."}})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})"},
      {"ping", R"({"type":"ping"})"},
      {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_2","name":"get_time"}})"},
      {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":40}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  }));
  EXPECT_EQ(stream(p), (std::vector<std::string>{
                           "text:Let me check.",
                           "start:0:toolu_1:get_weather",
                           "args:0:{\"city\":",
                           "error:Retryable:Overloaded",
                           "args:0:\"Paris\"}",
                           "start:1:toolu_2:get_time",
                           "done:25:40:ToolUse",
                       }));
}

TEST_F(AnthropicProviderTest, StreamsThatStopEarlyEndWithoutDone) {
  auto p = make(config());
  const std::vector<std::string> payloads = {
      R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})",
  };
  // The body ends cleanly, but without message_stop.
  fake.push(CannedResponse::sse(payloads));
  EXPECT_EQ(stream(p), (std::vector<std::string>{"text:partial"}));

  // The connection is cut in the middle of the chunked body: the read
  // failure is the last item.
  CannedResponse cut = CannedResponse::sse(payloads);
  cut.end = CannedResponse::End::Cut;
  fake.push(cut);
  auto items = stream(p);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "text:partial");
  EXPECT_THAT(items[1], ::testing::StartsWith("error:Transport:"));
}

TEST_F(AnthropicProviderTest, DroppingAStreamFreesItsConnection) {
  auto p = make(config());
  CannedResponse first_then_hang = CannedResponse::sse(
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"first"}})"});
  first_then_hang.end = CannedResponse::End::Hang;
  fake.push(first_then_hang);
  auto first_item = [](std::shared_ptr<Provider> prov, const ModelConfig& m,
                       const ModelRequest& r) -> asio::awaitable<std::string> {
    auto s = co_await prov->stream(m, r);
    if (!s.ok()) co_return "open failed";
    auto item = co_await (*s)->next();
    if (!item) co_return "ended";
    co_return describe_item(*item);
  };  // the stream, and with it the body, is dropped here
  EXPECT_EQ(run(ioc, first_item(p, model, request)), "text:first");
  EXPECT_TRUE(FakeUpstream::wait_until([&] {
    ioc.poll();
    return fake.connections_closed() == 1;
  }));

  // The provider goes on working on a fresh connection.
  EXPECT_EQ(chat(p), "ok");
}

}  // namespace
}  // namespace zelph
