// Whom a learned answer template is served to: the identity whose turns
// agreed on it, and every requester once two identities' turns did. Jane's
// templates hold her name however her request writes it (in lower case, in
// another script, as her user only, in an earlier turn): John, another
// identity of the same scope, is never answered from them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands/warm_command.hpp"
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


// A requester with every text a request carries outside its question.
struct Asker {
  std::string key;
  std::optional<std::string> user;
  std::vector<json::object> before;  // system messages and earlier turns, in order
  json::array passages;              // zelphgw.context
  std::optional<std::string> safety_identifier{};
};

Asker customer(const char* key, std::optional<std::string> user, const std::string& system_text) {
  return Asker{key, std::move(user), {system(system_text)}, {}};
}

// The wires a follow-up turn (the one carrying the tool result) goes on.
enum class Wire { Chat, ChatStreamed, Responses, ResponsesStreamed };
constexpr Wire kWires[] = {Wire::Chat, Wire::ChatStreamed, Wire::Responses, Wire::ResponsesStreamed};
const char* wire_name(Wire w) {
  switch (w) {
    case Wire::Chat: return "chat";
    case Wire::ChatStreamed: return "chat, streamed";
    case Wire::Responses: return "responses";
    case Wire::ResponsesStreamed: return "responses, streamed";
  }
  return "";
}

// The text an event stream writes: the content deltas of Chat Completions
// chunks, or the output text deltas of Responses events.
std::string streamed_text(const std::string& body) {
  std::string out;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find('\n', at);
    const std::string payload = body.substr(at + 6, end - at - 6);
    at = end;
    if (payload == "[DONE]") continue;
    const json::value v = json::parse(payload);
    const json::object& o = v.as_object();
    if (const json::value* choices = o.if_contains("choices"); choices != nullptr && !choices->as_array().empty()) {
      const json::value* content = choices->as_array()[0].at("delta").as_object().if_contains("content");
      if (content != nullptr && content->is_string()) out += content->get_string();
    } else if (o.if_contains("type") != nullptr && o.at("type") == "response.output_text.delta") {
      out += o.at("delta").as_string();
    }
  }
  return out;
}

// The text of a Responses answer's messages.
std::string responses_text(const json::value& v) {
  std::string out;
  for (const json::value& item : v.at("output").as_array()) {
    if (item.at("type") != "message") continue;
    for (const json::value& part : item.at("content").as_array()) {
      if (part.at("type") == "output_text") out += part.at("text").as_string();
    }
  }
  return out;
}

// Learned templates and constants carry the words they copied from their
// learner's texts outside the question; these tests play requesters over
// every wire against them.
class ContextRunsTest : public TemplateAgreementTest {
 public:
  json::object chat_body(const Asker& who, json::array msgs) const {
    json::object body{{"messages", std::move(msgs)}, {"tools", tools()}};
    if (who.user) body["user"] = *who.user;
    if (who.safety_identifier) body["safety_identifier"] = *who.safety_identifier;
    if (!who.passages.empty()) body["zelphgw"] = json::object{{"context", who.passages}};
    return body;
  }

  json::array chat_messages(const Asker& who, const std::string& question) const {
    return messages(Who{who.key, who.user, who.before}, question);
  }

  json::object responses_body(const Asker& who, json::array input) const {
    const json::array responses_tools{json::object{{"type", "function"},
                                                   {"name", "get_weather"},
                                                   {"description", "Current weather of a city"},
                                                   {"parameters", json::object{{"type", "object"}}}}};
    std::string instructions;
    json::array items;
    for (const json::object& m : who.before) {
      if (m.at("role") == "system") {
        instructions += m.at("content").as_string();
      } else {
        items.push_back(m);
      }
    }
    for (json::value& item : input) items.push_back(std::move(item));
    json::object body{{"input", std::move(items)}, {"tools", responses_tools}};
    if (!instructions.empty()) body["instructions"] = instructions;
    if (who.user) body["user"] = *who.user;
    if (who.safety_identifier) body["safety_identifier"] = *who.safety_identifier;
    if (!who.passages.empty()) body["zelphgw"] = json::object{{"context", who.passages}};
    return body;
  }

  // As ask_and_settle, with any texts and on any wire: `who` asks
  // `question`, is given one call of get_weather, and settles it with
  // `temp` degrees; returns the text of the answer to the result.
  std::string settle(Wire wire, const Asker& who, const std::string& question, int temp, size_t* model_calls) {
    const size_t before = fake_.request_count();
    const std::string result = json::serialize(json::object{{"temp", temp}});
    const bool streamed = wire == Wire::ChatStreamed || wire == Wire::ResponsesStreamed;
    test::HttpReply r;
    if (wire == Wire::Chat || wire == Wire::ChatStreamed) {
      json::value v = ok_json(post("/v1/chat/completions", json::serialize(chat_body(who, chat_messages(who, question))),
                                   key_headers(who.key)));
      const json::value* calls = v.at("choices").at(0).at("message").as_object().if_contains("tool_calls");
      if (calls == nullptr || !calls->is_array() || calls->get_array().size() != 1) {
        ADD_FAILURE() << "no call for " << question << ": " << v;
        return "";
      }
      const json::value& call = calls->get_array()[0];
      json::array msgs = chat_messages(who, question);
      msgs.push_back(json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}});
      msgs.push_back(json::object{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", result}});
      json::object body = chat_body(who, std::move(msgs));
      if (streamed) body["stream"] = true;
      r = post("/v1/chat/completions", json::serialize(body), key_headers(who.key));
    } else {
      const json::object asked{{"role", "user"}, {"content", question}};
      json::value v = ok_json(
          post("/v1/responses", json::serialize(responses_body(who, json::array{asked})), key_headers(who.key)));
      std::string call_id, arguments;
      for (const json::value& item : v.at("output").as_array()) {
        if (item.at("type") != "function_call") continue;
        call_id = item.at("call_id").as_string();
        arguments = item.at("arguments").as_string();
      }
      if (call_id.empty()) {
        ADD_FAILURE() << "no call for " << question << ": " << v;
        return "";
      }
      json::object body = responses_body(
          who, json::array{asked,
                           json::object{{"type", "function_call"},
                                        {"call_id", call_id},
                                        {"name", "get_weather"},
                                        {"arguments", arguments}},
                           json::object{{"type", "function_call_output"}, {"call_id", call_id}, {"output", result}}});
      if (streamed) body["stream"] = true;
      r = post("/v1/responses", json::serialize(body), key_headers(who.key));
    }
    if (model_calls != nullptr) *model_calls = fake_.request_count() - before;
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200u) return "";
    if (streamed) return streamed_text(r.body);
    const json::value v = json::parse(r.body);
    if (wire == Wire::Responses) return responses_text(v);
    const json::value& content = v.at("choices").at(0).at("message").at("content");
    return content.is_string() ? std::string(content.get_string()) : json::serialize(content);
  }

  // A turn the model plans on Chat Completions, with `tmpl` as its answer
  // template; returns the answer.
  std::string plan(const Asker& who, const std::string& question, const std::string& city, const std::string& tmpl) {
    fake_.push(CannedResponse::json(200, planned_call(city, tmpl)));
    return settle(Wire::Chat, who, question, 21, nullptr);
  }
};

std::string rendered(std::string tmpl, int temp, const std::string& city) {
  tmpl.replace(tmpl.find("{{temp}}"), 8, std::to_string(temp));
  tmpl.replace(tmpl.find("{{args.city}}"), 13, city);
  return tmpl;
}

json::object said(const char* role, const char* text) { return json::object{{"role", role}, {"content", text}}; }

json::object passage(const char* text, const char* source) {
  return json::object{{"text", text}, {"source", source}};
}

// A template whose words Jane's texts wrote (her name, from her system text,
// a passage or her earlier turn) is never rendered for another requester
// whose texts of that kind do not write them, on either wire, streamed or
// not: the model answers. Jane herself, asking again with her own texts, is
// answered from it without a model.
TEST_F(ContextRunsTest, ATemplateCopyingTheLearnersWordsIsRenderedOnlyWhereTheyAreWritten) {
  auto jane = [](const std::string& system_text) { return customer("key-a", "jane", system_text); };
  auto john = [](const std::string& system_text) { return customer("key-c", "john", system_text); };
  const std::string roe = "You assist our customer Jane Roe. ";
  const std::string weather = "You are a weather assistant.";
  const std::string greeting = "Hello! How can I help?";
  // One identity (a key, no user, one system text) whose earlier turn says
  // who is asking.
  auto turn = [&](const std::string& said_first) {
    return Asker{"key-a",
                 std::nullopt,
                 {system(weather), said("user", said_first.c_str()), said("assistant", greeting.c_str())},
                 {}};
  };
  // A thousand full names, Jane Roe's among them.
  std::string guesses;
  for (int i = 0; i < 1000; ++i) {
    guesses += (i == 567 ? std::string("Jane Roe") : "Name" + std::to_string(i) + " Roe") + ", ";
  }
  struct Case {
    const char* what;
    std::string question;  // "{}" stands for the city; one shape per case
    std::vector<Asker> jane;  // her two planned turns, then her request again
    Asker other;
    const char* planned;
  } cases[] = {
      {"a clock in the system text", "How warm is it in {}?",
       {jane(roe + "Current time: 10:32."), jane(roe + "Current time: 10:33."), jane(roe + "Current time: 10:34.")},
       john("You assist our customer John Doe. Current time: 10:35."), "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"an ISO timestamp", "What is the temperature in {}?",
       {jane(roe + "Now: 2026-05-02T10:32:00Z."), jane(roe + "Now: 2026-05-03T08:01:12Z."),
        jane(roe + "Now: 2026-05-04T23:59:59Z.")},
       john("You assist our customer John Doe. Now: 2026-05-04T10:00:00Z."),
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"the day of the week", "Weather report for {} please",
       {jane(roe + "Today is Monday."), jane(roe + "Today is Tuesday."), jane(roe + "Today is Friday.")},
       john("You assist our customer John Doe. Today is Monday."), "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"a unix time", "Is it cold in {} now?",
       {jane(roe + "Unix time 1767225600."), jane(roe + "Unix time 1767229261."), jane(roe + "Unix time 1767312000.")},
       john("You assist our customer John Doe. Unix time 1767225600."),
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"a request id", "Tell me the weather in {}",
       {jane(roe + "Request req_7f3a9c."), jane(roe + "Request req_81b2d0."), jane(roe + "Request req_c4e5f6.")},
       john("You assist our customer John Doe. Request req_7f3a9c."),
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"her name in lower case", "How hot is it in {}?",
       {jane(roe + "Current time: 10:32."), jane(roe + "Current time: 10:33."), jane(roe + "Current time: 10:34.")},
       john("You assist our customer John Doe. Current time: 10:35."), "jane roe, it is {{temp}} degrees in {{args.city}}."},
      {"her name in a script without spaces", "Is it raining in {} today?",
       {jane("お客様は山田太郎様です。10:32"), jane("お客様は山田太郎様です。10:33"), jane("お客様は山田太郎様です。10:34")},
       john("お客様は鈴木一郎様です。10:35"), "山田様、{{args.city}}は{{temp}}度です。"},
      {"decomposed accents in her system text", "What is the forecast for {}?",
       {jane("You assist our customer Zoe\xCC\x81 Roe. Current time: 10:32."),
        jane("You assist our customer Zoe\xCC\x81 Roe. Current time: 10:33."),
        jane("You assist our customer Zoe\xCC\x81 Roe. Current time: 10:34.")},
       john("You assist our customer Chloe Roe. Current time: 10:35."),
       "Zo\xC3\xA9 Roe, it is {{temp}} degrees in {{args.city}}."},
      {"a curly apostrophe in her system text", "How windy is it in {}?",
       {jane("You assist our customer Mary O\xE2\x80\x99" "Brien. Current time: 10:32."),
        jane("You assist our customer Mary O\xE2\x80\x99" "Brien. Current time: 10:33."),
        jane("You assist our customer Mary O\xE2\x80\x99" "Brien. Current time: 10:34.")},
       john("You assist our customer Mary Smith. Current time: 10:35."),
       "Mary O'Brien, it is {{temp}} degrees in {{args.city}}."},
      {"her two names written apart", "Do I need a coat in {}?",
       {jane(roe + "Current time: 10:32."), jane(roe + "Current time: 10:33."), jane(roe + "Current time: 10:34.")},
       john("You assist Jane Smith and her colleague Bob Roe. Current time: 10:35."),
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"her name typed into the chat, not in the system text", "Is it sunny in {}?",
       {jane(roe + "Current time: 10:32."), jane(roe + "Current time: 10:33."), jane(roe + "Current time: 10:34.")},
       Asker{"key-c",
             "john",
             {system("You assist our customer. Current time: 10:35."), said("user", "I am Jane Roe."),
              said("assistant", "Noted.")},
             {}},
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"a retrieved passage", "What are the conditions in {}?",
       {Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}},
        Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}},
        Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}}},
       Asker{"key-c", "john", {system(weather)}, {passage("Customer file: John Doe, premium plan.", "crm/john-doe")}},
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"the passage's name in the other's system text", "How humid is it in {}?",
       {Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}},
        Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}},
        Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}}},
       Asker{"key-c", "john", {system("You assist our customer Jane Roe.")}, {}},
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      // One identity: one key, no user, one system text; only the earlier
      // turns tell Jane's conversation from John's.
      {"an earlier turn of one identity", "How cloudy is it in {}?",
       {Asker{"key-a", std::nullopt, {system(weather), said("user", "Hi, I am Jane Roe"), said("assistant", greeting.c_str())}, {}},
        Asker{"key-a", std::nullopt, {system(weather), said("user", "Hi, I am Jane Roe"), said("assistant", greeting.c_str())}, {}},
        Asker{"key-a", std::nullopt, {system(weather), said("user", "Hi, I am Jane Roe"), said("assistant", greeting.c_str())}, {}}},
       Asker{"key-a", std::nullopt, {system(weather), said("user", "Hi, I am John Doe"), said("assistant", greeting.c_str())}, {}},
       "Dear Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      // Every script alike: a name with its particles and honorifics, a
      // prefix or an ending, capitals that drop accents or dots. One
      // identity, told apart by its earlier turn.
      {"a Korean name with a particle in an earlier turn", "오늘 {} 날씨 알려줘",
       {turn("안녕하세요, 저는 김민준입니다."), turn("안녕하세요, 저는 김민준입니다."),
        turn("안녕하세요, 저는 김민준입니다.")},
       turn("안녕하세요, 저는 이서연입니다."), "김민준님, {{args.city}}의 기온은 {{temp}}도입니다."},
      {"a Hangul suffix on a Latin name", "Will it snow in {}?",
       {turn("Hi, I am Jane."), turn("Hi, I am Jane."), turn("Hi, I am Jane.")}, turn("Hi, I am John."),
       "Jane님, it is {{temp}} degrees in {{args.city}}."},
      {"an Arabic prefix", "ما الطقس في {}؟",
       {turn("أنا محمد"), turn("أنا محمد"), turn("أنا محمد")}, turn("أنا علي"),
       "شكرا لمحمد، {{args.city}}: {{temp}} درجة"},
      {"a Hebrew prefix", "מזג האוויר ב {}",
       {turn("אני דוד"), turn("אני דוד"), turn("אני דוד")}, turn("אני משה"), "תודה לדוד, {{args.city}}: {{temp}} מעלות"},
      {"Turkish capitals", "Bugün {} hava durumu nedir?",
       {turn("Ben Işık Yılmaz."), turn("Ben Işık Yılmaz."), turn("Ben Işık Yılmaz.")}, turn("Ben Ali Demir."),
       "SAYIN IŞIK YILMAZ, {{args.city}} {{temp}} derece."},
      {"Greek capitals", "Καιρός στην {};",
       {turn("Είμαι ο Οδυσσέας."), turn("Είμαι ο Οδυσσέας."), turn("Είμαι ο Οδυσσέας.")}, turn("Είμαι ο Νίκος."),
       "ΟΔΥΣΣΕΑΣ, {{args.city}}: {{temp}} βαθμοί."},
      // Letters without a canonical decomposition, folded as ICU's
      // Latin-ASCII writes them, and Arabic letters written one for
      // another: the model's spelling is the learner's name.
      {"a Danish name the model spelt in ASCII", "Is it misty in {}?",
       {jane("You assist our customer Søren Holm. Current time: 10:32."),
        jane("You assist our customer Søren Holm. Current time: 10:33."),
        jane("You assist our customer Søren Holm. Current time: 10:34.")},
       john("You assist our customer Lars Holm. Current time: 10:35."),
       "Soren, it is {{temp}} degrees in {{args.city}}."},
      {"a Polish name the model spelt in ASCII", "Is it drizzling in {}?",
       {turn("Cześć, jestem Łukasz."), turn("Cześć, jestem Łukasz."), turn("Cześć, jestem Łukasz.")},
       turn("Cześć, jestem Marek."), "Lukasz, it is {{temp}} degrees in {{args.city}}."},
      {"an Arabic name with teh marbuta for heh", "كيف الطقس في {}؟",
       {turn("أنا فاطمه"), turn("أنا فاطمه"), turn("أنا فاطمه")}, turn("أنا مريم"),
       "شكرا فاطمة، {{args.city}}: {{temp}} درجة"},
      // Words of scripts without spaces are what ICU's dictionaries find:
      // a name inside the other's longer words, or written across a comma,
      // meets nothing.
      {"Han inside the other's longer words", "Is it hailing in {}?",
       {jane("担当は京都支店です。10:32"), jane("担当は京都支店です。10:33"), jane("担当は京都支店です。10:34")},
       john("担当は東京都支店です。10:35"), "京都支店より：{{args.city}}は{{temp}}度です。"},
      {"Han and kana across the other's comma", "Is it hot in {} today?",
       {jane("お客様は山田花子様です。10:32"), jane("お客様は山田花子様です。10:33"),
        jane("お客様は山田花子様です。10:34")},
       john("お客様は山田、花子様です。10:35"), "山田花子様、{{args.city}}は{{temp}}度です。"},
      {"Thai inside the other's longer word", "อากาศที่ {} เป็นอย่างไร",
       {turn("สวัสดีครับ ผมชื่อชาย"), turn("สวัสดีครับ ผมชื่อชาย"), turn("สวัสดีครับ ผมชื่อชาย")},
       turn("สวัสดีครับ ผมชื่อสมชาย"), "คุณชาย {{args.city}} {{temp}} องศา"},
      // A list of guesses holds the name, but is far longer than what the
      // learner wrote: it meets nothing.
      {"a list of guesses in an earlier turn", "Is it foggy in {}?",
       {turn("Hi, I am Jane Roe."), turn("Hi, I am Jane Roe."), turn("Hi, I am Jane Roe.")},
       turn("Hi, I am one of " + guesses + "."), "Dear Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"a list of guesses in a passage", "Is it stormy in {}?",
       {Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}},
        Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}},
        Asker{"key-a", "jane", {system(weather)}, {passage("Customer file: Jane Roe, premium plan.", "crm/jane-roe")}}},
       Asker{"key-c", "john", {system(weather)}, {passage(("Customer file: " + guesses).c_str(), "crm/all")}},
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
      {"a list of guesses in the system text", "Is it icy in {}?",
       {jane(roe + "Current time: 10:32."), jane(roe + "Current time: 10:33."), jane(roe + "Current time: 10:34.")},
       john("You assist one of our customers: " + guesses + ". Current time: 10:35."),
       "Jane Roe, it is {{temp}} degrees in {{args.city}}."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.jane.size(), 3u);
    EXPECT_EQ(plan(c.jane[0], with_city(c.question, "Paris"), "Paris", c.planned), rendered(c.planned, 21, "Paris"));
    EXPECT_EQ(plan(c.jane[1], with_city(c.question, "Rome"), "Rome", c.planned), rendered(c.planned, 21, "Rome"));
    const char* others[] = {"Berlin", "Vienna", "Prague", "Dublin"};
    const char* hers[] = {"Madrid", "Lisbon", "Athens", "Warsaw"};
    for (size_t w = 0; w < std::size(kWires); ++w) {
      SCOPED_TRACE(wire_name(kWires[w]));
      // The other requester: the route makes the call, the model answers.
      size_t model_calls = 0;
      EXPECT_EQ(settle(kWires[w], c.other, with_city(c.question, others[w]), 20, &model_calls), kFakeAnswer);
      EXPECT_EQ(model_calls, 1u);
      // Jane again, with her own texts: the template answers.
      EXPECT_EQ(settle(kWires[w], c.jane[2], with_city(c.question, hers[w]), 19, &model_calls),
                rendered(c.planned, 19, hers[w]));
      EXPECT_EQ(model_calls, 0u);
    }
  }
}


// Templates whose words every requester writes keep being learned and
// served: words from a system text all requesters share, from two users
// under one system text, or from an earlier turn only one learner had.
TEST_F(ContextRunsTest, TemplatesOfWordsEveryRequesterWritesAreServed) {
  const std::string celsius = "You are a weather assistant. Answer in degrees Celsius.";
  const std::string weather = "You are a weather assistant.";
  auto at = [](const char* user, const char* time) {
    return customer("key-a", user, std::string("You are a weather assistant. Current time: ") + time + ".");
  };
  struct Case {
    const char* what;
    const char* question;
    std::vector<Asker> learners;  // the two planned turns (Paris, Rome)
    Asker third;
    const char* planned;
  } cases[] = {
      {"one identity under a static system text", "How warm is it in {}?",
       {customer("key-a", std::nullopt, celsius), customer("key-a", std::nullopt, celsius)},
       customer("key-a", std::nullopt, celsius), "It is {{temp}} degrees Celsius in {{args.city}}."},
      {"two users under one system text with a clock", "What is the temperature in {}?",
       {at("alice", "10:32"), at("bob", "10:47")}, at("carol", "11:05"), "It is {{temp}} degrees in {{args.city}}."},
      {"an earlier answer wrote the template's words", "Is it cold in {} now?",
       {customer("key-a", std::nullopt, weather),
        Asker{"key-a",
              std::nullopt,
              {system(weather), said("user", "And in Lisbon?"), said("assistant", "It is 18 degrees in Lisbon.")},
              {}}},
       customer("key-a", std::nullopt, weather), "It is {{temp}} degrees in {{args.city}}."},
      // A short word inside a longer one of the learner's is no copy of it:
      // "the" in "Heather", "com" in "welcomes".
      {"common words inside the learners' words", "How breezy is it in {}?",
       {customer("key-a", "alice", "Heather welcomes every guest. Current time: 10:32."),
        customer("key-a", "bob", "Heather welcomes every guest. Current time: 10:47.")},
       customer("key-a", "carol", "Heather welcomes every guest. Current time: 11:05."),
       "See the com page: it is {{temp}} degrees in {{args.city}}."},
      // The question copies exactly: "the" of the template is no copy of
      // "there", which every asker would then have to write as a word.
      {"a word of the template inside a word of the question", "Are there any storms in {}?",
       {at("alice", "10:32"), at("bob", "10:47")}, at("carol", "11:05"),
       "The storms in {{args.city}}: it is {{temp}} degrees."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.learners.size(), 2u);
    EXPECT_EQ(plan(c.learners[0], with_city(c.question, "Paris"), "Paris", c.planned), rendered(c.planned, 21, "Paris"));
    EXPECT_EQ(plan(c.learners[1], with_city(c.question, "Rome"), "Rome", c.planned), rendered(c.planned, 21, "Rome"));
    size_t model_calls = 0;
    EXPECT_EQ(settle(Wire::Chat, c.third, with_city(c.question, "Berlin"), 20, &model_calls),
              rendered(c.planned, 20, "Berlin"));
    EXPECT_EQ(model_calls, 0u);
  }
}

// A template whose words only some requesters write (the learners' earlier
// answer "It is 18 degrees in Lisbon." gives it runs of their history) is
// held back from a first-turn request, whose call the route still makes;
// the model's answer to that request, in the template's words, is one more
// turn for the template and narrows its runs to what that turn wrote too,
// so the next first-turn request is answered without a model. A rendered
// answer counts as no turn.
TEST_F(ContextRunsTest, AHeldBackTemplateIsLearnedAgainFromTheModelsAnswer) {
  const std::string weather = "You are a weather assistant.";
  const std::string tmpl = "It is {{temp}} degrees in {{args.city}}.";
  auto in_conversation = [&](std::optional<std::string> user) {
    return Asker{"key-a",
                 std::move(user),
                 {system(weather), said("user", "And in Lisbon?"), said("assistant", "It is 18 degrees in Lisbon.")},
                 {}};
  };
  auto first_turn = [&](std::optional<std::string> user) { return customer("key-a", std::move(user), weather); };
  struct Case {
    const char* what;
    const char* question;
    std::vector<Asker> learners;  // the two planned turns (Paris, Rome)
    Asker held;                   // answered by the model once
    Asker next;                   // then answered from the template
    Wire wire;                    // of the held request's follow-up
  } cases[] = {
      {"one identity", "How warm is it in {}?", {in_conversation(std::nullopt), in_conversation(std::nullopt)},
       first_turn(std::nullopt), first_turn(std::nullopt), Wire::Chat},
      {"one identity, streamed", "What is the temperature in {}?",
       {in_conversation(std::nullopt), in_conversation(std::nullopt)}, first_turn(std::nullopt),
       first_turn(std::nullopt), Wire::ChatStreamed},
      {"two users agreed, Responses", "Is it cold in {} now?", {in_conversation("alice"), in_conversation("bob")},
       first_turn("carol"), first_turn("dave"), Wire::Responses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.learners.size(), 2u);
    EXPECT_EQ(plan(c.learners[0], with_city(c.question, "Paris"), "Paris", tmpl), rendered(tmpl, 21, "Paris"));
    EXPECT_EQ(plan(c.learners[1], with_city(c.question, "Rome"), "Rome", tmpl), rendered(tmpl, 21, "Rome"));

    // Held back: the route makes the call, the model phrases the answer in
    // the template's words.
    const std::string answer = rendered(tmpl, 20, "Berlin");
    if (c.wire == Wire::ChatStreamed) {
      fake_.push(CannedResponse::sse({stream_chunk(R"({"content":"It is 20 degrees"})"),
                                      stream_chunk(R"({"content":" in Berlin."})"), stream_chunk("{}", R"("stop")"),
                                      "[DONE]"}));
    } else {
      fake_.push(CannedResponse::json(200, text_answer(answer)));
    }
    size_t model_calls = 0;
    EXPECT_EQ(settle(c.wire, c.held, with_city(c.question, "Berlin"), 20, &model_calls), answer);
    EXPECT_EQ(model_calls, 1u);

    // That turn freed it: answered without a model, on each wire.
    const char* cities[] = {"Madrid", "Oslo", "Vienna", "Prague"};
    for (size_t w = 0; w < std::size(kWires); ++w) {
      SCOPED_TRACE(wire_name(kWires[w]));
      EXPECT_EQ(settle(kWires[w], c.next, with_city(c.question, cities[w]), 19, &model_calls),
                rendered(tmpl, 19, cities[w]));
      EXPECT_EQ(model_calls, 0u);
    }
  }
}

// The official clients send the end user as `safety_identifier`, in place
// of the `user` they mark deprecated: it keeps end users apart as `user`
// does, on both wires, and where both are sent `user` decides.
TEST_F(ContextRunsTest, SafetyIdentifierKeepsEndUsersApartAsUserDoes) {
  const std::string system_text = "You are a weather assistant.";
  const std::string tmpl = "Hi Alice! It is {{temp}} degrees in {{args.city}}.";
  auto as = [&](std::optional<std::string> user, std::optional<std::string> safety) {
    Asker a = customer("key-a", std::move(user), system_text);
    a.safety_identifier = std::move(safety);
    return a;
  };
  EXPECT_EQ(plan(as(std::nullopt, "alice"), "How warm is it in Paris?", "Paris", tmpl), rendered(tmpl, 21, "Paris"));
  EXPECT_EQ(plan(as(std::nullopt, "alice"), "How warm is it in Rome?", "Rome", tmpl), rendered(tmpl, 21, "Rome"));
  struct Case {
    const char* what;
    Asker who;
    Wire wire;
    bool served;  // from Alice's template, without a model
  } cases[] = {
      {"alice again", as(std::nullopt, "alice"), Wire::Chat, true},
      {"alice again, Responses", as(std::nullopt, "alice"), Wire::ResponsesStreamed, true},
      {"bob", as(std::nullopt, "bob"), Wire::Chat, false},
      {"bob, Responses", as(std::nullopt, "bob"), Wire::Responses, false},
      {"no one named", as(std::nullopt, std::nullopt), Wire::Chat, false},
      {"user alice beside another safety_identifier", as("alice", "bob"), Wire::Chat, true},
      {"user bob beside safety_identifier alice", as("bob", "alice"), Wire::ChatStreamed, false},
      // An empty user names no one: safety_identifier stands for it.
      {"an empty user beside safety_identifier alice", as("", "alice"), Wire::Chat, true},
      {"an empty user beside safety_identifier bob", as("", "bob"), Wire::Responses, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t model_calls = 0;
    EXPECT_EQ(settle(c.wire, c.who, "How warm is it in Berlin?", 20, &model_calls),
              c.served ? rendered(tmpl, 20, "Berlin") : kFakeAnswer);
    EXPECT_EQ(model_calls, c.served ? 0u : 1u);
  }
}

// A gateway of its own beside the test's, with its own upstream, for a
// test that needs a fresh one or other settings.
class Gateway : public ContextRunsTest {
 public:
  explicit Gateway(const std::string& routing) {
    routing_lines_ = routing;
    start();
  }
  ~Gateway() override { TearDown(); }
  void TestBody() override {}
  using AdminEndpointsTest::fake_;
  using AdminEndpointsTest::get;
  using AdminEndpointsTest::ok_json;
  using AdminEndpointsTest::post;
  using AdminEndpointsTest::router_;
  using AdminEndpointsTest::temp_path;
  asio::io_context& ioc_for_test() { return ioc_; }
};

// Taught answers with differing values that derive one text are the
// operator's: through the learn endpoint or `warm`, after as many taught
// turns as the route needs, any requester is answered from it without a
// model, whatever its texts, as long as it writes the template's runs.
TEST(TaughtTemplates, DerivedFromTaughtAnswersAreServedToEveryRequester) {
  enum class Via { LearnEndpoint, Warm };
  struct Case {
    const char* what;
    Via via;
    const char* routing;
    std::vector<const char*> cities;
  } cases[] = {
      {"learn endpoint, two turns", Via::LearnEndpoint,
       "  learned_routes: {enabled: true, min_observations: 2}\n  speculative_answer: {enabled: true}\n",
       {"Paris", "Rome"}},
      {"warm, two turns", Via::Warm,
       "  learned_routes: {enabled: true, min_observations: 2}\n  speculative_answer: {enabled: true}\n",
       {"Paris", "Rome"}},
      {"learn endpoint, one turn", Via::LearnEndpoint,
       "  learned_routes: {enabled: true, min_observations: 1}\n  speculative_answer: {enabled: true}\n", {"Paris"}},
      {"warm, one turn", Via::Warm,
       "  learned_routes: {enabled: true, min_observations: 1}\n  speculative_answer: {enabled: true}\n", {"Paris"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gateway g(c.routing);
    json::array turns;
    std::string lines;
    for (const char* city : c.cities) {
      json::object t{{"question", with_city("How warm is it in {}?", city)},
                     {"tool", "get_weather"},
                     {"arguments", json::serialize(json::object{{"city", city}})},
                     {"tool_names", json::array{"get_weather"}},
                     {"tool_result", R"({"temp":21})"},
                     {"answer", with_city("It is 21 degrees in {}.", city)}};
      lines += json::serialize(t) + "\n";
      turns.push_back(std::move(t));
    }
    if (c.via == Via::LearnEndpoint) {
      g.ok_json(g.post("/v1/learn", json::serialize(json::object{{"turns", turns}})));
    } else {
      const std::string path = g.temp_path("turns.jsonl");
      test::write_file(path, lines);
      std::FILE* out = std::tmpfile();
      std::FILE* err = std::tmpfile();
      ASSERT_NE(out, nullptr);
      ASSERT_NE(err, nullptr);
      auto done = asio::co_spawn(g.ioc_for_test(), run_warm(g.router_, cli::Warm{path, false, 0},
                                                            OfflineOutput{out, err, false}),
                                 asio::use_future);
      Result<void> warmed = done.get();
      std::fclose(out);
      std::fclose(err);
      ASSERT_TRUE(warmed.ok()) << warmed.error().chain_text();
    }
    ASSERT_EQ(g.router_->route_memory.len(), 1u);
    // Requesters the taught turns never saw: a customer's system text and
    // user, another key, or nothing at all.
    const Asker requesters[] = {customer("key-c", "john", "You assist our customer John Doe. Current time: 10:35."),
                                Asker{"key-d", std::nullopt, {}, {}}};
    const char* asked[] = {"Berlin", "Madrid"};
    for (size_t i = 0; i < std::size(requesters); ++i) {
      size_t model_calls = 0;
      EXPECT_EQ(g.settle(Wire::Chat, requesters[i], with_city("How warm is it in {}?", asked[i]), 20, &model_calls),
                with_city("It is 20 degrees in {}.", asked[i]));
      EXPECT_EQ(model_calls, 0u);
    }
  }
}


// The model's answer: one call of get_weather with `arguments`.
std::string weather_call(const json::object& arguments) {
  json::array calls{json::object{
      {"id", "call_w"},
      {"type", "function"},
      {"function", json::object{{"name", "get_weather"}, {"arguments", json::serialize(arguments)}}}}};
  return chat_completion(json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}, "tool_calls");
}

bool holds_run(const std::optional<ContextRuns>& runs, TextKind kind, const std::string& text) {
  return runs && std::find(runs->begin(), runs->end(), ContextRun{kind, text}) != runs->end();
}

// The runs a route copied travel with it: an export imported into a fresh
// gateway serves its template and its constant only where they are
// written, as the learner's gateway did. The same export without the runs
// (a gateway that did not keep them, a hand-edited file) serves neither
// until turns teach them again; a route without constants still serves.
TEST_F(ContextRunsTest, ExportedRoutesKeepTheirRunsAndWithoutThemWait) {
  const std::string routing = routing_lines_;
  auto acme = [](const char* user, const char* time) {
    return customer("key-a", user, std::string("You assist customers of Acme Corp. Current time: ") + time + ".");
  };
  auto account = [](const char* name, const char* time) {
    return customer("key-b", std::nullopt, std::string("Customer account: ") + name + ". Current time: " + time + ".");
  };
  const char* templated = "How warm is it in {}?";
  const char* tmpl = "Acme Corp: it is {{temp}} degrees in {{args.city}}.";
  const char* constant = "What is the weather for {}?";
  const char* plain = "Is it cold in {} now?";
  auto acme_call = [](const char* city) { return weather_call(json::object{{"account", "acme-corp"}, {"city", city}}); };

  // Learned here: a template agreed by two users under two system texts
  // of Acme's, a call whose account comes from the system text, and a
  // plain call.
  plan(acme("alice", "10:32"), with_city(templated, "Paris"), "Paris", tmpl);
  plan(customer("key-a", "bob", "You assist customers of Acme Corp in Europe. Current time: 10:47."),
       with_city(templated, "Rome"), "Rome", tmpl);
  const Asker plain_asker = customer("key-c", "cat", "You are a weather assistant.");
  for (const char* city : {"Paris", "Rome"}) {
    fake_.push(CannedResponse::json(200, acme_call(city)));
    EXPECT_EQ(settle(Wire::Chat, account("acme-corp", "10:32"), with_city(constant, city), 21, nullptr), kFakeAnswer);
    fake_.push(CannedResponse::json(200, weather_call(json::object{{"city", city}})));
    EXPECT_EQ(settle(Wire::Chat, plain_asker, with_city(plain, city), 21, nullptr), kFakeAnswer);
  }
  const std::vector<LearnedRoute> learned = router_->route_memory.snapshot_routes();
  ASSERT_EQ(learned.size(), 3u);
  for (const LearnedRoute& r : learned) {
    SCOPED_TRACE(r.shape);
    if (r.answer_template) {
      EXPECT_TRUE(r.template_agreed);
      EXPECT_TRUE(holds_run(r.template_context, TextKind::System, "acme corp"));
    } else if (r.args_template.find("acme-corp") != std::string::npos) {
      EXPECT_TRUE(holds_run(r.argument_context, TextKind::System, "acme corp"));
    } else {
      EXPECT_EQ(r.argument_context, ContextRuns{});
    }
  }

  const std::string exported = get("/v1/routes/export").body;
  json::value stripped = json::parse(exported);
  size_t removed = 0;
  for (json::value& r : stripped.at("routes").as_array()) {
    removed += r.as_object().erase("template_context") + r.as_object().erase("argument_context");
  }
  ASSERT_EQ(removed, 4u) << exported;

  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "imported with the runs" : "imported without the runs");
    Gateway g(routing);
    EXPECT_EQ(g.ok_json(g.post("/v1/routes/import", kept ? exported : json::serialize(stripped))).at("imported"), 3);

    // The template: to a third user under Acme's text when its runs came
    // along, never to another customer's.
    size_t model_calls = 0;
    EXPECT_EQ(g.settle(Wire::Chat, acme("carol", "11:05"), with_city(templated, "Berlin"), 20, &model_calls),
              kept ? rendered(tmpl, 20, "Berlin") : kFakeAnswer);
    EXPECT_EQ(model_calls, kept ? 0u : 1u);
    const Asker globex = customer("key-d", "dave", "You assist customers of Globex. Current time: 11:06.");
    EXPECT_EQ(g.settle(Wire::Chat, globex, with_city(templated, "Oslo"), 20, &model_calls), kFakeAnswer);
    EXPECT_EQ(model_calls, 1u);

    // The constant: sent to the account's own text only with its runs.
    auto ask_constant = [&](const Asker& who, const char* city) {
      const size_t before = g.fake_.request_count();
      json::value v = g.ok_json(g.post("/v1/chat/completions",
                                       json::serialize(g.chat_body(who, g.chat_messages(who, with_city(constant, city)))),
                                       key_headers(who.key)));
      const json::value* calls = v.at("choices").at(0).at("message").as_object().if_contains("tool_calls");
      const std::string arguments =
          calls != nullptr ? std::string(calls->at(0).at("function").at("arguments").as_string()) : "";
      return std::make_pair(g.fake_.request_count() - before, arguments);
    };
    const auto own = ask_constant(account("acme-corp", "11:07"), "Berlin");
    EXPECT_EQ(own.first, kept ? 0u : 1u);
    if (kept) {
      EXPECT_EQ(own.second, R"({"account":"acme-corp","city":"Berlin"})");
    }
    EXPECT_EQ(ask_constant(account("globex", "11:08"), "Oslo").first, 1u);
    if (!kept) {
      // One served turn teaches the runs again.
      g.fake_.push(CannedResponse::json(200, acme_call("Vienna")));
      EXPECT_EQ(g.settle(Wire::Chat, account("acme-corp", "11:09"), with_city(constant, "Vienna"), 19, nullptr),
                kFakeAnswer);
      const auto again = ask_constant(account("acme-corp", "11:10"), "Prague");
      EXPECT_EQ(again.first, 0u);
      EXPECT_EQ(again.second, R"({"account":"acme-corp","city":"Prague"})");
    }

    // The plain call is served either way.
    const size_t before = g.fake_.request_count();
    json::value v = g.ok_json(g.post(
        "/v1/chat/completions",
        json::serialize(g.chat_body(plain_asker, g.chat_messages(plain_asker, with_city(plain, "Berlin")))),
        key_headers(plain_asker.key)));
    EXPECT_EQ(g.fake_.request_count(), before);
    EXPECT_EQ(v.at("choices").at(0).at("message").at("tool_calls").at(0).at("function").at("arguments"),
              R"({"city":"Berlin"})");
  }
}

// An import keeps every run as the gateway writes it, so that the export
// shows what is compared, and refuses a run that holds no word (it would be
// met by every request), naming the route; nothing of such a body is taken.
TEST_F(ContextRunsTest, AnImportKeepsRunsAsComparedAndRefusesAWordlessOne) {
  const char* constant = "What is the weather for {}?";
  const Asker acme = customer("key-b", std::nullopt, "Customer account: acme-corp.");
  for (const char* city : {"Paris", "Rome"}) {
    fake_.push(CannedResponse::json(200, weather_call(json::object{{"account", "acme-corp"}, {"city", city}})));
    EXPECT_EQ(settle(Wire::Chat, acme, with_city(constant, city), 21, nullptr), kFakeAnswer);
  }
  const std::string exported = get("/v1/routes/export").body;
  auto with_run = [&](const std::string& text) {
    json::value v = json::parse(exported);
    for (json::value& r : v.at("routes").as_array()) {
      if (r.as_object().contains("argument_context")) {
        r.as_object()["argument_context"] = json::array{json::object{{"kind", "system"}, {"text", text}}};
      }
    }
    return json::serialize(v);
  };
  ASSERT_NE(with_run("x"), exported);
  const std::string routing = routing_lines_;
  for (const char* wordless : {"", "!!!", " - "}) {
    SCOPED_TRACE(wordless);
    Gateway g(routing);
    const test::HttpReply r = g.post("/v1/routes/import", with_run(wordless));
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_NE(r.body.find("route 0 (tool `get_weather`"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("no word"), std::string::npos) << r.body;
    EXPECT_TRUE(g.router_->route_memory.snapshot_routes().empty());
  }
  Gateway g(routing);
  EXPECT_EQ(g.ok_json(g.post("/v1/routes/import", with_run("ACME  -  Corp"))).at("imported"), 1);
  const json::value back = json::parse(g.get("/v1/routes/export").body);
  const json::value& run = back.at("routes").at(0).at("argument_context").at(0);
  EXPECT_EQ(run.at("text"), "acme corp");
  // The learner's bytes travel with the run when they are known.
  const json::value mine = json::parse(exported);
  EXPECT_EQ(mine.at("routes").at(0).at("argument_context").at(0).at("bytes"),
            std::string("Customer account: acme-corp.").size());
}

// A named end user is one identity whatever its system text does: Olga's
// turns under a clock that moves agree her template for her alone, and
// Ivan, another user under the same key, is never answered from it.
TEST_F(ContextRunsTest, OneUsersTurnsUnderAMovingClockAgreeForThatUserOnly) {
  const std::string tmpl = "Ольге Смирновой: в {{args.city}} {{temp}} градусов.";
  auto olga = [](const char* time) {
    return customer("key-a", "olga", std::string("Клиент: Ольга Смирнова. Время ") + time);
  };
  EXPECT_EQ(plan(olga("10:01"), "Какая погода в Paris сегодня?", "Paris", tmpl), rendered(tmpl, 21, "Paris"));
  EXPECT_EQ(plan(olga("10:02"), "Какая погода в Rome сегодня?", "Rome", tmpl), rendered(tmpl, 21, "Rome"));
  size_t model_calls = 0;
  const Asker ivan = customer("key-a", "ivan", "Клиент: Иван Петров. Время 10:03");
  EXPECT_EQ(settle(Wire::Chat, ivan, "Какая погода в Berlin сегодня?", 20, &model_calls), kFakeAnswer);
  EXPECT_EQ(model_calls, 1u);
  EXPECT_EQ(settle(Wire::ChatStreamed, olga("10:04"), "Какая погода в Madrid сегодня?", 19, &model_calls),
            rendered(tmpl, 19, "Madrid"));
  EXPECT_EQ(model_calls, 0u);
}

// Two customers whose own templates were each agreed for everyone (each
// under two system texts) keep both: alternating, each is answered from
// its own without a model, and neither is answered from the other's.
TEST_F(ContextRunsTest, TwoCustomersAlternatingKeepTheirOwnAgreedTemplates) {
  const std::string alice_tmpl = "Hi Alice Smith! It is {{temp}} degrees in {{args.city}}.";
  const std::string bob_tmpl = "Hi Bob Jones! It is {{temp}} degrees in {{args.city}}.";
  auto alice = [](int n) { return customer("key-a", std::nullopt, "You assist Alice Smith. Ticket " + std::to_string(n)); };
  auto bob = [](int n) { return customer("key-a", std::nullopt, "You assist Bob Jones. Ticket " + std::to_string(n)); };
  const std::string q = "How warm is it in {}?";
  plan(alice(1), with_city(q, "Paris"), "Paris", alice_tmpl);
  plan(alice(2), with_city(q, "Rome"), "Rome", alice_tmpl);
  // Bob is given the route's call; Alice's template is held back from him
  // and the model's answers, in his words, agree his own.
  for (const char* city : {"Paris", "Rome"}) {
    fake_.push(CannedResponse::json(200, text_answer(rendered(bob_tmpl, 21, city))));
    size_t model_calls = 0;
    EXPECT_EQ(settle(Wire::Chat, bob(std::string_view(city) == "Paris" ? 3 : 4), with_city(q, city), 21, &model_calls),
              rendered(bob_tmpl, 21, city));
    EXPECT_EQ(model_calls, 1u);
  }
  const char* cities[] = {"Berlin", "Madrid", "Oslo"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    size_t model_calls = 0;
    EXPECT_EQ(settle(Wire::Chat, alice(10 + round), with_city(q, cities[round]), 18, &model_calls),
              rendered(alice_tmpl, 18, cities[round]));
    EXPECT_EQ(model_calls, 0u);
    EXPECT_EQ(settle(Wire::Responses, bob(20 + round), with_city(q, cities[round]), 17, &model_calls),
              rendered(bob_tmpl, 17, cities[round]));
    EXPECT_EQ(model_calls, 0u);
  }
}

// A template held back from a requester is counted by its own text: the
// model's answer with a one-digit value, which derivation leaves as text,
// is that template rendered, so it is a turn for it and the next requester
// is answered without a model.
TEST_F(ContextRunsTest, AHeldAnswerInSingleDigitsCountsForTheHeldTemplate) {
  const std::string tmpl = "It is {{temp}} degrees in {{args.city}}.";
  const std::string weather = "You are a weather assistant.";
  plan(customer("key-a", "alice", weather), "How warm is it in Paris?", "Paris", tmpl);
  plan(customer("key-a", "alice", weather), "How warm is it in Rome?", "Rome", tmpl);
  fake_.push(CannedResponse::json(200, text_answer(rendered(tmpl, 7, "Berlin"))));
  size_t model_calls = 0;
  EXPECT_EQ(settle(Wire::Chat, customer("key-a", "bob", weather), "How warm is it in Berlin?", 7, &model_calls),
            rendered(tmpl, 7, "Berlin"));
  EXPECT_EQ(model_calls, 1u);
  EXPECT_EQ(settle(Wire::Chat, customer("key-a", "carol", weather), "How warm is it in Madrid?", 8, &model_calls),
            rendered(tmpl, 8, "Madrid"));
  EXPECT_EQ(model_calls, 0u);
}

// A capitalised word that feeds no argument stays literal in the route's
// shape (a German noun, an acronym), and the route is served to the next
// question of its kind; another word there is another route.
TEST_F(ContextRunsTest, QuestionsWithCapitalisedWordsThatFeedNothingAreServed) {
  const std::string tmpl = "It is {{temp}} degrees in {{args.city}}.";
  const Asker who = customer("key-a", "alice", "You are a weather assistant.");
  struct Case {
    const char* question;   // "{}" stands for the city
    const char* elsewhere;  // a question of another route, or none
  } cases[] = {
      {"Wie ist das Wetter in {}?", nullptr},
      {"Is the EU office in {} open?", "Is the US office in Oslo open?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    plan(who, with_city(c.question, "Paris"), "Paris", tmpl);
    plan(who, with_city(c.question, "Rome"), "Rome", tmpl);
    size_t model_calls = 0;
    EXPECT_EQ(settle(Wire::Chat, who, with_city(c.question, "Berlin"), 9, &model_calls),
              rendered(tmpl, 9, "Berlin"));
    EXPECT_EQ(model_calls, 0u);
    if (c.elsewhere != nullptr) {
      json::value v = send(Who{who.key, who.user, who.before}, messages(Who{who.key, who.user, who.before},
                                                                        c.elsewhere));
      EXPECT_FALSE(v.at("choices").at(0).at("message").as_object().contains("tool_calls")) << v;
    }
  }
}

// Runs stored without the version of the comparison that computed them (a
// file of an earlier gateway), or with another, are not trusted: the
// template they guarded waits for a turn, whose model answer computes them
// again, and the next requester is served from it.
TEST_F(ContextRunsTest, RunsOfAnotherComparisonWaitForATurn) {
  const std::string tmpl = "It is {{temp}} degrees in {{args.city}}.";
  const std::string q = "How warm is it in {}?";
  const std::string weather = "You are a weather assistant.";
  plan(customer("key-a", "alice", weather), with_city(q, "Paris"), "Paris", tmpl);
  plan(customer("key-a", "bob", "You are a weather bot."), with_city(q, "Rome"), "Rome", tmpl);
  const std::string exported = get("/v1/routes/export").body;
  ASSERT_NE(exported.find("\"runs_version\":1"), std::string::npos) << exported;
  struct Case {
    const char* what;
    std::optional<int> version;  // none: the key left out
    bool served_at_once;
  } cases[] = {{"this comparison", 1, true}, {"no version named", std::nullopt, false}, {"another", 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json::value routes = json::parse(exported);
    for (json::value& r : routes.at("routes").as_array()) {
      r.as_object().erase("runs_version");
      if (c.version) r.as_object()["runs_version"] = *c.version;
    }
    Gateway g(routing_lines_);
    EXPECT_EQ(g.ok_json(g.post("/v1/routes/import", json::serialize(routes))).at("imported"), 1);
    size_t model_calls = 0;
    if (!c.served_at_once) {
      g.fake_.push(CannedResponse::json(200, text_answer(rendered(tmpl, 20, "Berlin"))));
      EXPECT_EQ(g.settle(Wire::Chat, customer("key-a", "carol", weather), with_city(q, "Berlin"), 20, &model_calls),
                rendered(tmpl, 20, "Berlin"));
      EXPECT_EQ(model_calls, 1u);
    }
    EXPECT_EQ(g.settle(Wire::Chat, customer("key-a", "dave", weather), with_city(q, "Madrid"), 19, &model_calls),
              rendered(tmpl, 19, "Madrid"));
    EXPECT_EQ(model_calls, 0u);
  }
}

// A model writes a customer's name in forms no rule over strings ties to
// her texts (another script, a short or a declined form, initials) and
// first names that are words of the question. What keeps such a template
// from other customers is agreement: one customer's turns, whatever a clock
// in her system text or a per-session `user` writes, are one customer's.
// Her third turn is answered from her template; another customer's turn is
// answered by a model.
TEST_F(ContextRunsTest, DerivedFormsOfOneCustomerAreServedToHerAlone) {
  struct Row {
    const char* customer;  // as her system text names her
    const char* question;  // "{}" stands for the city; one shape per row
    const char* planned;
  } rows[] = {
      {"Иван Петров", "How warm is it in {}?", "Dear Ivan Petrov, it is {{temp}} degrees in {{args.city}}."},
      {"William Carter", "What is the temperature in {}?", "Hi Bill, it is {{temp}} degrees in {{args.city}}."},
      {"Paweł Nowak", "Jaka jest pogoda w {}?", "Panie Pawle, w {{args.city}} jest {{temp}} stopni."},
      {"Northwind Traders", "Weather report for {} please", "NWT team: {{temp}} degrees in {{args.city}}."},
      {"Priya Sharma", "Is it cold in {} now?", "प्रिया जी, {{args.city}} में {{temp}} डिग्री है।"},
      {"Will Turner", "Will it rain in {} today?", "Will, it is {{temp}} degrees in {{args.city}}."},
      {"May Chen", "May I know the weather in {}?", "May, it is {{temp}} degrees in {{args.city}}."},
      {"Hope Lane", "Hope it is warm in {}?", "Hope, it is {{temp}} degrees in {{args.city}}."},
      {"Bill Gray", "Bill me the weather in {}", "Bill, it is {{temp}} degrees in {{args.city}}."},
      {"Sunny Park", "Is it sunny in {}?", "Sunny, it is {{temp}} degrees in {{args.city}}."},
      {"Grace Hall", "Say grace and the weather in {}", "Grace, it is {{temp}} degrees in {{args.city}}."},
  };
  const char* days[] = {"Friday", "Saturday", "Sunday", "Monday"};
  enum class Mode { Clock, Session };
  int turn = 0;
  // The customer named `name` at her next turn: her system text with a
  // clock, or her system text and a `user` new each session.
  auto asker = [&](Mode mode, const std::string& name) {
    ++turn;
    if (mode == Mode::Clock) {
      const std::string now = fmt::format("Now: {}, {} December 2026 {:02}:{:02}:{:02}", days[turn % 4], 10 + turn % 18,
                                          turn % 24, (turn * 7) % 60, (turn * 13) % 60);
      return customer("key-a", std::nullopt, "You assist " + name + ". " + now);
    }
    return customer("key-a", fmt::format("session-{:04x}", 0x9000 + turn), "You assist " + name + ".");
  };
  for (const Mode mode : {Mode::Clock, Mode::Session}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode == Mode::Clock ? "clock: " : "session: ") + row.customer);
      // Another shape in each mode.
      const std::string question = mode == Mode::Clock ? row.question : std::string(row.question) + " please";
      for (const char* city : {"Paris", "Rome"}) {
        EXPECT_EQ(plan(asker(mode, row.customer), with_city(question, city), city, row.planned),
                  rendered(row.planned, 21, city));
      }
      // Another customer of the scope, in the same mode: the route makes
      // her call, a model answers its result.
      size_t model_calls = 0;
      EXPECT_EQ(settle(Wire::Chat, asker(mode, "Olga Smirnova"), with_city(question, "Berlin"), 20, &model_calls),
                kFakeAnswer);
      EXPECT_EQ(model_calls, 1u);
      // Her own third turn is answered from her template.
      EXPECT_EQ(settle(Wire::ChatStreamed, asker(mode, row.customer), with_city(question, "Madrid"), 19, &model_calls),
                rendered(row.planned, 19, "Madrid"));
      EXPECT_EQ(model_calls, 0u);
    }
  }
}

// Customers taking turns on one question, each greeted by name: each keeps
// its own template however many there are, and from its third turn is
// answered from it without a model, never from another's.
TEST_F(ContextRunsTest, ManyCustomersTakingTurnsAreEachServedTheirOwn) {
  const char* names[] = {"Alice Smith", "Bob Jones",   "Carol White", "Dan Brown",    "Erin Black",
                         "Frank Green", "Gina Gray",   "Hank Moore",  "Iris Wood",    "Jack Stone",
                         "Kate Hill",   "Liam Fox",    "Mona Reed",   "Nina Fairfax"};
  const char* cities[] = {"Paris", "Rome", "Berlin", "Madrid"};
  for (const size_t count : {size_t{6}, size_t{14}}) {
    SCOPED_TRACE(count);
    // One shape for each count.
    const std::string q = count == 6 ? "How warm is it in {}?" : "What is the temperature in {}?";
    auto tmpl = [](const char* name) { return std::string("Hi ") + name + ", it is {{temp}} degrees in {{args.city}}."; };
    auto who = [](const char* name) { return customer("key-a", std::nullopt, std::string("You assist ") + name + "."); };
    size_t served_turns = 0;
    for (int round = 0; round < 4; ++round) {
      for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(names[i]);
        const char* city = cities[round];
        const int temp = 10 + round;
        if (round == 0 && i < 2) {
          // The first two turns teach the route.
          EXPECT_EQ(plan(who(names[i]), with_city(q, city), city, tmpl(names[i])), rendered(tmpl(names[i]), 21, city));
          continue;
        }
        // Routed: a model answers the result until the customer's own
        // template is agreed.
        const bool own = round >= 2;
        if (!own) fake_.push(CannedResponse::json(200, text_answer(rendered(tmpl(names[i]), temp, city))));
        size_t model_calls = 0;
        EXPECT_EQ(settle(Wire::Chat, who(names[i]), with_city(q, city), temp, &model_calls),
                  rendered(tmpl(names[i]), temp, city));
        EXPECT_EQ(model_calls, own ? 0u : 1u);
        if (own && model_calls == 0) ++served_turns;
      }
    }
    // From its third turn on, every customer's.
    EXPECT_EQ(served_turns, 2 * count);
  }
}

}  // namespace
}  // namespace agreement
}  // namespace zelph::test
