// What a route taught by one customer's clean turns may repeat to another:
// one client (key A, user jane) teaches through the gateway, with the
// planning model's answer template, and a second (key C, user john) asks
// a question of the same shape. John is never answered, nor called, with
// Jane's data, however it is spelled.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/admin_fixture.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelph::test {
namespace {

constexpr const char* kTaughtRouting =
    "  learned_routes: {enabled: true, min_observations: 1}\n  speculative_answer: {enabled: true}\n";
constexpr const char* kFakeAnswer = "Hello from the fake upstream.";

const Headers kJaneKey = {{"content-type", "application/json"}, {"authorization", "Bearer key-a"}};
const Headers kJohnKey = {{"content-type", "application/json"}, {"authorization", "Bearer key-c"}};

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

// Jane teaches one route through a clean turn; John then asks the same
// shape. Returns nothing: the expectations are checked as it goes.
void teach_then_ask(TaughtDataTest& t, test::FakeUpstream& fake, Wire& wire, const TaughtCase& c) {
  SCOPED_TRACE(c.what);
  fake.push(test::CannedResponse::json(200, planned_call(c.jane_arguments, c.answer_template)));
  const auto jane_call = wire.ask(t, c.jane_question, "jane", kJaneKey);
  ASSERT_TRUE(jane_call.has_value());
  EXPECT_EQ(jane_call->second, c.jane_arguments);
  // Jane's own answer comes from the planned template.
  EXPECT_NE(wire.settle(t, c.jane_question, *jane_call, R"({"amount":250})", "jane", kJaneKey), kFakeAnswer);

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
        EXPECT_EQ(route.answer_template->find(data), std::string::npos) << *route.answer_template;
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

// A template is kept with a route only when its own words are no one's
// data. Jane's requests carry her name and IBAN in the system message; the
// model plans them into its answer template; John, another customer of the
// same scope, then asks the same shape.
class TemplateWordsTest : public TaughtDataTest {
 public:
  static constexpr const char* kJaneSystem = "You assist our customer Jane Victim, IBAN DE89370400440532013000.";
  static constexpr const char* kJohnSystem = "You assist our customer John Doe, IBAN FR7630006000011234567890189.";

  json::array weather_tools() const {
    return json::array{json::object{
        {"type", "function"},
        {"function", json::object{{"name", "get_weather"},
                                  {"description", "Current weather of a city"},
                                  {"parameters", json::object{{"type", "object"}}}}}}};
  }

  json::array conversation(const std::string& system, const std::string& question) const {
    return json::array{json::object{{"role", "system"}, {"content", system}},
                       json::object{{"role", "user"}, {"content", question}}};
  }

  // The call the answer to `question` holds, as (id, arguments); none when
  // the answer holds none.
  std::optional<std::pair<std::string, std::string>> ask(const std::string& system, const std::string& question,
                                                         const Headers& key) {
    const json::object body{{"messages", conversation(system, question)}, {"tools", weather_tools()}};
    json::value v = post_ok("/v1/chat/completions", body, key);
    const json::value* calls = v.at("choices").at(0).at("message").as_object().if_contains("tool_calls");
    if (calls == nullptr || !calls->is_array() || calls->get_array().size() != 1) return std::nullopt;
    const json::value& call = calls->get_array()[0];
    return std::make_pair(std::string(call.at("id").as_string()),
                          std::string(call.at("function").at("arguments").as_string()));
  }

  std::string settle(const std::string& system, const std::string& question,
                     const std::pair<std::string, std::string>& call, const std::string& result, const Headers& key) {
    json::array messages = conversation(system, question);
    messages.push_back(json::object{
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", json::array{json::object{
                           {"id", call.first},
                           {"type", "function"},
                           {"function", json::object{{"name", "get_weather"}, {"arguments", call.second}}}}}}});
    messages.push_back(json::object{{"role", "tool"}, {"tool_call_id", call.first}, {"content", result}});
    const json::object body{{"messages", messages}, {"tools", weather_tools()}};
    json::value v = post_ok("/v1/chat/completions", body, key);
    const json::value& content = v.at("choices").at(0).at("message").at("content");
    return content.is_string() ? std::string(content.get_string()) : json::serialize(content);
  }

  // John asks `question` (a city of "Berlin") and settles the call the
  // gateway made itself with 20 degrees; returns his answer.
  std::string john_in_berlin(const std::string& question) {
    const size_t calls_before = fake_.request_count();
    const auto call = ask(kJohnSystem, question, kJohnKey);
    EXPECT_EQ(fake_.request_count(), calls_before) << "the learned route makes John's call";
    if (!call) {
      ADD_FAILURE() << "no route served " << question;
      return "";
    }
    EXPECT_EQ(call->second, R"({"city":"Berlin"})");
    return settle(kJohnSystem, question, *call, R"({"temp":20})", kJohnKey);
  }

  // The answer template of the one route whose shape starts with the
  // first words of `question`.
  std::optional<std::string> template_of(const std::string& question) {
    const std::string shape = ascii_lower(question.substr(0, 8));
    std::optional<std::string> found;
    size_t routes = 0;
    for (const LearnedRoute& route : router_->route_memory.snapshot_routes()) {
      if (route.shape.rfind(shape, 0) != 0) continue;
      ++routes;
      found = route.answer_template;
    }
    EXPECT_EQ(routes, 1u) << shape;
    return found;
  }
};

TEST_F(TemplateWordsTest, APlannedTemplateWithTheTeachersDataIsNotKeptWithItsRoute) {
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 2}\n  speculative_answer: {enabled: true}\n";
  start();
  struct Case {
    const char* what;
    const char* question;  // "{}" stands for the city
    const char* planned;
    std::optional<std::string> kept;  // the route's template
    const char* john_answer;
  } cases[] = {
      {"her name and IBAN", "What is the weather in {}?",
       "Dear Jane Victim (IBAN DE89370400440532013000), it is {{temp}} degrees in {{args.city}}.", std::nullopt,
       kFakeAnswer},
      {"her name opening the answer", "How warm is it in {}?", "Jane, it is {{temp}} degrees in {{args.city}}.",
       std::nullopt, kFakeAnswer},
      {"placeholders and plain words", "Tell me the temperature in {}", "It is {{temp}} degrees in {{args.city}}.",
       "It is {{temp}} degrees in {{args.city}}.", "It is 20 degrees in Berlin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto question = [&](const std::string& city) {
      std::string q = c.question;
      return q.replace(q.find("{}"), 2, city);
    };
    // Two clean turns of Jane's teach the route; she is answered from the
    // planned template each time.
    for (const char* city : {"Paris", "Rome"}) {
      const std::string arguments = json::serialize(json::object{{"city", city}});
      fake_.push(test::CannedResponse::json(200, planned_call(arguments, c.planned, "get_weather")));
      const auto call = ask(kJaneSystem, question(city), kJaneKey);
      ASSERT_TRUE(call.has_value());
      const std::string answer = settle(kJaneSystem, question(city), *call, R"({"temp":21})", kJaneKey);
      EXPECT_NE(answer.find(std::string("21 degrees in ") + city), std::string::npos) << answer;
    }
    EXPECT_EQ(template_of(c.question), c.kept);
    const std::string answer = john_in_berlin(question("Berlin"));
    EXPECT_EQ(answer, c.john_answer);
    for (const char* data : {"Jane", "Victim", "DE89"}) EXPECT_EQ(answer.find(data), std::string::npos) << answer;
  }
}

TEST_F(TemplateWordsTest, ATemplateDerivedFromATaughtAnswerKeepsNoNames) {
  // Served routes render their templates only with the answer-plan tool on.
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 2}\n  speculative_answer: {enabled: true}\n";
  start();
  struct Case {
    const char* what;
    const char* question;
    const char* answer;
    std::optional<std::string> kept;
    const char* john_answer;
  } cases[] = {
      {"names of the customer and her manager", "What is the weather in {}?",
       "Hello Jane Roe, it is 21 degrees in Paris. Your account manager is Alice Smith.", std::nullopt, kFakeAnswer},
      {"plain words", "How warm is it in {}?", "It is 21 degrees in Paris.", "It is {{temp}} degrees in {{args.city}}.",
       "It is 20 degrees in Berlin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto question = [&](const std::string& city) {
      std::string q = c.question;
      return q.replace(q.find("{}"), 2, city);
    };
    json::object turn{{"question", question("Paris")},
                      {"tool", "get_weather"},
                      {"arguments", R"({"city":"Paris"})"},
                      {"tool_names", json::array{"get_weather"}},
                      {"tool_result", R"({"temp":21})"},
                      {"answer", c.answer}};
    json::value v = ok_json(post("/v1/learn", json::serialize(json::object{{"turns", json::array{turn, turn}}})));
    EXPECT_EQ(v.at("learned"), 2) << v;
    EXPECT_EQ(template_of(c.question), c.kept);
    EXPECT_EQ(john_in_berlin(question("Berlin")), c.john_answer);
  }
}

}  // namespace
}  // namespace zelph::test
