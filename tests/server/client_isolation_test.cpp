// What one client may receive of another's through the whole gateway: an
// answer template parked for one client's tool call, a taught template that
// names the person whose question taught it, and a provider key that an
// upstream quotes back in its refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/admin_fixture.hpp"
#include "util/log.hpp"

namespace zelph::test {
namespace {

constexpr const char* kLearnAndSpeak =
    "  learned_routes: {enabled: true, min_observations: 1}\n  speculative_answer: {enabled: true}\n";
const std::string kBalanceTool =
    R"([{"type":"function","function":{"name":"get_balance","parameters":{"type":"object"}}}])";

// The headers of the client presenting `key`; of one presenting none when
// `key` is empty.
Headers as_client(const std::string& key) {
  if (key.empty()) return kJson;
  return {{"content-type", "application/json"}, {"authorization", "Bearer " + key}};
}

json::object learn_turn(const std::string& question, const std::string& arguments) {
  return json::object{{"question", question},
                      {"tool", "get_balance"},
                      {"arguments", arguments},
                      {"tool_names", json::array{"get_balance"}}};
}

class ClientIsolationTest : public AdminEndpointsTest {
 protected:
  void learn(const json::object& turn) {
    json::value v = ok_json(post("/v1/learn", json::serialize(json::object{{"turns", json::array{turn}}})));
    ASSERT_EQ(v.at("learned"), 1) << v;
  }
  // The learned route's call for `question`, asked by the client of `key`.
  json::object ask(const std::string& question, const std::string& key) {
    const std::string body = R"({"messages":[{"role":"user","content":)" + json::serialize(json::value(question)) +
                             R"(}],"tools":)" + kBalanceTool + "}";
    test::HttpReply r = post("/v1/chat/completions", body, as_client(key));
    json::value v = ok_json(r);
    const json::value* found = v.at("choices").at(0).at("message").as_object().if_contains("tool_calls");
    EXPECT_TRUE(found != nullptr && found->is_array()) << r.body;
    if (found == nullptr || !found->is_array()) return json::object{};
    const json::array& calls = found->get_array();
    EXPECT_EQ(calls.size(), 1u) << r.body;
    return calls.empty() ? json::object{} : calls[0].as_object();
  }
  // The answer to the result of `call`, posted by the client of `key`.
  std::string settle(const std::string& question, const json::object& call, const std::string& result,
                     const std::string& key) {
    json::object user{{"role", "user"}, {"content", question}};
    json::object assistant{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}};
    json::object tool{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", result}};
    json::object body{{"messages", json::array{user, assistant, tool}}, {"tools", json::parse(kBalanceTool)}};
    json::value v = ok_json(post("/v1/chat/completions", json::serialize(body), as_client(key)));
    const json::value& content = v.at("choices").at(0).at("message").at("content");
    return content.is_string() ? std::string(content.get_string()) : json::serialize(content);
  }
};

// Client C reads A's call id (traces publish it) and posts a result under
// it: C is answered as if nothing were parked, and A's own result still
// finds A's template.
TEST_F(ClientIsolationTest, AParkedTemplateAnswersOnlyTheClientItWasParkedFor) {
  routing_lines_ = kLearnAndSpeak;
  start();
  json::object taught = learn_turn("What is the balance of account ACC-1234?", R"({"account":"ACC-1234"})");
  taught["answer_template"] = "The balance of {{args.account}} is {{balance}} EUR.";
  learn(taught);

  const std::string question = "What is the balance of account ACC-5678?";
  const json::object call = ask(question, "key-a");
  ASSERT_EQ(fake_.request_count(), 0u);
  ASSERT_EQ(router_->pending_templates.size(), 1u);

  EXPECT_EQ(settle(question, call, R"({"balance":250})", "key-c"), "Hello from the fake upstream.");
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(router_->pending_templates.size(), 1u);  // left for its owner
  // Nor does presenting no key at all take it.
  EXPECT_EQ(settle(question, call, R"({"balance":250})", ""), "Hello from the fake upstream.");

  EXPECT_EQ(settle(question, call, R"({"balance":250})", "key-a"), "The balance of ACC-5678 is 250 EUR.");
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(router_->pending_templates.size(), 0u);
}

// A template that holds the teaching question's own name keeps it only as
// the placeholder of the argument that carries it; where no argument does,
// the route is learned without the template. Either way the next customer
// is never answered with the first one's name.
TEST_F(ClientIsolationTest, ATaughtTemplateNeverRepeatsTheTeachingQuestionsName) {
  routing_lines_ = kLearnAndSpeak;
  start();
  json::object taught = learn_turn("Write to customer Jane Victim of Elm Street about account ACC-1001",
                                   R"({"account":"ACC-1001"})");
  taught["tool_result"] = R"({"balance":250})";
  taught["answer"] = "Dear Jane Victim of Elm Street, your balance is 250 EUR.";
  learn(taught);
  auto routes = router_->route_memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].answer_template, std::nullopt);

  // The name and the street travel in the arguments: they become theirs.
  const std::string jane_again = "Send a letter to customer Jane Victim of Elm Street about account ACC-1001";
  const std::string john_again = "Send a letter to customer John Doe of Oak Road about account ACC-2002";
  taught = learn_turn(jane_again, R"({"name":"Jane Victim","street":"Elm Street","account":"ACC-1001"})");
  taught["answer_template"] = "Dear Jane Victim of ELM STREET, your balance is {{balance}} EUR.";
  learn(taught);
  routes = router_->route_memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 2u);
  const LearnedRoute& named = routes[0].answer_template ? routes[0] : routes[1];
  EXPECT_EQ(named.answer_template, "Dear {{args.name}} of {{args.street}}, your balance is {{balance}} EUR.");
  const json::object call = ask(john_again, "key-john");
  EXPECT_EQ(settle(john_again, call, R"({"balance":17})", "key-john"),
            "Dear John Doe of Oak Road, your balance is 17 EUR.");
}

// An upstream that quotes the key it was sent in its 401: neither the
// client's answer, nor the trace row, nor any log line holds the key.
TEST_F(ClientIsolationTest, AProviderKeyQuotedInARefusalNeverLeavesTheProviderLayer) {
  const std::string key = "sk-echo-7f3a9c1e5b2d4f60";
  key_env_ = "ZELPHGW_TEST_ECHOED_KEY";
  ASSERT_EQ(setenv(key_env_.c_str(), key.c_str(), 1), 0);
  start("store: {path: '" + temp_path("traces.db") + "'}\n");
  ASSERT_EQ(unsetenv(key_env_.c_str()), 0);
  fake_.push(test::CannedResponse::json(
      401, R"({"error":{"message":"Incorrect API key provided: Bearer )" + key + R"(","type":"invalid_request_error"}})"));

  log::ScopedCapture cap("info");
  test::HttpReply r = post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"Which river flows through Paris?"}]})");
  ASSERT_EQ(fake_.request_count(), 1u);
  ASSERT_EQ(fake_.requests()[0].header("authorization"), "Bearer " + key);  // it was sent
  EXPECT_EQ(r.status, 502u) << r.body;
  EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Incorrect API key provided: Bearer [redacted]"), std::string::npos) << r.body;

  router_->trace_store->flush();
  const std::string traces = get("/v1/traces?since_ms=0&all=1").body;
  EXPECT_NE(traces.find("[redacted]"), std::string::npos) << traces;
  EXPECT_EQ(traces.find(key), std::string::npos) << traces;

  const std::vector<log::Record> records = cap.sink().records();
  EXPECT_FALSE(records.empty());
  for (const log::Record& rec : records) {
    EXPECT_EQ(rec.message.find(key), std::string::npos) << rec.message;
    for (const log::Field& f : rec.fields) EXPECT_EQ(f.value_text().find(key), std::string::npos) << rec.message;
  }
}

}  // namespace
}  // namespace zelph::test
