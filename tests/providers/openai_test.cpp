/*
 * Drives the OpenAI and Azure client against a fake HTTP upstream and checks both directions: the
 * target, headers and body sent, and the completions, embeddings, stream lines or classified
 * errors returned. A test builds a ProviderConfig, makes a client from it and calls chat, embed or
 * stream, which run the coroutine on the fixture's io_context until it is finished. A response
 * pushed to the upstream answers the next request, so the push has to come first; with none
 * pushed, the upstream gives a standard answer of its own. Tests about slow upstreams install a
 * driven clock, which the same helpers then use.
 */
#include "providers/openai.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "providers/clients.hpp"
#include "providers/openai_stream.hpp"
#include "providers/openai_test_util.hpp"
#include "support/fake_upstream.hpp"
#include "support/driven_clock.hpp"
#include "support/refusing_port.hpp"
#include "support/run_awaitable.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::CannedResponse;
using test::FakeUpstream;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::run;

// Sets an environment variable for one test.
class EnvVar {
 public:
  // The last argument of setenv makes it overwrite a value already there. The destructor removes
  // the variable and does not bring an earlier value back, so use names that nothing else in the
  // process relies on.
  EnvVar(std::string name, const std::string& value) : name_(std::move(name)) { ::setenv(name_.c_str(), value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name_.c_str()); }
  // A copy would unset the variable at its own end, while the first object is still in scope.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
};

// name and model differ on purpose of the checks: the bodies on the wire show "gpt-x", so it is
// the model field that is sent, not "fast-1".
ModelConfig model_cfg(std::string upstream = "gpt-x") {
  ModelConfig m;
  m.name = "fast-1";
  m.provider = "p";
  m.model = std::move(upstream);
  return m;
}

// Temperature and system text stay unset, so neither appears in a body unless a test adds it. The
// limit of 16 shows up again in the exact bodies.
ModelRequest hello() {
  ModelRequest r;
  r.messages.push_back(ChatMessage::user("hello"));
  r.max_tokens = 16;
  return r;
}

using test::show;

class OpenAiProviderTest : public ::testing::Test {
 protected:
  // Set, the time passes whenever the client has nothing to do: the
  // upstream's delays and the client's time-outs pass in no real time.
  std::optional<test::DrivenClock> driven_;
  // Inside the fixture this name hides the free function run, so chat, embed and stream follow
  // driven_ without asking. The free one has to be called with its namespace, or the call would
  // come back here.
  template <typename T>
  T run(asio::io_context& ctx, asio::awaitable<T> aw) {
    return driven_ ? driven_->run(ctx, std::move(aw)) : test::run(ctx, std::move(aw));
  }
  // The "/v1" is part of the base URL, which is why the Azure targets below begin with
  // "/v1/openai/".
  ProviderConfig config(ProviderKind kind = ProviderKind::OpenAi) {
    ProviderConfig c;
    c.kind = kind;
    c.base_url = fake.base_url() + "/v1";
    return c;
  }
  // The Azure flag follows from the kind, so a test sets the kind alone. The client gets the
  // executor of ioc and makes progress only while a test runs or polls that context.
  std::shared_ptr<OpenAiProvider> make(const ProviderConfig& c) {
    auto p = OpenAiProvider::create(c, c.kind == ProviderKind::Azure, ioc.get_executor());
    EXPECT_TRUE(p.ok());
    return *p;
  }

  // The client, model and request travel as by-value parameters, which live in the coroutine's
  // frame until the call is over. As captures they would belong to the lambda object instead.
  ProviderResult<Completion> chat(std::shared_ptr<OpenAiProvider> p, ModelConfig m = model_cfg(),
                                  ModelRequest r = hello()) {
    // use_future wants a default-constructible value.
    auto call = [](std::shared_ptr<OpenAiProvider> p, ModelConfig m,
                   ModelRequest r) -> asio::awaitable<std::optional<ProviderResult<Completion>>> {
      auto res = co_await p->chat(m, r);
      co_return std::optional<ProviderResult<Completion>>(std::move(res));
    };
    // The outer dereference takes off the optional, which the coroutine fills on success and on
    // failure alike. What remains is the provider's own result, error included.
    return *run(ioc, call(std::move(p), std::move(m), std::move(r)));
  }

  // The default model "emb-1" turns up in the body and, for Azure with a version, in the path as
  // well.
  ProviderResult<std::vector<float>> embed(std::shared_ptr<OpenAiProvider> p, ModelConfig m = model_cfg("emb-1")) {
    auto call = [](std::shared_ptr<OpenAiProvider> p,
                   ModelConfig m) -> asio::awaitable<std::optional<ProviderResult<std::vector<float>>>> {
      const std::string text = "some text";
      auto res = co_await p->embed(m, text);
      co_return std::optional<ProviderResult<std::vector<float>>>(std::move(res));
    };
    return *run(ioc, call(std::move(p), std::move(m)));
  }

  // The whole stream as lines, or the opening error.
  std::vector<std::string> stream(std::shared_ptr<OpenAiProvider> p, ModelRequest r = hello()) {
    auto call = [](std::shared_ptr<OpenAiProvider> p, ModelRequest r) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      ModelConfig m = model_cfg();
      auto s = co_await p->stream(m, r);
      // A failed opening gives exactly one line and no "end", so tests can tell it from an error
      // that comes as an item of an open stream.
      if (!s.ok()) {
        out.push_back("open failed: " + s.error().debug());
        co_return out;
      }
      // The cap of 100 items keeps a stream without end from hanging the test. When it is reached,
      // no "end" line is added, so a check for "end" also shows that the stream finished by
      // itself.
      for (int guard = 0; guard < 100; ++guard) {
        auto item = co_await (*s)->next();
        if (!item) {
          out.push_back("end");
          break;
        }
        out.push_back(show(*item));
      }
      co_return out;
    };
    return run(ioc, call(std::move(p), std::move(r)));
  }

  // Clients are locals of the tests and die before the fixture's members, so the executor they
  // hold stays valid for as long as they live.
  asio::io_context ioc;
  FakeUpstream fake;
};

// Covers what a client derives from its config alone, with no request sent. The completion-token
// limit is used with the default URL and for Azure, but not for the localhost URL.
TEST_F(OpenAiProviderTest, Construction) {
  EnvVar key("ZELPH_OAI_TEST_KEY_C", "sk-1");
  EnvVar empty("ZELPH_OAI_TEST_EMPTY_C", "");
  // The byte 0xff cannot occur in UTF-8 text. A key that holds one counts as no key at all.
  EnvVar bad("ZELPH_OAI_TEST_BAD_C", "sk-\xff");

  ProviderConfig c;
  auto p = make(c);
  EXPECT_EQ(p->base_url(), "https://api.openai.com/v1");
  EXPECT_FALSE(p->has_key());
  EXPECT_EQ(p->auth(), AuthStyle::Bearer);
  EXPECT_EQ(p->api(), UpstreamApi::Chat);
  EXPECT_TRUE(p->uses_completion_token_limit());

  // All trailing slashes are dropped, not just one: "/v1///" becomes "/v1". Paths can then be
  // appended with a single slash.
  c.base_url = "http://localhost:8000/v1///";
  c.api_key_env = "ZELPH_OAI_TEST_KEY_C";
  c.api = UpstreamApi::Responses;
  p = make(c);
  EXPECT_EQ(p->base_url(), "http://localhost:8000/v1");
  EXPECT_TRUE(p->has_key());
  EXPECT_EQ(p->api(), UpstreamApi::Responses);
  EXPECT_FALSE(p->uses_completion_token_limit());

  // An empty, an unreadable and an unset variable are treated alike: the client is still created,
  // just without a key.
  for (const char* var : {"ZELPH_OAI_TEST_EMPTY_C", "ZELPH_OAI_TEST_BAD_C", "ZELPH_OAI_TEST_UNSET_C"}) {
    c.api_key_env = var;
    EXPECT_FALSE(make(c)->has_key()) << var;
  }

  ProviderConfig az;
  az.kind = ProviderKind::Azure;
  az.base_url = "https://example.openai.azure.com/";
  az.api_version = "2024-06-01";
  p = make(az);
  EXPECT_EQ(p->auth(), AuthStyle::ApiKey);
  EXPECT_TRUE(p->azure());
  EXPECT_TRUE(p->uses_completion_token_limit());
  // Azure defaults to the api-key header, but a style set in the config takes precedence.
  az.auth = AuthStyle::Bearer;
  EXPECT_EQ(make(az)->auth(), AuthStyle::Bearer);

  // The factory hands out the same client behind the interface.
  auto generic = make_openai_provider(c, false, ioc.get_executor());
  ASSERT_TRUE(generic.ok());
  EXPECT_NE(dynamic_cast<OpenAiProvider*>(generic->get()), nullptr);
}

// Each row sends one real request, since the target and headers are best judged as the upstream
// receives them. An unset auth means the default of the kind: Bearer for OpenAi, api-key for
// Azure.
TEST_F(OpenAiProviderTest, UrlFormsAndAuthHeaders) {
  EnvVar key("ZELPH_OAI_TEST_KEY_U", "sk-secret");
  struct Case {
    ProviderKind kind;
    UpstreamApi api;
    std::optional<std::string> version;
    std::optional<AuthStyle> auth;
    bool with_key;
    const char* target;
    const char* auth_header;  // nullptr: none at all
    const char* auth_value;
  };
  // A version matters for Azure only; the OpenAi row with "v" keeps its plain path. Azure without
  // a version uses "/openai/v1/". With one, chat names the model as a deployment in the path,
  // while Responses does not, and both add the version as a query.
  const std::vector<Case> cases = {
      {ProviderKind::OpenAi, UpstreamApi::Chat, std::nullopt, std::nullopt, true, "/v1/chat/completions", "authorization", "Bearer sk-secret"},
      {ProviderKind::OpenAi, UpstreamApi::Chat, std::string("v"), AuthStyle::ApiKey, true, "/v1/chat/completions", "api-key", "sk-secret"},
      {ProviderKind::OpenAi, UpstreamApi::Responses, std::nullopt, std::nullopt, true, "/v1/responses", "authorization", "Bearer sk-secret"},
      {ProviderKind::OpenAi, UpstreamApi::Chat, std::nullopt, std::nullopt, false, "/v1/chat/completions", nullptr, nullptr},
      {ProviderKind::Azure, UpstreamApi::Chat, std::nullopt, std::nullopt, true, "/v1/openai/v1/chat/completions", "api-key", "sk-secret"},
      {ProviderKind::Azure, UpstreamApi::Chat, std::string("2024-06-01"), std::nullopt, true,
       "/v1/openai/deployments/gpt-x/chat/completions?api-version=2024-06-01", "api-key", "sk-secret"},
      {ProviderKind::Azure, UpstreamApi::Responses, std::nullopt, AuthStyle::Bearer, true, "/v1/openai/v1/responses", "authorization", "Bearer sk-secret"},
      {ProviderKind::Azure, UpstreamApi::Responses, std::string("2025-04-01-preview"), std::nullopt, true,
       "/v1/openai/responses?api-version=2025-04-01-preview", "api-key", "sk-secret"},
      {ProviderKind::Azure, UpstreamApi::Chat, std::nullopt, std::nullopt, false, "/v1/openai/v1/chat/completions", nullptr, nullptr},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ProviderConfig pc = config(c.kind);
    // The extra slash must vanish again, or the targets would contain "//".
    pc.base_url = *pc.base_url + "/";
    pc.api = c.api;
    pc.api_version = c.version;
    pc.auth = c.auth;
    if (c.with_key) pc.api_key_env = "ZELPH_OAI_TEST_KEY_U";
    auto r = chat(make(pc));
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().debug();
    EXPECT_EQ(r->text, "Hello from the fake upstream.");
    EXPECT_EQ(r->stop, StopReason::EndTurn);
    auto reqs = fake.requests();
    // The upstream's list grows over all rows, so row n must find exactly n requests. A call that
    // was sent twice would show here.
    ASSERT_EQ(reqs.size(), ++n);
    const auto& got = reqs.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.header("content-type"), "application/json");
    // Both headers are looked up in each row, so that a key sent in the expected header and in the
    // other one as well is noticed. Without a key, neither may be there.
    for (const char* h : {"authorization", "api-key"}) {
      if (c.auth_header != nullptr && std::string(h) == c.auth_header) {
        EXPECT_EQ(got.header(h), c.auth_value) << c.target;
      } else {
        EXPECT_EQ(got.header(h), std::nullopt) << c.target << " " << h;
      }
    }
  }
}

// Bodies are compared as whole strings, so the order of the members counts too. A change in how
// requests are written has to be made here as well, even if the JSON means the same.
TEST_F(OpenAiProviderTest, ExactBodiesOnTheWire) {
  ProviderConfig pc = config();
  ModelRequest r = hello();
  // The float nearest to 0.7 is about 0.69999999. The body must still say 0.7, which fails if the
  // value is widened to double and printed in full.
  r.temperature = 0.7f;
  r.stable_system = "S";
  ASSERT_TRUE(chat(make(pc), model_cfg(), r).ok());
  EXPECT_EQ(fake.requests().back().body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"S"},{"role":"user","content":"hello"}],)"
            R"("stream":false,"max_tokens":16,"temperature":0.7})");

  // The same request takes another shape here: "input" in place of "messages", "max_output_tokens"
  // for the limit, and "store":false although the request does not mention storing.
  pc.api = UpstreamApi::Responses;
  auto resp = chat(make(pc), model_cfg(), hello());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*resp, (Completion{"Hello from the fake upstream.", {}, 10, 7, StopReason::EndTurn}));
  EXPECT_EQ(fake.requests().back().body,
            R"({"model":"gpt-x","input":[{"role":"user","content":"hello"}],"stream":false,"store":false,"max_output_tokens":16})");

  // A chat stream reports its token counts only when asked, hence the "stream_options" member;
  // without it, Done would have no usage to show. Waiting for "end" makes sure the stream was read
  // through.
  ASSERT_THAT(stream(make(config())), ::testing::Contains("end"));
  EXPECT_EQ(fake.requests().back().body,
            R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true,"max_tokens":16,"stream_options":{"include_usage":true}})");

  // Azure takes the completion-token limit and the cache key.
  ProviderConfig az = config(ProviderKind::Azure);
  // With the temperature gone, it cannot come between the limit and the cache key in the text
  // searched for. The match stops at "zelph-" and leaves the rest of the key open.
  r.temperature.reset();
  ASSERT_TRUE(chat(make(az), model_cfg(), r).ok());
  EXPECT_THAT(fake.requests().back().body, HasSubstr(R"("max_completion_tokens":16,"prompt_cache_key":"zelph-)"));
}

// The kind comes from the status: 429, 502 and 503 are Retryable, 400 is Invalid, and 401, 404 and
// the unknown 600 are Rejected. The text is the status line followed by the start of the body.
TEST_F(OpenAiProviderTest, FailingStatusesAreClassified) {
  const std::string long_body(1000, 'x');
  struct Case {
    unsigned status;
    std::string body;
    ProviderError::Kind kind;
    std::string text;
  };
  // The body is cut after 400 characters: 1000 become 400 and "...", while exactly 400 stay whole
  // with no dots. An empty body leaves the colon and space standing.
  const std::vector<Case> cases = {
      {429, "slow down", ProviderError::Kind::Retryable, "429 Too Many Requests: slow down"},
      {503, long_body, ProviderError::Kind::Retryable, "503 Service Unavailable: " + std::string(400, 'x') + "..."},
      {400, std::string(400, 'y'), ProviderError::Kind::Invalid, "400 Bad Request: " + std::string(400, 'y')},
      {404, "", ProviderError::Kind::Rejected, "404 Not Found: "},
      {401, R"({"error":{"message":"bad key"}})", ProviderError::Kind::Rejected,
       R"(401 Unauthorized: {"error":{"message":"bad key"}})"},
      {600, "odd", ProviderError::Kind::Rejected, "600 <unknown status code>: odd"},
  };
  auto p = make(config());
  for (const auto& c : cases) {
    // One expected error serves all three calls, which must agree on kind and text. Each call uses
    // up a response, so it is pushed anew before each.
    const ProviderError want(c.kind, c.text);
    fake.push(CannedResponse::json(c.status, c.body));
    auto r = chat(p);
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error(), want);
    fake.push(CannedResponse::json(c.status, c.body));
    EXPECT_EQ(stream(p), std::vector<std::string>{"open failed: " + want.debug()});
    fake.push(CannedResponse::json(c.status, c.body));
    auto e = embed(p);
    ASSERT_FALSE(e.ok()) << c.status;
    EXPECT_EQ(e.error(), want);
  }
  // A failing status whose body breaks off: the stream opening shows an empty
  // body; the complete call reports the read failure.
  CannedResponse cut = CannedResponse::json(502, "partial");
  // The header promises 100 bytes, but the connection is cut after the 7 of "partial", so reading
  // the body to its end must fail.
  cut.content_length = 100;
  cut.end = CannedResponse::End::Cut;
  fake.push(cut);
  EXPECT_EQ(stream(p), std::vector<std::string>{"open failed: " +
                                                ProviderError(ProviderError::Kind::Retryable, "502 Bad Gateway: ").debug()});
  fake.push(cut);
  EXPECT_EQ(chat(p).error().kind(), ProviderError::Kind::Transport);

  // A 2xx body that is not JSON.
  fake.push(CannedResponse::json(200, "<html>"));
  auto r = chat(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Malformed);
  EXPECT_THAT(r.error().text(), HasSubstr("line 1 column"));
}

// Zero does not mean "no limit": the time is up before anything is sent, and the upstream sees no
// request. The kind is Retryable, as for other time-outs.
TEST_F(OpenAiProviderTest, ZeroTimeOutIsAnImmediateTimeOut) {
  ProviderConfig pc = config();
  pc.timeout_secs = 0;
  auto p = make(pc);
  auto r = chat(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Retryable);
  EXPECT_THAT(r.error().text(), StartsWith("timeout: "));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(OpenAiProviderTest, TransportFailures) {
  // Must be set before the first call, since the run helper looks at it on each one. The 60-second
  // delay below then costs no real time.
  driven_.emplace();
  // A hanging upstream runs into the one-second request time-out.
  ProviderConfig pc = config();
  pc.timeout_secs = 1;
  auto p = make(pc);
  CannedResponse silent = CannedResponse::json(200, "{}");
  silent.delay_before_headers = 60s;
  fake.push(silent);
  auto r = chat(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Retryable);
  EXPECT_THAT(r.error().text(), StartsWith("timeout: "));

  // Mid-stream, the time-out is an item of the stream.
  CannedResponse stalled = CannedResponse::sse({R"({"choices":[{"delta":{"content":"a"}}]})"});
  // The event goes out and the connection then stays open in silence. The stream has been opened
  // by that time, so the time-out can no longer be an opening error.
  stalled.end = CannedResponse::End::Hang;
  fake.push(stalled);
  auto items = stream(p);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "text a");
  EXPECT_THAT(items[1], StartsWith("Retryable(\"timeout: "));
  EXPECT_EQ(items[2], "end");
  // What follows ends on the upstream's own moves, in real time.
  driven_.reset();

  // A truncated 2xx body.
  CannedResponse cut = CannedResponse::json(200, R"({"choices":)");
  // 11 bytes arrive where 100 were promised. The failed read is reported as Transport; the
  // incomplete JSON is not parsed, or the kind would be Malformed.
  cut.content_length = 100;
  cut.end = CannedResponse::End::Cut;
  fake.push(cut);
  r = chat(make(config()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Transport);

  // A refused port.
  test::RefusingPort closed;
  ProviderConfig refused = config();
  refused.base_url = closed.base_url() + "/v1";
  // The three calls agree on the kind when no connection can be made; the stream reports it as an
  // opening error, in a single line.
  auto rp = make(refused);
  r = chat(rp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Transport);
  EXPECT_THAT(stream(rp)[0], StartsWith("open failed: Transport("));
  EXPECT_EQ(embed(rp).error().kind(), ProviderError::Kind::Transport);
}

// Open descriptors of this process (sockets included).
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(OpenAiProviderTest, SlowUpstreamsEndAtTheTimeOut) {
  // Bytes that keep coming, too slowly to finish: the whole call is bounded,
  // not each read. The same for a stream whose events trickle in forever.
  driven_.emplace();
  ProviderConfig pc = config();
  pc.timeout_secs = 1;
  auto p = make(pc);
  CannedResponse trickle = CannedResponse::json(200, "");
  // 100 chunks at 50 ms each need about 5 s, well past the limit of 1 s, while each single gap is
  // far below it. A limit per read would never fire here.
  trickle.chunks = std::vector<std::string>(100, " ");
  trickle.chunked = true;
  trickle.delay_between_chunks = 50ms;
  fake.push(trickle);
  auto start = test::DrivenClock::now();
  auto r = chat(p);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("timeout: "));
  // Measured on the driven clock, since hardly any real time passes. The bound of 2.5 s lies
  // between the limit of 1 s and the 5 s the full body would take.
  EXPECT_LT(test::DrivenClock::now() - start, 2500ms);

  CannedResponse endless =
      CannedResponse::sse(std::vector<std::string>(100, R"({"choices":[{"delta":{"content":"a"}}]})"));
  endless.delay_between_chunks = 50ms;
  fake.push(endless);
  start = test::DrivenClock::now();
  auto items = stream(p);
  EXPECT_LT(test::DrivenClock::now() - start, 2500ms);
  // About 20 events fit into one second, but the exact number is left open, so only the last two
  // lines are checked. Without a time-out, all 100 would arrive, and the cap in stream would leave
  // out "end".
  ASSERT_GE(items.size(), 2u);
  EXPECT_THAT(items[items.size() - 2], StartsWith("Retryable(\"timeout: "));
  EXPECT_EQ(items.back(), "end");
}

// One client serves all the calls, because a leak would build up in what it keeps between them.
// The five kinds of wrong answer take turns, 200 times each.
TEST_F(OpenAiProviderTest, WrongAnswersLeakNothingOverAThousandCalls) {
  // Failing statuses, bodies cut short, bodies that are not JSON, a JSON
  // answer where events were asked for, an event that is not JSON: each gets
  // its error, and neither connections nor memory pile up.
  auto p = make(config());
  CannedResponse cut = CannedResponse::json(200, R"({"choices":)");
  cut.content_length = 100;
  cut.end = CannedResponse::End::Cut;
  CannedResponse html = CannedResponse::json(200, "<html>oops</html>");
  html.headers = {{"Content-Type", "text/html"}};
  // An ASSERT that fails in here leaves the lambda, not the test; the HasFailure check in the loop
  // is what stops the test.
  const auto expect_stream = [&](const std::vector<std::string>& items, std::string_view first) {
    ASSERT_FALSE(items.empty());
    EXPECT_THAT(items.front(), StartsWith(std::string(first)));
    EXPECT_EQ(items.back(), items.front().starts_with("open failed") ? items.back() : "end");
  };
  // Taken before the first call, so the connections the client keeps are part of the difference
  // allowed at the end.
  const size_t before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    switch (i % 5) {
      case 0:
        fake.push(CannedResponse::json(503, "busy"));
        EXPECT_EQ(chat(p).error().kind(), ProviderError::Kind::Retryable);
        break;
      case 1:
        fake.push(cut);
        EXPECT_EQ(chat(p).error().kind(), ProviderError::Kind::Transport);
        break;
      case 2:
        fake.push(html);
        EXPECT_EQ(chat(p).error().kind(), ProviderError::Kind::Malformed);
        break;
      case 3:
        // Not an event stream: no event, so no Done; the stream just ends.
        fake.push(CannedResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}]})"));
        EXPECT_EQ(stream(p), std::vector<std::string>{"end"});
        break;
      default:
        // The event that does not parse is followed by "[DONE]", so the stream goes on past the
        // error and must still finish with "end".
        fake.push(CannedResponse::sse({"{not json", "[DONE]"}));
        expect_stream(stream(p), "Malformed(");
        break;
    }
    // Stops at the first failure, so that one fault is not reported hundreds of times.
    if (HasFailure()) break;
  }
  // Exactly one request per call: a failing answer is not tried again by the client itself, not
  // even a Retryable one.
  EXPECT_EQ(fake.request_count(), 1000u);
  // The client keeps at most its pooled connections open.
  EXPECT_LE(open_descriptors(), before + 8);
}

// In an HTTP header a line break ends the value, so the rest of this key would be read as a header
// of its own. All three calls must refuse it as Transport, with either auth style.
TEST_F(OpenAiProviderTest, KeyWithALineBreakFailsBeforeSending) {
  EnvVar key("ZELPH_OAI_TEST_KEY_LF", "sk-1\r\nx-injected: yes");
  for (auto auth : {AuthStyle::Bearer, AuthStyle::ApiKey}) {
    ProviderConfig pc = config();
    pc.api_key_env = "ZELPH_OAI_TEST_KEY_LF";
    pc.auth = auth;
    auto p = make(pc);
    auto r = chat(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Transport);
    // Errors get printed, so their text must not repeat the key.
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("sk-1")));
    EXPECT_THAT(stream(p)[0], StartsWith("open failed: Transport("));
    EXPECT_EQ(embed(p).error().kind(), ProviderError::Kind::Transport);
  }
  // Not even a connection may be made: the key is checked before the client turns to the network.
  EXPECT_EQ(fake.connections_accepted(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

// A connection whose answer was read to its end is used again for the next call; a client that
// connected anew would show 10. The same client is used throughout, as separate ones would not
// show this.
TEST_F(OpenAiProviderTest, SequentialCallsShareOneConnection) {
  auto p = make(config());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(chat(p).ok());
  EXPECT_EQ(fake.request_count(), 10u);
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

// A connection dropped in mid-answer cannot be used again, as the rest of the old body would be
// taken for the next answer. It must be closed, not kept.
TEST_F(OpenAiProviderTest, AbandonedCallClosesItsConnection) {
  auto p = make(config());
  CannedResponse hang = CannedResponse::json(200, R"({"choices":[)");
  hang.content_length = 1000;
  hang.end = CannedResponse::End::Hang;
  fake.push(hang);
  auto race = [&]() -> asio::awaitable<size_t> {
    Timer t(ioc, 100ms);
    ModelConfig m = model_cfg();
    ModelRequest req = hello();
    // The operator waits for whichever side finishes first and cancels the other. Index 0 would be
    // the call and index 1 is the timer, which wins because the body never completes.
    auto r = co_await (p->chat(m, req) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  };
  EXPECT_EQ(run(ioc, race()), 1u);
  EXPECT_TRUE(FakeUpstream::wait_until([&] {
    // Handlers left over from the cancelled call run only when the context is polled, so the
    // waiting loop has to do it for the close to go through.
    ioc.poll();
    return fake.connections_closed() == 1;
  }));
}

// The events differ between the two APIs, yet the lines must be identical, so a caller need not
// know which one is in use.
TEST_F(OpenAiProviderTest, StreamsBothApis) {
  EXPECT_EQ(stream(make(config())),
            (std::vector<std::string>{"text Hello", "text  from the fake upstream.", "done 10 7 EndTurn", "end"}));
  ProviderConfig pc = config();
  pc.api = UpstreamApi::Responses;
  EXPECT_EQ(stream(make(pc)),
            (std::vector<std::string>{"text Hello", "text  from the fake upstream.", "done 10 7 EndTurn", "end"}));
  EXPECT_THAT(fake.requests().back().body, HasSubstr(R"("stream":true,"store":false)"));
}

// The whole way from event stream to items. Index 3 is kept as sent, the empty arguments of the
// first event give no "args" line, and the broken event leaves the rest intact. The second
// "[DONE]" adds no line, so there are five.
TEST_F(OpenAiProviderTest, ScriptedChatStream) {
  fake.push(CannedResponse::sse({
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"call_x","function":{"name":"lookup","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{\"k\":1}"}}]}}]})",
      "{broken",
      R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
      "[DONE]",
      "[DONE]",
  }));
  auto items = stream(make(config()));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], "start 3 call_x lookup");
  EXPECT_EQ(items[1], "args 3 {\"k\":1}");
  EXPECT_THAT(items[2], StartsWith("Malformed("));
  EXPECT_EQ(items[3], "done 7 3 ToolUse");
  EXPECT_EQ(items[4], "end");

  // An upstream that just stops gives no Done.
  fake.push(CannedResponse::sse({R"({"choices":[{"delta":{"content":"par"},"finish_reason":"stop"}]})"}));
  EXPECT_EQ(stream(make(config())), (std::vector<std::string>{"text par", "end"}));
}

// The stream opens normally and the errors come as events inside it, so they are items and not an
// opening error. The failed response has no message of its own and gets the fixed text. No Done
// follows, just the end.
TEST_F(OpenAiProviderTest, ScriptedResponsesStreamWithErrorEvent) {
  ProviderConfig pc = config();
  pc.api = UpstreamApi::Responses;
  fake.push(CannedResponse::sse_events({
      {"response.output_text.delta", R"({"type":"response.output_text.delta","delta":"Hi"})"},
      {"error", R"({"type":"error","message":"overloaded"})"},
      {"response.failed", R"({"type":"response.failed","response":{"status":"failed"}})"},
  }));
  EXPECT_EQ(stream(make(pc)), (std::vector<std::string>{"text Hi", R"(Retryable("overloaded"))",
                                                        R"(Retryable("upstream stream failed"))", "end"}));
}

// Here nothing is cancelled: the stream is a local of the coroutine and is destroyed when that
// returns. Its destruction alone must close the connection, although the upstream is still holding
// it open.
TEST_F(OpenAiProviderTest, DroppingAStreamClosesItsConnection) {
  auto p = make(config());
  CannedResponse first_then_hang = CannedResponse::sse({R"({"choices":[{"delta":{"content":"a"}}]})"});
  first_then_hang.end = CannedResponse::End::Hang;
  fake.push(first_then_hang);
  auto scenario = [&]() -> asio::awaitable<std::string> {
    ModelConfig m = model_cfg();
    ModelRequest req = hello();
    auto s = co_await p->stream(m, req);
    if (!s.ok()) co_return "open failed";
    auto first = co_await (*s)->next();
    if (!first) co_return "ended";
    co_return show(*first);
  };  // the stream is dropped here, half-way
  EXPECT_EQ(run(ioc, scenario()), "text a");
  EXPECT_TRUE(FakeUpstream::wait_until([&] {
    ioc.poll();
    return fake.connections_closed() == 1;
  }));
}

// Embeddings follow the URL and key rules of chat, with "emb-1" as the deployment. The body names
// the model as well, even where the path already does.
TEST_F(OpenAiProviderTest, EmbeddingsCall) {
  EnvVar key("ZELPH_OAI_TEST_KEY_E", "sk-e");
  struct Case {
    ProviderKind kind;
    std::optional<std::string> version;
    bool with_key;
    const char* target;
  };
  const std::vector<Case> cases = {
      {ProviderKind::OpenAi, std::string("ignored"), true, "/v1/embeddings"},
      {ProviderKind::Azure, std::nullopt, false, "/v1/openai/v1/embeddings"},
      {ProviderKind::Azure, std::string("2024-02-01"), true, "/v1/openai/deployments/emb-1/embeddings?api-version=2024-02-01"},
  };
  for (const auto& c : cases) {
    ProviderConfig pc = config(c.kind);
    pc.api_version = c.version;
    if (c.with_key) pc.api_key_env = "ZELPH_OAI_TEST_KEY_E";
    auto r = embed(make(pc));
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().debug();
    EXPECT_EQ(*r, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    const auto got = fake.requests().back();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, R"({"model":"emb-1","input":"some text"})");
    if (!c.with_key) {
      EXPECT_EQ(got.header("authorization"), std::nullopt);
      EXPECT_EQ(got.header("api-key"), std::nullopt);
    } else if (c.kind == ProviderKind::Azure) {
      EXPECT_EQ(got.header("api-key"), "sk-e");
    } else {
      EXPECT_EQ(got.header("authorization"), "Bearer sk-e");
    }
  }
  // Valid JSON with an empty vector is an error, not a result of length zero, so a caller never
  // gets an embedding without numbers.
  fake.push(CannedResponse::json(200, R"({"data":[{"embedding":[]}]})"));
  EXPECT_EQ(embed(make(config())).error(), ProviderError(ProviderError::Kind::Malformed, "empty embedding"));
  // 422 is classed as Invalid, together with 400, and not as Rejected like 401 and 404.
  fake.push(CannedResponse::json(422, "bad"));
  EXPECT_EQ(embed(make(config())).error().kind(), ProviderError::Kind::Invalid);
}

}  // namespace
}  // namespace zelph
