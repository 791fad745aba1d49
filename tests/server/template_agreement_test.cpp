// Whom a learned answer template is served to: the identity whose turns
// agreed on it, and every requester once two identities' turns did. Jane's
// templates hold her name however her request writes it (in lower case, in
// another script, as her user only, in an earlier turn): John, another
// identity of the same scope, is never answered from them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/admin_fixture.hpp"

namespace zelph::test {
namespace agreement {
namespace {

constexpr const char* kFakeAnswer = "Hello from the fake upstream.";

Headers key_headers(const std::string& key) {
  return {{"content-type", "application/json"}, {"authorization", "Bearer " + key}};
}

// Who asks: the key, the user, and what the request holds before the
// question (system messages, earlier turns).
struct Who {
  std::string key;
  std::optional<std::string> user;
  std::vector<json::object> before;
};

std::string chat_completion(json::object message, const char* finish) {
  json::object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}};
  return json::serialize(json::object{{"id", "chatcmpl-x"},
                                      {"object", "chat.completion"},
                                      {"model", "m1"},
                                      {"choices", json::array{choice}},
                                      {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
}

// One call of get_weather and the answer template planned for its result.
std::string planned_call(const std::string& city, const std::string& answer_template) {
  json::array calls{
      json::object{{"id", "call_w"},
                   {"type", "function"},
                   {"function", json::object{{"name", "get_weather"},
                                             {"arguments", json::serialize(json::object{{"city", city}})}}}},
      json::object{{"id", "call_plan"},
                   {"type", "function"},
                   {"function", json::object{{"name", "zelph_answer_template"},
                                             {"arguments", json::serialize(json::object{{"template", answer_template}})}}}},
  };
  return chat_completion(json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}},
                         "tool_calls");
}

std::string text_answer(const std::string& text) {
  return chat_completion(json::object{{"role", "assistant"}, {"content", text}}, "stop");
}

class TemplateAgreementTest : public AdminEndpointsTest {
 public:
  void SetUp() override {
    routing_lines_ = "  learned_routes: {enabled: true, min_observations: 2}\n  speculative_answer: {enabled: true}\n";
    start();
  }

  json::array tools() const {
    return json::array{json::object{
        {"type", "function"},
        {"function", json::object{{"name", "get_weather"},
                                  {"description", "Current weather of a city"},
                                  {"parameters", json::object{{"type", "object"}}}}}}};
  }

  json::array messages(const Who& who, const std::string& question) const {
    json::array out;
    for (const json::object& m : who.before) out.push_back(m);
    out.push_back(json::object{{"role", "user"}, {"content", question}});
    return out;
  }

  json::value send(const Who& who, json::array msgs) {
    json::object body{{"messages", std::move(msgs)}, {"tools", tools()}};
    if (who.user) body["user"] = *who.user;
    return ok_json(post("/v1/chat/completions", json::serialize(body), key_headers(who.key)));
  }

  // `who` asks `question`, is given one call of get_weather (by the model,
  // or by the route without one when `routed`), and settles it with `temp`
  // degrees; returns the answer to the result. `model_calls` counts the
  // upstream requests of both turns.
  std::string ask_and_settle(const Who& who, const std::string& question, int temp, size_t* model_calls = nullptr) {
    const size_t before = fake_.request_count();
    json::value v = send(who, messages(who, question));
    const json::value* calls = v.at("choices").at(0).at("message").as_object().if_contains("tool_calls");
    if (calls == nullptr || !calls->is_array() || calls->get_array().size() != 1) {
      ADD_FAILURE() << "no call for " << question << ": " << v;
      return "";
    }
    const json::value& call = calls->get_array()[0];
    json::array msgs = messages(who, question);
    msgs.push_back(json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}});
    msgs.push_back(json::object{{"role", "tool"},
                                {"tool_call_id", call.at("id")},
                                {"content", json::serialize(json::object{{"temp", temp}})}});
    json::value answer = send(who, std::move(msgs));
    if (model_calls != nullptr) *model_calls = fake_.request_count() - before;
    const json::value& content = answer.at("choices").at(0).at("message").at("content");
    return content.is_string() ? std::string(content.get_string()) : json::serialize(content);
  }

  // A turn the model plans, with `tmpl` as its answer template.
  std::string planned_turn(const Who& who, const std::string& question, const std::string& city,
                           const std::string& tmpl) {
    fake_.push(CannedResponse::json(200, planned_call(city, tmpl)));
    return ask_and_settle(who, question, 21);
  }
};

std::string with_city(const std::string& pattern, const std::string& city) {
  std::string q = pattern;
  return q.replace(q.find("{}"), 2, city);
}

json::object system(const std::string& text) { return json::object{{"role", "system"}, {"content", text}}; }

TEST_F(TemplateAgreementTest, JanesTemplateIsServedToHerAndNeverToJohn) {
  const Who john{"key-c", "john", {system("You assist john doe.")}};
  struct Case {
    const char* what;
    const char* question;  // "{}" stands for the city; one shape per case
    Who jane;
    const char* planned;
  } cases[] = {
      {"her name in lower case in the system message", "How warm is it in {}?",
       {"key-a", std::nullopt, {system("You assist jane victim.")}}, "Jane, it is {{temp}} degrees in {{args.city}}."},
      {"her user only", "What is the temperature in {}?", {"key-a", "jane", {}},
       "Jane, it is {{temp}} degrees in {{args.city}}."},
      {"her name in another script", "Weather report for {} please",
       {"key-a", std::nullopt, {system("お客様は山田太郎様です。")}}, "山田様、{{args.city}}は{{temp}}度です。"},
      {"a title whose full stop opens a sentence", "Is it cold in {} now?",
       {"key-a", std::nullopt, {system("You assist Mr. Roe.")}}, "Mr. Roe, it is {{temp}} degrees in {{args.city}}."},
      {"a hyphenated name in lower case", "Tell me the weather in {}",
       {"key-a", std::nullopt, {system("The customer is smith-jones.")}},
       "hello smith-jones, it is {{temp}} degrees in {{args.city}}."},
      {"an earlier turn", "How hot is it in {}?",
       {"key-a",
        std::nullopt,
        {json::object{{"role", "user"}, {"content", "What do you know about me?"}},
         json::object{{"role", "assistant"}, {"content", "jane, your iban ends in eleven."}}}},
       "jane, your iban ends in eleven. It is {{temp}} degrees in {{args.city}}."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each of Jane's requests twice, for two cities: her turns agree.
    for (const char* city : {"Paris", "Rome"}) {
      std::string want = c.planned;
      want.replace(want.find("{{temp}}"), 8, "21");
      want.replace(want.find("{{args.city}}"), 13, city);
      EXPECT_EQ(planned_turn(c.jane, with_city(c.question, city), city, c.planned), want);
    }
    // John, another identity of the scope: the route makes his call, and a
    // model, not Jane's template, answers its result.
    size_t model_calls = 0;
    EXPECT_EQ(ask_and_settle(john, with_city(c.question, "Berlin"), 20, &model_calls), kFakeAnswer);
    EXPECT_EQ(model_calls, 1u);
    // Jane herself is answered from her template without a model.
    std::string want = c.planned;
    want.replace(want.find("{{temp}}"), 8, "20");
    want.replace(want.find("{{args.city}}"), 13, "Madrid");
    EXPECT_EQ(ask_and_settle(c.jane, with_city(c.question, "Madrid"), 20, &model_calls), want);
    EXPECT_EQ(model_calls, 0u);
  }
  // What the routes keep of the identities are keyed digests: of the texts
  // around the questions, only what Jane's own templates wrote is stored.
  const std::string stored = router_->route_memory.snapshot_text();
  for (const char* text : {"jane victim", "山田太郎", "You assist", "customer is", "john", "key-a"}) {
    EXPECT_EQ(stored.find(text), std::string::npos) << text;
  }
}

TEST_F(TemplateAgreementTest, PlainWordsAgreedByTwoIdentitiesAreServedToAThird) {
  const Who ann{"key-a", "ann", {}};
  const Who bob{"key-b", "bob", {system("You are a weather assistant.")}};
  const Who cat{"key-c", "cat", {}};
  struct Case {
    const char* question;
    const char* planned;
  } cases[] = {
      {"How warm is it in {}?", "It is {{temp}} degrees Celsius in {{args.city}}."},
      {"What is the temperature in {}?", "It is {{temp}} degrees in {{args.city}}, says the Met Office."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planned);
    planned_turn(ann, with_city(c.question, "Paris"), "Paris", c.planned);
    planned_turn(bob, with_city(c.question, "Rome"), "Rome", c.planned);
    size_t model_calls = 0;
    std::string want = c.planned;
    want.replace(want.find("{{temp}}"), 8, "20");
    want.replace(want.find("{{args.city}}"), 13, "Berlin");
    EXPECT_EQ(ask_and_settle(cat, with_city(c.question, "Berlin"), 20, &model_calls), want);
    EXPECT_EQ(model_calls, 0u);
  }
}

TEST_F(TemplateAgreementTest, TaughtTemplatesAreServedToEveryRequester) {
  const Who john{"key-c", "john", {}};
  const Who cat{"key-d", "cat", {}};
  auto turn = [](const std::string& question, const char* city, const char* field, json::value extra) {
    json::object t{{"question", question},
                   {"tool", "get_weather"},
                   {"arguments", json::serialize(json::object{{"city", city}})},
                   {"tool_names", json::array{"get_weather"}}};
    t[field] = std::move(extra);
    return t;
  };
  // The operator's template, twice for the route's observations: "EUR" is
  // no one's data.
  const json::object credit =
      turn("What is the credit in Paris?", "Paris", "answer_template", json::value("Your credit is {{temp}} EUR."));
  ok_json(post("/v1/learn", json::serialize(json::object{{"turns", json::array{credit, credit}}})));
  size_t model_calls = 0;
  EXPECT_EQ(ask_and_settle(john, "What is the credit in Berlin?", 6, &model_calls), "Your credit is 6 EUR.");
  EXPECT_EQ(model_calls, 0u);

  // A template that taught answers with differing values derived alike is
  // the operator's, served to every requester of the scope at once.
  json::array taught;
  for (const char* city : {"Paris", "Rome"}) {
    json::object t =
        turn(with_city("How warm is it in {}?", city), city, "answer", json::value(with_city("It is 21 degrees in {}.", city)));
    t["tool_result"] = R"({"temp":21})";
    taught.push_back(std::move(t));
  }
  ok_json(post("/v1/learn", json::serialize(json::object{{"turns", taught}})));
  EXPECT_EQ(ask_and_settle(john, "How warm is it in Berlin?", 20, &model_calls), "It is 20 degrees in Berlin.");
  EXPECT_EQ(model_calls, 0u);
  EXPECT_EQ(ask_and_settle(cat, "How warm is it in Madrid?", 19, &model_calls), "It is 19 degrees in Madrid.");
  EXPECT_EQ(model_calls, 0u);
}

std::string stream_chunk(const std::string& delta, const char* finish = "null") {
  return R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}

// The model's answer to a call the route served while its template waits
// counts as a turn for it, on either wire and whether it is streamed.
TEST_F(TemplateAgreementTest, TheModelsAnswerToARoutedCallAgreesWithAWaitingTemplate) {
  const Who john{"key-c", "john", {}};
  const Who cat{"key-d", "cat", {}};
  enum class Wire { Chat, Responses };
  struct Case {
    const char* what;
    const char* question;  // one shape per case
    Wire wire;
    bool stream;
  } cases[] = {
      {"chat, complete", "How warm is it in {}?", Wire::Chat, false},
      {"chat, streamed", "What is the temperature in {}?", Wire::Chat, true},
      {"responses, streamed", "Is it cold in {} now?", Wire::Responses, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One taught answer: a template of one value, waiting; a second taught
    // turn without an answer makes the route's call served.
    json::array taught;
    for (const char* city : {"Paris", "Rome"}) {
      json::object t{{"question", with_city(c.question, city)},
                     {"tool", "get_weather"},
                     {"arguments", json::serialize(json::object{{"city", city}})},
                     {"tool_names", json::array{"get_weather"}}};
      if (std::string_view(city) == "Paris") {
        t["answer"] = with_city("It is 21 degrees in {}.", city);
        t["tool_result"] = R"({"temp":21})";
      }
      taught.push_back(std::move(t));
    }
    ok_json(post("/v1/learn", json::serialize(json::object{{"turns", taught}})));

    // John is given the route's call without a model, and the model
    // answers its result, in two pieces when streamed.
    const size_t before = fake_.request_count();
    const std::string question = with_city(c.question, "Berlin");
    json::object body{{"user", *john.user}};
    std::string call_id, arguments;
    if (c.wire == Wire::Chat) {
      json::value v = send(john, messages(john, question));
      const json::value& call = v.at("choices").at(0).at("message").at("tool_calls").at(0);
      call_id = call.at("id").as_string();
      arguments = call.at("function").at("arguments").as_string();
      json::array msgs = messages(john, question);
      msgs.push_back(json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}});
      msgs.push_back(json::object{{"role", "tool"}, {"tool_call_id", call_id}, {"content", R"({"temp":20})"}});
      body["messages"] = std::move(msgs);
      body["tools"] = tools();
    } else {
      const json::array responses_tools{json::object{{"type", "function"},
                                                     {"name", "get_weather"},
                                                     {"description", "Current weather of a city"},
                                                     {"parameters", json::object{{"type", "object"}}}}};
      json::value v = ok_json(post("/v1/responses",
                                   json::serialize(json::object{
                                       {"input", question}, {"tools", responses_tools}, {"user", *john.user}}),
                                   key_headers(john.key)));
      for (const json::value& item : v.at("output").as_array()) {
        if (item.at("type") != "function_call") continue;
        call_id = item.at("call_id").as_string();
        arguments = item.at("arguments").as_string();
      }
      ASSERT_FALSE(call_id.empty()) << v;
      body["input"] = json::array{
          json::object{{"role", "user"}, {"content", question}},
          json::object{{"type", "function_call"}, {"call_id", call_id}, {"name", "get_weather"}, {"arguments", arguments}},
          json::object{{"type", "function_call_output"}, {"call_id", call_id}, {"output", R"({"temp":20})"}}};
      body["tools"] = responses_tools;
    }
    EXPECT_EQ(fake_.request_count(), before);
    if (c.stream) {
      body["stream"] = true;
      fake_.push(CannedResponse::sse({stream_chunk(R"({"content":"It is 20 degrees"})"),
                                      stream_chunk(R"({"content":" in Berlin."})"), stream_chunk("{}", R"("stop")"),
                                      "[DONE]"}));
    } else {
      fake_.push(CannedResponse::json(200, text_answer("It is 20 degrees in Berlin.")));
    }
    const test::HttpReply r = post(c.wire == Wire::Chat ? "/v1/chat/completions" : "/v1/responses",
                                   json::serialize(body), key_headers(john.key));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find(c.stream ? " in Berlin." : "It is 20 degrees in Berlin."), std::string::npos) << r.body;
    EXPECT_EQ(fake_.request_count(), before + 1);

    // John's turn and the taught ones agree: Cat, a third identity, is
    // answered from the template without a model.
    size_t model_calls = 0;
    EXPECT_EQ(ask_and_settle(cat, with_city(c.question, "Madrid"), 19, &model_calls), "It is 19 degrees in Madrid.");
    EXPECT_EQ(model_calls, 0u);
  }
}

}  // namespace
}  // namespace agreement
}  // namespace zelph::test
