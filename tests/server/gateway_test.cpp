// The whole gateway over loopback: the HTTP server with the real handlers, a
// Router over an OpenAI-style provider, and the fake upstream behind it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "native/training.hpp"
#include "providers/clients.hpp"
#include "router/router.hpp"
#include "server/listener.hpp"
#include "server/routes.hpp"
#include "support/fake_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Wraps a delta into one upstream chat chunk. Both arguments are pasted in as raw JSON, so a
// finish reason must bring its own quotes: R"("stop")" gives "finish_reason":"stop", while the
// default gives a bare null.
std::string chunk(std::string_view delta_json, std::string_view finish = "null") {
  return std::string(R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)") +
         std::string(delta_json) + R"(,"finish_reason":)" + std::string(finish) + "}]}";
}

// Each test calls start() before it uses server_ or router_. Members are destroyed in reverse
// order, so the server and the router go before the io_context whose executor they were given.
class GatewayTest : public ::testing::Test {
 protected:
  // `extra` is appended after the routing section, so it has to be whole top-level YAML lines,
  // such as "server: {max_in_flight: 1}\n".
  void start(const std::string& extra = "") {
    auto router = test::router_over_fake(
        fake_,
        "providers:\n  p: {kind: openai}\n"
        "models:\n  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
        "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n" +
            extra,
        ioc_.get_executor());
    ASSERT_TRUE(router.ok()) << router.error().chain_text();
    router_ = std::move(router).value();
    // Port 0 lets the system pick a free port, so tests take the real one from server_->port().
    auto server = HttpServer::start(ioc_.get_executor(), "127.0.0.1", 0,
                                    build_http_app(router_, gateway_routes(router_)));
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
    // The io_context runs on two threads of its own, which leaves the test body free to block on
    // its client and on waits. They start only once router and server are in place.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The order matters: the server's stop() is a coroutine that needs the io_context threads still
  // running, the work guard must go before run() can return, and only then can the joins finish.
  void TearDown() override {
    // Null when start() was never called or did not get as far as a server; the threads are then
    // still none, and the rest of the teardown does nothing harmful to them.
    if (server_) {
      auto f = asio::co_spawn(ioc_, server_->stop(), asio::use_future);
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    }
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // The first literal leaves the JSON object open; either branch closes it, with or without
  // "stream":true.
  static std::string body(bool stream) {
    return std::string(R"({"messages":[{"role":"user","content":"Which river flows through Paris in 2024?"}])") +
           (stream ? R"(,"stream":true})" : "}");
  }

  test::FakeUpstream fake_;
  asio::io_context ioc_;
  // Keeps run() from returning while the io_context has nothing to do, for instance between two
  // requests. It is built from ioc_, so it must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(GatewayTest, AStreamedChatAnswerArrivesAsChunksThenDone) {
  start();
  fake_.push(test::CannedResponse::sse({chunk(R"({"content":"The Seine"})"), chunk(R"({"content":" flows."})"),
                                        chunk("{}", R"("stop")"), "[DONE]"}));
  test::HttpTestClient client(server_->port());
  client.send(test::request_text("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body(true)));
  test::HttpReply head = client.read_head();
  ASSERT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  // Gathers the whole body before looking at it, so the checks do not depend on how the events
  // were split into HTTP chunks.
  std::string all;
  while (auto c = client.read_chunk()) all += *c;
  EXPECT_NE(all.find(R"("content":"The Seine")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("content":" flows.")"), std::string::npos) << all;
  EXPECT_LT(all.find("The Seine"), all.find(" flows."));
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n")) << all;
}

TEST_F(GatewayTest, AClientLeavingMidStreamClosesTheUpstreamConnection) {
  start();
  test::CannedResponse hanging = test::CannedResponse::sse({chunk(R"({"content":"The"})")});
  // The upstream sends its one chunk and does not finish the answer, so the closed connection
  // awaited below has to follow from the client leaving.
  hanging.end = test::CannedResponse::End::Hang;
  fake_.push(hanging);
  {
    test::HttpTestClient client(server_->port());
    client.send(
        test::request_text("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body(true)));
    ASSERT_EQ(client.read_head().status, 200u);
    // One chunk must have arrived before the client goes, otherwise it would not be leaving
    // mid-stream.
    ASSERT_TRUE(client.read_chunk());
  }  // the client goes away
  // The close is noticed on other threads some time after the client is gone, hence polling for up
  // to 5 s instead of a single check.
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return fake_.connections_closed() >= 1; }, 5s));
}

TEST_F(GatewayTest, AClientLeavingBeforeAPlainAnswerAbandonsTheUpstreamCall) {
  // With room for a single request, a permit kept by the abandoned one would show in the requests
  // that follow.
  start("server: {max_in_flight: 1}\n");
  test::CannedResponse slow = test::CannedResponse::json(200, R"({"choices":[]})");
  // Far longer than the 5 s waits below, so the connection cannot close in time merely because the
  // answer was completed.
  slow.delay_before_headers = 30s;
  fake_.push(slow);
  {
    test::HttpTestClient client(server_->port());
    client.send(
        test::request_text("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body(false)));
    // Waits until the upstream has the request; a client leaving earlier might leave no upstream
    // call to abandon.
    ASSERT_TRUE(test::FakeUpstream::wait_until([&] { return fake_.request_count() == 1; }, 5s));
  }  // the client goes away
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return fake_.connections_closed() >= 1; }, 5s));
  // Its permit is free again (the upstream call ends a moment before the
  // permit is given back).
  EXPECT_TRUE(test::FakeUpstream::wait_until(
      [&] {
        // Each try opens a new connection, and a status other than 200 just means another try
        // until the 5 s are over.
        test::HttpTestClient next(server_->port());
        return next.request("GET", "/health").status == 200u;
      },
      5s));
}

// Nothing is pushed to the fake here, so it replies with its default text, which the check
// expects.
TEST_F(GatewayTest, APlainAnswerAndTheModelList) {
  start();
  test::HttpTestClient client(server_->port());
  test::HttpReply r =
      client.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body(false));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("content":"Hello from the fake upstream.")"), std::string::npos) << r.body;
  // The answer names the model as configured, fast-1, not by the provider's own name for it, m1.
  EXPECT_NE(r.body.find(R"("zelphgw":{"model":"fast-1")"), std::string::npos) << r.body;
  r = client.request("GET", "/v1/models");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("fast-1"), std::string::npos) << r.body;
}

TEST_F(GatewayTest, TheResponsesEndpointPlainAndStreamedWithToolCalls) {
  start();
  test::HttpTestClient client(server_->port());
  // Left without its closing brace, so that the plain request can add just "}" and the streamed
  // one can add its stream and tools fields first.
  const std::string question = R"({"input":"Which river flows through Paris in 2024?")";
  test::HttpReply r = client.request("POST", "/v1/responses", {{"content-type", "application/json"}}, question + "}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("text":"Hello from the fake upstream.")"), std::string::npos) << r.body;

  // The first chunk opens the call with its id, name and empty arguments; the second carries only
  // arguments and is tied to the call by index 0.
  fake_.push(test::CannedResponse::sse(
      {chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":""}}]})"),
       chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":1}"}}]})"), chunk("{}", R"("tool_calls")"),
       "[DONE]"}));
  test::HttpTestClient streamed(server_->port());
  streamed.send(test::request_text(
      "POST", "/v1/responses", {{"content-type", "application/json"}},
      question + R"(,"stream":true,"tools":[{"type":"function","name":"lookup","parameters":{"type":"object"}}]})"));
  test::HttpReply head = streamed.read_head();
  ASSERT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  std::string all;
  while (auto c = streamed.read_chunk()) all += *c;
  EXPECT_TRUE(all.starts_with("event: response.created\ndata: {\"response\":{\"id\":\"resp_")) << all;
  const size_t added = all.find("event: response.output_item.added\n");
  // The arguments are a JSON string inside JSON, so {"q":1} is searched for in its escaped form.
  const size_t args = all.find(R"("delta":"{\"q\":1}")");
  const size_t completed = all.find("event: response.completed\n");
  ASSERT_NE(added, std::string::npos) << all;
  ASSERT_NE(args, std::string::npos) << all;
  ASSERT_NE(completed, std::string::npos) << all;
  EXPECT_LT(added, args);
  EXPECT_LT(args, completed);
  // Searching from `completed` on makes sure the finished call is repeated in the closing event
  // itself, not just in an event before it.
  EXPECT_NE(all.find(R"("call_id":"call_1","name":"lookup","arguments":"{\"q\":1}","status":"completed")", completed),
            std::string::npos)
      << all;
}

TEST_F(GatewayTest, AToolQuestionIsAnsweredWithTheToolCallOnceTheToolModelKnowsItsShape) {
  start("decisions: {tools: true}\n");
  // Inside the raw string the doubled backslash is JSON escaping: the pattern reads ORD-\d+, which
  // ORD-1234 in the question fits.
  const std::string request =
      R"({"messages":[{"role":"user","content":"where is my order ORD-1234"}],"tools":[{"type":"function",)"
      R"("function":{"name":"order_status","description":"Looks an order up","parameters":{"type":"object",)"
      R"("properties":{"order_id":{"type":"string","pattern":"ORD-\\d+"}},"required":["order_id"]}}}]})";
  test::HttpTestClient client(server_->port());
  // Without a tool model the model answers.
  test::HttpReply r = client.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, request);
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_EQ(fake_.request_count(), 1u);

  // With ORD-1234 standing where <code> does, the question has the wording of the first example.
  // The NO_TOOL examples give the model something to tell such questions apart from.
  auto model = train_native_model({{"where is my order <code>", "order_status"},
                                   {"track order <code> please", "order_status"},
                                   {"status of my order <code>", "order_status"},
                                   {"tell me a joke", "NO_TOOL"},
                                   {"what is the capital of france", "NO_TOOL"},
                                   {"write a poem about spring", "NO_TOOL"}});
  ASSERT_TRUE(model);
  // The model is swapped into the router the running server already uses, so the same request can
  // be sent again without a restart.
  router_->tool_model.replace(std::move(*model));
  r = client.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, request);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Still the one call made by the first request.
  EXPECT_EQ(fake_.request_count(), 1u);  // no upstream call
  // The order id in the arguments comes from the question's own text, as no upstream took part in
  // this answer.
  EXPECT_NE(r.body.find(R"("name":"order_status","arguments":"{\"order_id\":\"ORD-1234\"}")"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("decision-tool:order_status")"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace zelph
