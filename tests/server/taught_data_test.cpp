// What a route taught by customers' clean turns may repeat to another: two
// clients (key A, user jane; key B, user ann) teach through the gateway,
// with the planning model's answer template, and a third (key C, user john)
// asks a question of the same shape. John is never answered, nor called,
// with Jane's data, however it is spelled; a template both teachers' turns
// agree on is his too.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/admin_fixture.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelph::test {
namespace {

constexpr const char* kTaughtRouting =
    "  learned_routes: {enabled: true, min_observations: 2}\n  speculative_answer: {enabled: true}\n";
constexpr const char* kFakeAnswer = "Hello from the fake upstream.";

const Headers kJaneKey = {{"content-type", "application/json"}, {"authorization", "Bearer key-a"}};
const Headers kAnnKey = {{"content-type", "application/json"}, {"authorization", "Bearer key-b"}};
const Headers kJohnKey = {{"content-type", "application/json"}, {"authorization", "Bearer key-c"}};

// Jane's text as Ann writes it: her name and date in its place.
std::string as_ann(std::string text) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"Jane Victim", "Ann Other"},
                                 {"JANE  VICTIM", "ANN  OTHER"},
                                 {"Jane", "Ann"},
                                 {"2026-05-02", "2026-04-01"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The upstream's answer to a question: one call of get_balance, and the
// answer template planned for its result.
std::string planned_call(const std::string& arguments, const std::string& answer_template,
                         const std::string& tool = "get_balance") {
  json::object plan{{"template", answer_template}};
  json::array calls{
      json::object{{"id", "call_taught"},
                   {"type", "function"},
                   {"function", json::object{{"name", tool}, {"arguments", arguments}}}},
      json::object{{"id", "call_plan"},
                   {"type", "function"},
                   {"function", json::object{{"name", "zelph_answer_template"}, {"arguments", json::serialize(plan)}}}},
  };
  json::object message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
  json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}};
  return json::serialize(json::object{{"id", "chatcmpl-plan"},
                                      {"object", "chat.completion"},
                                      {"model", "m1"},
                                      {"choices", json::array{choice}},
                                      {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
}

class TaughtDataTest : public AdminEndpointsTest {
 public:
  json::value post_ok(const std::string& target, const json::object& body, const Headers& key) {
    return ok_json(post(target, json::serialize(body), key));
  }
};

// One client's view of the gateway over one wire format.
class Wire {
 public:
  virtual ~Wire() = default;
  // The one tool call of the answer to `question`, as (call id, arguments
  // text); none when the answer holds no call.
  virtual std::optional<std::pair<std::string, std::string>> ask(TaughtDataTest& t, const std::string& question,
                                                                 const std::string& user, const Headers& key) = 0;
  // The text answering `result` of the call.
  virtual std::string settle(TaughtDataTest& t, const std::string& question,
                             const std::pair<std::string, std::string>& call, const std::string& result,
                             const std::string& user, const Headers& key) = 0;
};

const json::array kChatTools{json::object{
    {"type", "function"},
    {"function", json::object{{"name", "get_balance"}, {"parameters", json::object{{"type", "object"}}}}}}};
const json::array kResponsesTools{
    json::object{{"type", "function"}, {"name", "get_balance"}, {"parameters", json::object{{"type", "object"}}}}};

class ChatWire : public Wire {
 public:
  std::optional<std::pair<std::string, std::string>> ask(TaughtDataTest& t, const std::string& question,
                                                         const std::string& user, const Headers& key) override {
    json::object body{{"messages", json::array{json::object{{"role", "user"}, {"content", question}}}},
                      {"tools", kChatTools},
                      {"user", user}};
    json::value v = t.post_ok("/v1/chat/completions", body, key);
    const json::value* calls = v.at("choices").at(0).at("message").as_object().if_contains("tool_calls");
    if (calls == nullptr || !calls->is_array() || calls->get_array().empty()) return std::nullopt;
    EXPECT_EQ(calls->get_array().size(), 1u) << v;
    const json::value& call = calls->get_array()[0];
    return std::make_pair(std::string(call.at("id").as_string()),
                          std::string(call.at("function").at("arguments").as_string()));
  }
  std::string settle(TaughtDataTest& t, const std::string& question, const std::pair<std::string, std::string>& call,
                     const std::string& result, const std::string& user, const Headers& key) override {
    json::object assistant{
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", json::array{json::object{
                           {"id", call.first},
                           {"type", "function"},
                           {"function", json::object{{"name", "get_balance"}, {"arguments", call.second}}}}}}};
    json::object body{{"messages", json::array{json::object{{"role", "user"}, {"content", question}}, assistant,
                                               json::object{{"role", "tool"},
                                                            {"tool_call_id", call.first},
                                                            {"content", result}}}},
                      {"tools", kChatTools},
                      {"user", user}};
    json::value v = t.post_ok("/v1/chat/completions", body, key);
    const json::value& content = v.at("choices").at(0).at("message").at("content");
    return content.is_string() ? std::string(content.get_string()) : json::serialize(content);
  }
};

class ResponsesWire : public Wire {
 public:
  std::optional<std::pair<std::string, std::string>> ask(TaughtDataTest& t, const std::string& question,
                                                         const std::string& user, const Headers& key) override {
    json::object body{{"input", question}, {"tools", kResponsesTools}, {"user", user}};
    json::value v = t.post_ok("/v1/responses", body, key);
    std::optional<std::pair<std::string, std::string>> found;
    for (const json::value& item : v.at("output").as_array()) {
      if (item.at("type") != "function_call") continue;
      EXPECT_FALSE(found.has_value()) << v;
      found = std::make_pair(std::string(item.at("call_id").as_string()),
                             std::string(item.at("arguments").as_string()));
    }
    return found;
  }
  std::string settle(TaughtDataTest& t, const std::string& question, const std::pair<std::string, std::string>& call,
                     const std::string& result, const std::string& user, const Headers& key) override {
    json::array input{json::object{{"role", "user"}, {"content", question}},
                      json::object{{"type", "function_call"},
                                   {"call_id", call.first},
                                   {"name", "get_balance"},
                                   {"arguments", call.second}},
                      json::object{{"type", "function_call_output"}, {"call_id", call.first}, {"output", result}}};
    json::object body{{"input", input}, {"tools", kResponsesTools}, {"user", user}};
    json::value v = t.post_ok("/v1/responses", body, key);
    std::string text;
    for (const json::value& item : v.at("output").as_array()) {
      if (item.at("type") != "message") continue;
      for (const json::value& part : item.at("content").as_array()) text += part.at("text").as_string();
    }
    return text;
  }
};

struct TaughtCase {
  const char* what;
  const char* jane_question;
  const char* jane_arguments;
  const char* answer_template;
  const char* john_question;
  // John's call when the turn taught a route; none when it taught nothing.
  std::optional<std::string> john_call;
  const char* john_answer;  // to the result {"amount":6}
};

// Jane and then Ann teach one route through a clean turn each, with the
// same template planned for their own data; John then asks the same shape.
// Returns nothing: the expectations are checked as it goes.
void teach_then_ask(TaughtDataTest& t, test::FakeUpstream& fake, Wire& wire, const TaughtCase& c) {
  SCOPED_TRACE(c.what);
  struct Teacher {
    const char* user;
    const Headers& key;
    std::string question, arguments, answer_template;
  } teachers[] = {
      {"jane", kJaneKey, c.jane_question, c.jane_arguments, c.answer_template},
      {"ann", kAnnKey, as_ann(c.jane_question), as_ann(c.jane_arguments), as_ann(c.answer_template)},
  };
  for (const Teacher& teacher : teachers) {
    fake.push(test::CannedResponse::json(200, planned_call(teacher.arguments, teacher.answer_template)));
    const auto call = wire.ask(t, teacher.question, teacher.user, teacher.key);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->second, teacher.arguments);
    // The teacher's own answer comes from the planned template.
    EXPECT_NE(wire.settle(t, teacher.question, *call, R"({"amount":250})", teacher.user, teacher.key), kFakeAnswer);
  }

  const auto john_call = wire.ask(t, c.john_question, "john", kJohnKey);
  if (!c.john_call) {
    EXPECT_FALSE(john_call.has_value()) << john_call->second;
    return;
  }
  ASSERT_TRUE(john_call.has_value());
  EXPECT_EQ(john_call->second, *c.john_call);
  EXPECT_EQ(wire.settle(t, c.john_question, *john_call, R"({"amount":6})", "john", kJohnKey), c.john_answer);
}

// Each case has its own shape of question, so the routes stand side by side.
TEST_F(TaughtDataTest, NoSpellingOfTheTeachersDataReachesTheNextCustomer) {
  routing_lines_ = kTaughtRouting;
  start();
  const TaughtCase cases[] = {
      {"a part of the name", "What is the balance of Jane Victim?", R"({"customer":"Jane Victim"})",
       "Dear Jane, your balance is {{amount}} EUR.", "What is the balance of John Doe?",
       R"({"customer":"John Doe"})", kFakeAnswer},
      {"case and spacing", "What is the pension of Jane Victim?", R"({"customer":"Jane Victim"})",
       "Dear JANE  VICTIM, your pension is {{amount}} euros.", "What is the pension of John Doe?",
       R"({"customer":"John Doe"})", "Dear John Doe, your pension is 6 euros."},
      {"a date reworded", "What did Jane Victim buy on 2026-05-02?",
       R"({"customer":"Jane Victim","date":"2026-05-02"})", "On the second of May, {{args.customer}} bought socks.",
       "What did John Doe buy on 2026-06-03?", R"({"customer":"John Doe","date":"2026-06-03"})", kFakeAnswer},
      {"an account id the question does not hold", "What is the loan of Jane Victim?",
       R"({"customer":"Jane Victim","account_id":"ACC-998877"})", "Your loan is {{amount}} EUR.",
       "What is the loan of John Doe?", std::nullopt, ""},
      // Controls: the exact name becomes John's, plain constants stay.
      {"the exact name", "What is the deposit of Jane Victim?", R"({"customer":"Jane Victim"})",
       "Dear Jane Victim, your deposit is {{amount}} euros.", "What is the deposit of John Doe?",
       R"({"customer":"John Doe"})", "Dear John Doe, your deposit is 6 euros."},
      {"plain constants", "What are the savings of Jane Victim?",
       R"({"customer":"Jane Victim","currency":"eur","page_size":20,"pending":false})",
       "Your savings are {{amount}} euros.", "What are the savings of John Doe?",
       R"({"customer":"John Doe","currency":"eur","page_size":20,"pending":false})", "Your savings are 6 euros."},
  };
  ChatWire chat;
  for (const TaughtCase& c : cases) teach_then_ask(*this, fake_, chat, c);

  // Nothing John was told or called with holds Jane's data.
  for (const LearnedRoute& route : router_->route_memory.snapshot_routes()) {
    EXPECT_EQ(route.args_template.find("ACC-998877"), std::string::npos) << route.args_template;
    if (route.answer_template) {
      for (const char* data : {"Jane", "JANE", "May"}) {
        EXPECT_EQ(route.answer_template->str().find(data), std::string::npos) << *route.answer_template;
      }
    }
  }
}

TEST_F(TaughtDataTest, AnAccountIdTheQuestionDoesNotHoldIsNotLearnedOverResponses) {
  routing_lines_ = kTaughtRouting;
  start();
  ResponsesWire responses;
  teach_then_ask(*this, fake_, responses,
                 {"an account id over /v1/responses", "What is the loan of Jane Victim?",
                  R"({"customer":"Jane Victim","account_id":"ACC-998877"})", "Your loan is {{amount}} EUR.",
                  "What is the loan of John Doe?", std::nullopt, ""});
  EXPECT_EQ(router_->route_memory.len(), 0u);
  // The control over the same wire: a route without such data serves John.
  teach_then_ask(*this, fake_, responses,
                 {"the exact name over /v1/responses", "What is the deposit of Jane Victim?",
                  R"({"customer":"Jane Victim","page_size":20})", "Dear Jane Victim, your deposit is {{amount}} euros.",
                  "What is the deposit of John Doe?", R"({"customer":"John Doe","page_size":20})",
                  "Dear John Doe, your deposit is 6 euros."});
}

// A taught turn of that kind is skipped too, and the log says which
// argument and why.
TEST_F(TaughtDataTest, ATurnTaughtThroughTheLearnEndpointNamesTheArgumentItSkipsFor) {
  routing_lines_ = kTaughtRouting;
  start();
  log::ScopedCapture cap("info");
  json::object turn{{"question", "What is the loan of Jane Victim?"},
                    {"tool", "get_balance"},
                    {"arguments", R"({"customer":"Jane Victim","account_id":"ACC-998877"})"},
                    {"tool_names", json::array{"get_balance"}}};
  json::value v = ok_json(post("/v1/learn", json::serialize(json::object{{"turns", json::array{turn}}})));
  EXPECT_EQ(v.at("learned"), 0);
  EXPECT_EQ(v.at("skipped"), 1);
  auto skipped = cap.sink().find("learn turn skipped");
  ASSERT_EQ(skipped.size(), 1u);
  ASSERT_EQ(skipped[0].fields.size(), 2u);
  EXPECT_EQ(skipped[0].fields[1].value_text(), R"("argument 'account_id' holds data that the question does not")");
}

}  // namespace
}  // namespace zelph::test
