// The executor client against a loopback fake executor: the body and
// headers it sends, how replies are read, every failure text, and the time
// it allows itself.
#include "planner/executor_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "execution/route_fixture.hpp"
#include "planner/plan_reply.hpp"
#include "providers/http_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/refusing_port.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using test::CannedResponse;
using namespace std::chrono_literals;

class ExecutorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = HttpClient::create(ioc.get_executor());
    ASSERT_TRUE(c.ok());
    client = *c;
    settings.url = executor.base_url() + "/run";
  }
  void TearDown() override {
    for (const std::string& name : set_vars) ::unsetenv(name.c_str());
  }
  void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_vars.push_back(name);
  }
  // One call with the deadline `left` from now.
  Result<ExecutorOutcome> call(std::chrono::milliseconds left = 10s) {
    const ExecutorCall c{"orders_by_day", &params, question, &user, &tenant, "0123456789abcdef0123456789abcdef"};
    return test::run(ioc, call_executor(settings, *client, clock, clock.now() + left, c));
  }
  std::string failure(std::chrono::milliseconds left = 10s) {
    Result<ExecutorOutcome> r = call(left);
    return r.ok() ? std::string("(succeeded)") : r.error().message();
  }

  asio::io_context ioc;
  test::FakeUpstream executor;
  std::shared_ptr<HttpClient> client;
  ManualClock clock;
  ExecutorConfig settings;
  json::object params{{"day", "2024-05-01"}, {"limit", 5}};
  std::string question = "orders on 2024-05-01";
  std::optional<std::string> user;
  std::optional<std::string> tenant;
  std::vector<std::string> set_vars;
};

TEST_F(ExecutorClientTest, BodyAndHeadersFollowTheRequest) {
  // Neither user nor cache key: both null in the body, neither header sent.
  executor.push(CannedResponse::json(200, R"({"data":[]})"));
  ASSERT_TRUE(call().ok());
  test::ReceivedRequest got = executor.requests().back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/run");
  EXPECT_EQ(got.body,
            R"({"op":"orders_by_day","params":{"day":"2024-05-01","limit":5},"question":"orders on 2024-05-01",)"
            R"("user":null,"tenant":null,"trace_id":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_FALSE(got.header("x-zelph-user"));
  EXPECT_FALSE(got.header("x-zelph-tenant"));
  EXPECT_FALSE(got.header("authorization"));

  user = "ann";
  tenant = "acme";
  settings.api_key_env = "ZELPH_TEST_EXECUTOR_KEY";
  set_env("ZELPH_TEST_EXECUTOR_KEY", "k-1");
  executor.push(CannedResponse::json(200, R"({"data":[]})"));
  ASSERT_TRUE(call().ok());
  got = executor.requests().back();
  EXPECT_NE(got.body.find(R"("user":"ann","tenant":"acme")"), std::string::npos) << got.body;
  EXPECT_EQ(got.header("x-zelph-user"), "ann");
  EXPECT_EQ(got.header("x-zelph-tenant"), "acme");
  EXPECT_EQ(got.header("authorization"), "Bearer k-1");

  // The variable is read on every call: a new value, then an empty one
  // (still a header), then none at all (no header, and the call goes out).
  set_env("ZELPH_TEST_EXECUTOR_KEY", "k-2");
  executor.push(CannedResponse::json(200, R"({"data":[]})"));
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(executor.requests().back().header("authorization"), "Bearer k-2");
  set_env("ZELPH_TEST_EXECUTOR_KEY", "");
  executor.push(CannedResponse::json(200, R"({"data":[]})"));
  ASSERT_TRUE(call().ok());
  ASSERT_TRUE(executor.requests().back().header("authorization"));
  EXPECT_EQ(executor.requests().back().header("authorization")->rfind("Bearer", 0), 0u);
  ::unsetenv("ZELPH_TEST_EXECUTOR_KEY");
  executor.push(CannedResponse::json(200, R"({"data":[]})"));
  ASSERT_TRUE(call().ok());
  EXPECT_FALSE(executor.requests().back().header("authorization"));
  EXPECT_EQ(executor.request_count(), 5u);
}

TEST(ExecutorReply, OutcomesAndRefusals) {
  struct Case {
    const char* body;
    const char* want;  // "answer|data" as JSON texts, or the failure text
  } cases[] = {
      {R"({"ok":true,"data":[{"n":1}],"answer":"one order"})", R"("one order"|[{"n":1}])"},
      {R"({"ok":true,"error":"boom"})", R"(executor error: "boom")"},
      {R"({"ok":false})", "executor error: null"},
      {R"({"ok":false,"error":{"code":7}})", R"(executor error: {"code":7})"},
      {R"({"ok":"false","data":1})", "null|1"},
      {R"({"error":null,"data":2})", "null|2"},
      {R"([{"n":1},{"n":2}])", R"(null|[{"n":1},{"n":2}])"},
      {R"({"answer":5,"data":[]})", "null|[]"},
      {R"({"data":null})", "null|null"},
      {R"({"rows":[1,2]})", R"(null|{"rows":[1,2]})"},
      {"", "executor did not return JSON"},
      {"rows: 1", "executor did not return JSON"},
  };
  for (const Case& c : cases) {
    Result<ExecutorOutcome> r = read_executor_reply(c.body);
    std::string got;
    if (r.ok()) {
      got = (r->answer ? write_json(json::value(*r->answer)) : std::string("null")) + "|" + write_json(r->data);
    } else {
      got = r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// A large reply is parsed into an arena of its own, and its data is moved,
// never copied into other storage, on the way to the rendered answer.
TEST(ExecutorReply, ALargeReplyKeepsItsArenaOnTheWayToTheAnswer) {
  std::string body = R"({"data":[)";
  for (int i = 0; body.size() < (size_t{1} << 20); ++i) {
    body += (i ? "," : "") + fmt::format(R"({{"id":"A-{}","total":{}}})", i, i);
  }
  body += "]}";
  Result<ExecutorOutcome> read = read_executor_reply(body);
  ASSERT_TRUE(read.ok());
  const json::memory_resource* arena = read->data.storage().get();
  EXPECT_NE(arena, json::storage_ptr().get());
  Result<ExecutorOutcome> moved = std::move(read);
  ExecutorOutcome outcome = std::move(moved).value();
  EXPECT_EQ(outcome.data.storage().get(), arena);
  ASSERT_TRUE(outcome.data.is_array());
  EXPECT_EQ(outcome.data.get_array().at(1).at("id"), "A-1");

  PlanOperation op;
  op.name = "orders";
  std::optional<std::string> answer = render_plan_answer(op, json::object(), std::move(outcome));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("| id | total |\n| --- | --- |\n| A-0 | 0 |\n| A-1 | 1 |\n")) << answer->substr(0, 200);

  // A small reply stays in the default storage.
  Result<ExecutorOutcome> small = read_executor_reply(R"({"data":[1]})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->data.storage().get(), json::storage_ptr().get());
}

TEST_F(ExecutorClientTest, FailureTexts) {
  executor.push(CannedResponse::json(204, ""));
  EXPECT_EQ(failure(), "executor did not return JSON");

  // The status with our own reason phrase, the body cut to 200 characters.
  executor.push(CannedResponse::json(500, std::string(1000, 'x')));
  EXPECT_EQ(failure(), "executor 500 Internal Server Error: " + std::string(200, 'x') + "...");
  executor.push(CannedResponse::json(599, "down"));
  EXPECT_EQ(failure(), "executor 599 <unknown status code>: down");
  // An error body that is not UTF-8 is quoted as valid text.
  executor.push(CannedResponse::json(503, "bad \xff byte"));
  EXPECT_EQ(failure(), "executor 503 Service Unavailable: bad \xEF\xBF\xBD byte");

  // A redirect is a status like any other: not followed, so the key stays here.
  test::FakeUpstream elsewhere;
  CannedResponse moved = CannedResponse::json(302, "");
  moved.headers.emplace_back("Location", elsewhere.base_url() + "/run");
  executor.push(moved);
  settings.api_key_env = "ZELPH_TEST_EXECUTOR_KEY";
  set_env("ZELPH_TEST_EXECUTOR_KEY", "secret");
  EXPECT_EQ(failure(), "executor 302 Found: ");
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // A body cut short: the client's own text, with no prefix, even though
  // the status was bad (the body is read before the status is looked at).
  CannedResponse cut = CannedResponse::json(500, "{\"a\":");
  cut.content_length = 100;
  cut.end = CannedResponse::End::Cut;
  executor.push(cut);
  const std::string read_failure = failure();
  EXPECT_FALSE(read_failure.starts_with("executor")) << read_failure;
  EXPECT_FALSE(read_failure.empty());
}

// An executor that quotes the request back does not get the bearer key
// into a failure text (which the plan stage logs).
TEST_F(ExecutorClientTest, TheKeyIsNeverQuotedInAFailure) {
  settings.api_key_env = "ZELPH_TEST_EXECUTOR_KEY";
  set_env("ZELPH_TEST_EXECUTOR_KEY", "sk-exec-0123456789");
  executor.push(CannedResponse::json(401, "bad credentials: Bearer sk-exec-0123456789 (sk-exec-0123456789)"));
  EXPECT_EQ(failure(), "executor 401 Unauthorized: bad credentials: Bearer [redacted] ([redacted])");
  executor.push(CannedResponse::json(200, R"({"ok":false,"error":"key sk-exec-0123456789 is revoked"})"));
  EXPECT_EQ(failure(), R"(executor error: "key [redacted] is revoked")");
  // The cut at 200 characters comes after the key is gone, so no part of it
  // is left at the edge.
  executor.push(CannedResponse::json(500, std::string(195, 'x') + "sk-exec-0123456789"));
  EXPECT_EQ(failure(), "executor 500 Internal Server Error: " + std::string(195, 'x') + "[reda...");
  EXPECT_EQ(executor.requests().back().header("authorization"), "Bearer sk-exec-0123456789");
}

// A large error body is quoted from its head alone, and the quote is the
// same as the whole body would give: a long key, keys side by side and
// characters cut at the head's edge included.
TEST_F(ExecutorClientTest, ALargeErrorBodyIsQuotedAsAWholeOneWouldBe) {
  settings.api_key_env = "ZELPH_TEST_EXECUTOR_KEY";
  const std::string key(1500, 'k');
  set_env("ZELPH_TEST_EXECUTOR_KEY", key);
  const std::string tail(3 << 20, 'z');  // megabytes that never reach the quote
  const std::string four = "\xF0\x9F\x98\x80";  // one character of four bytes
  std::string many_keys, redactions, emoji;
  for (int i = 0; i < 50; ++i) many_keys += key;
  for (int i = 0; i < 20; ++i) redactions += "[redacted]";
  for (int i = 0; i < 200; ++i) emoji += four;
  struct Case {
    std::string body;
    std::string quoted;  // the 200 characters, then "..."
  };
  const Case cases[] = {
      {std::string(190, 'x') + key + std::string(20, 'y') + tail, std::string(190, 'x') + "[redacted]"},
      {many_keys + "after" + tail, redactions},
      {emoji + four + tail, emoji},
      {"a" + emoji + tail, "a" + emoji.substr(0, 199 * 4)},
  };
  for (const Case& c : cases) {
    executor.push(CannedResponse::json(500, c.body));
    EXPECT_EQ(failure(), "executor 500 Internal Server Error: " + c.quoted + "...");
  }
}

TEST_F(ExecutorClientTest, UnreachableAndRefusedRequests) {
  const size_t before = executor.request_count();
  // A header value with a line break is refused before anything is sent.
  user = "ann\r\nx-evil: 1";
  EXPECT_TRUE(failure().starts_with("executor unreachable: ")) << failure();
  user.reset();
  tenant = "acme\n";
  EXPECT_TRUE(failure().starts_with("executor unreachable: "));
  tenant.reset();
  EXPECT_EQ(executor.request_count(), before);

  settings.url = "not a url";
  EXPECT_TRUE(failure().starts_with("executor unreachable: ")) << failure();

  test::RefusingPort closed;
  settings.url = closed.base_url() + "/run";
  EXPECT_TRUE(failure().starts_with("executor unreachable: ")) << failure();
}

// One limit covers the whole exchange: the smaller of the setting and the
// time left; under 50 ms nothing is sent at all.
TEST_F(ExecutorClientTest, TimeLimitAndTheFloor) {
  settings.timeout_ms = 3000;
  EXPECT_EQ(failure(40ms), "no time left for the executor");
  EXPECT_EQ(failure(0ms), "no time left for the executor");
  EXPECT_EQ(failure(-5ms), "no time left for the executor");
  settings.timeout_ms = 49;
  EXPECT_EQ(failure(10s), "no time left for the executor");
  EXPECT_EQ(executor.request_count(), 0u);
  EXPECT_EQ(executor.connections_accepted(), 0u);

  // Exactly 50 ms is enough to try (a slow machine may still run out of it).
  settings.timeout_ms = 50;
  executor.push(CannedResponse::json(200, R"({"data":1})"));
  const std::string tried = failure(10s);
  EXPECT_TRUE(tried == "(succeeded)" || tried.starts_with("executor unreachable: ")) << tried;

  // A silent executor: the time left (not the 60 s setting) ends the wait.
  settings.timeout_ms = 60000;
  CannedResponse silent = CannedResponse::json(200, "{}");
  silent.delay_before_headers = 60s;
  executor.push(silent);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failure(300ms).starts_with("executor unreachable: "));
  // A stalled body: the same limit, reported as the client's own text.
  CannedResponse stalled = CannedResponse::json(200, "{\"data\":");
  stalled.content_length = 100;
  stalled.end = CannedResponse::End::Hang;
  executor.push(stalled);
  settings.timeout_ms = 300;
  const std::string read_failure = failure(60s);
  EXPECT_FALSE(read_failure.starts_with("executor")) << read_failure;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace zelph
