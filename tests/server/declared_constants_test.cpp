// Which constants a route learned from a served turn may keep: a value the
// offered tool's schema lists for its argument, whatever its spelling,
// lower-case names whose digits make no id, and names the request's texts
// write (replayed only where the requester's write them); never an id, or a
// name no text holds, which would be replayed to every asker.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "server/admin_fixture.hpp"
#include "util/log.hpp"

namespace zelph::test {
namespace {

class DeclaredConstantsTest : public AdminEndpointsTest {};

// The upstream's answer: one call of `tool` with `arguments`.
std::string one_call_answer(const std::string& tool, const std::string& arguments) {
  json::array calls{json::object{{"id", "call_const"},
                                 {"type", "function"},
                                 {"function", json::object{{"name", tool}, {"arguments", arguments}}}}};
  json::object message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
  json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}};
  return json::serialize(json::object{{"id", "chatcmpl-const"},
                                      {"object", "chat.completion"},
                                      {"model", "m1"},
                                      {"choices", json::array{choice}},
                                      {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
}

struct ConstantCase {
  const char* argument;
  const char* value;     // JSON
  const char* property;  // the schema of a property (JSON)
  const char* listed_as;  // the property the schema gives it under
  bool learned;
};

TEST_F(DeclaredConstantsTest, ATurnKeepsTheConstantsItsToolDeclaresAndNoOnesData) {
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  const ConstantCase cases[] = {
      {"units", R"("Celsius")", R"({"type":"string","enum":["Celsius","Fahrenheit"]})", "units", true},
      {"currency", R"("USD")", R"({"type":"string","enum":["USD","EUR"]})", "currency", true},
      {"sort", R"("ASC")", R"({"enum":["ASC","DESC"]})", "sort", true},
      {"format", R"("JSON")", R"({"const":"JSON"})", "format", true},
      {"encoding", R"("utf-8")", R"({"type":"string"})", "encoding", true},
      {"api_version", R"("v2")", R"({"type":"string"})", "api_version", true},
      {"model", R"("gpt-4o")", R"({"type":"string"})", "model", true},
      {"page_size", "20", R"({"type":"integer"})", "page_size", true},
      // The schema lists the value for another argument only.
      // Listed for another argument: the schema writes it, so it is learned,
      // replayed only where a schema writes it too.
      {"units", R"("Celsius")", R"({"type":"string","enum":["Celsius","Fahrenheit"]})", "scale", true},
      // A value the schema does not list; other ids and names.
      {"currency", R"("USD")", R"({"type":"string","enum":["EUR","GBP"]})", "currency", false},
      {"account_id", R"("ACC-998877")", R"({"type":"string"})", "account_id", false},
      {"account_id", R"("acc-998877")", R"({"type":"string"})", "account_id", false},
      {"account", "998877", R"({"type":"integer"})", "account", false},
      {"ticket", R"("x7k2p9")", R"({"type":"string"})", "ticket", false},
      {"contact", R"("Jane Roe")", R"({"type":"string"})", "contact", false},
      {"contact", R"("jane@example.com")", R"({"type":"string"})", "contact", false},
      {"since", R"("2026-05-02")", R"({"type":"string"})", "since", false},
  };
  size_t learned = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ConstantCase& c = cases[i];
    SCOPED_TRACE(std::string(c.argument) + "=" + c.value + " listed as " + c.listed_as);
    // A tool of its own per case: each route stands in its own scope.
    const std::string tool = "forecast_" + std::string(1, static_cast<char>('a' + i));
    const std::string arguments = std::string(R"({"city":"Paris",")") + c.argument + "\":" + c.value + "}";
    json::object properties{{"city", json::object{{"type", "string"}}}, {c.listed_as, json::parse(c.property)}};
    json::array tools{json::object{
        {"type", "function"},
        {"function", json::object{{"name", tool},
                                  {"parameters", json::object{{"type", "object"}, {"properties", properties}}}}}}};
    const json::object question{{"role", "user"}, {"content", "What is the weather in Paris?"}};

    fake_.push(test::CannedResponse::json(200, one_call_answer(tool, arguments)));
    json::value asked = ok_json(post("/v1/chat/completions",
                                     json::serialize(json::object{{"messages", json::array{question}}, {"tools", tools}})));
    const json::value& call = asked.at("choices").at(0).at("message").at("tool_calls").at(0);
    ASSERT_EQ(std::string(call.at("function").at("arguments").as_string()), arguments);

    log::ScopedCapture cap("info");
    json::object assistant{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}};
    json::object result{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", R"({"temp":20})"}};
    ok_json(post("/v1/chat/completions",
                 json::serialize(json::object{{"messages", json::array{question, assistant, result}}, {"tools", tools}})));

    if (c.learned) ++learned;
    EXPECT_EQ(router_->route_memory.len(), learned);
    auto refused = cap.sink().find("not learnable");
    if (c.learned) {
      EXPECT_TRUE(refused.empty());
      continue;
    }
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_EQ(refused[0].fields.size(), 2u);
    EXPECT_EQ(refused[0].fields[1].value_text(),
              "\"argument '" + std::string(c.argument) + "' holds data that the question does not\"");
  }
  // The constants are kept as they were written; the city is the slot.
  for (const LearnedRoute& route : router_->route_memory.snapshot_routes()) {
    EXPECT_EQ(route.args_template.rfind(R"({"city":"{{s0}}",)", 0), 0u) << route.args_template;
  }
}

struct AroundCase {
  const char* system;       // the system message, or null
  const char* user;         // the request's user, or null
  const char* description;  // the tool's description
  const char* argument;     // the argument beside the question's date (JSON member)
  const char* runs;         // the learned runs, as "kind:text" joined by ", "
  const char* other_system;  // another requester's texts, which do not write them
  const char* other_user;
};

std::string runs_text(const std::optional<ContextRuns>& runs) {
  if (!runs) return "(none)";
  std::string out;
  for (const ContextRun& r : *runs) {
    if (!out.empty()) out += ", ";
    out += std::string(text_kind_name(r.kind)) + ":" + r.text;
  }
  return out;
}

// What a call copies from the request's texts around its question (a
// customer in the system message, the user, the tool's description) is
// learned with the runs it copied, in whatever case the call writes it, and
// replayed only to a requester whose texts of the same kind write them: the
// learner's own texts are served, another requester's go to the model.
TEST_F(DeclaredConstantsTest, ACallCarryingDataAroundTheQuestionIsReplayedOnlyWhereItIsWritten) {
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  const AroundCase cases[] = {
      {"You serve the account of Jane Roe.", nullptr, "Lists orders.", R"("customer":"jane roe")",
       "system:jane roe", "You serve the account of John Doe.", nullptr},
      {"Current customer: Jane. Be brief.", nullptr, "Lists orders.", R"("customer":"Jane")", "system:jane",
       "Current customer: John. Be brief.", nullptr},
      {nullptr, "jdoe", "Lists orders.", R"("login":"jdoe")", "user:jdoe", nullptr, "asmith"},
      // A name typed into the chat does not stand in for the system text.
      {"You serve the account of Acme Corp.", nullptr, "Lists orders.", R"("customer":"acme")", "system:acme",
       nullptr, nullptr},
      {"Use metric units. Be brief.", "jdoe", "Lists orders.", R"("units":"metric")", "system:metric",
       "Use imperial units. Be brief.", "jdoe"},
      {nullptr, nullptr, "Lists orders in Celsius or Fahrenheit.", R"("units":"celsius")", "tools:celsius",
       nullptr, nullptr},
      {nullptr, nullptr, "Lists orders.", R"("status":"open")", "", nullptr, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const AroundCase& c = cases[i];
    SCOPED_TRACE(c.argument);
    const std::string tool = "orders_" + std::string(1, static_cast<char>('a' + i));
    const std::string arguments = std::string(R"({"since":"2026-05-02",)") + c.argument + "}";
    auto tools_with = [&](const char* description) {
      return json::array{json::object{
          {"type", "function"},
          {"function", json::object{{"name", tool},
                                    {"description", description},
                                    {"parameters", json::object{{"type", "object"}}}}}}};
    };
    auto body = [&](const char* system, const char* user, const char* description, const char* date,
                    const json::array& more) {
      json::array msgs;
      if (system != nullptr) msgs.push_back(json::object{{"role", "system"}, {"content", system}});
      msgs.push_back(json::object{{"role", "user"}, {"content", std::string("Which orders came since ") + date + "?"}});
      for (const json::value& m : more) msgs.push_back(m);
      json::object b{{"messages", msgs}, {"tools", tools_with(description)}};
      if (user != nullptr) b["user"] = user;
      return json::serialize(b);
    };

    log::ScopedCapture cap("info");
    fake_.push(test::CannedResponse::json(200, one_call_answer(tool, arguments)));
    json::value asked = ok_json(post("/v1/chat/completions", body(c.system, c.user, c.description, "2026-05-02", {})));
    const json::value& call = asked.at("choices").at(0).at("message").at("tool_calls").at(0);
    ASSERT_EQ(std::string(call.at("function").at("arguments").as_string()), arguments);
    json::array follow_up{json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}},
                          json::object{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", "[]"}}};
    ok_json(post("/v1/chat/completions", body(c.system, c.user, c.description, "2026-05-02", follow_up)));
    EXPECT_TRUE(cap.sink().find("not learnable").empty());

    std::optional<ContextRuns> learned;
    for (const LearnedRoute& r : router_->route_memory.snapshot_routes()) {
      if (r.tool == tool) learned = r.argument_context;
    }
    EXPECT_EQ(runs_text(learned), c.runs);

    // The learner's own texts: served by the route, no upstream call.
    const size_t upstream = fake_.request_count();
    ok_json(post("/v1/chat/completions", body(c.system, c.user, c.description, "2026-06-01", {})));
    EXPECT_EQ(fake_.request_count(), upstream);

    // Another requester's texts, or the name typed into the chat instead.
    const bool restricted = std::string_view(c.runs).size() > 0;
    json::array typed;
    const char* other_system = c.other_system;
    if (restricted && c.other_system == nullptr && c.other_user == nullptr && c.system != nullptr) {
      typed.push_back(json::object{{"role", "user"}, {"content", c.system}});
      typed.push_back(json::object{{"role", "assistant"}, {"content", "Noted."}});
      other_system = nullptr;
    }
    const char* other_description =
        restricted && c.system == nullptr && c.user == nullptr ? "Lists orders." : c.description;
    fake_.push(test::CannedResponse::json(200, one_call_answer(tool, arguments)));
    json::array other_messages;
    if (other_system != nullptr) other_messages.push_back(json::object{{"role", "system"}, {"content", other_system}});
    for (const json::value& m : typed) other_messages.push_back(m);
    other_messages.push_back(json::object{{"role", "user"}, {"content", "Which orders came since 2026-06-02?"}});
    json::object other_body{{"messages", other_messages}, {"tools", tools_with(other_description)}};
    if (c.other_user != nullptr) other_body["user"] = c.other_user;
    const std::string other_text = json::serialize(other_body);
    ok_json(post("/v1/chat/completions", other_text));
    EXPECT_EQ(fake_.request_count(), upstream + (restricted ? 1 : 0));
  }
}

struct AskedWordCase {
  const char* system;     // the system message, or null
  const char* user;       // the request's user, or null
  const char* question;
  const char* arguments;  // the call's arguments (JSON)
  bool learned;
};

// Every asker of a shape writes its words, so an argument equal to one is a
// constant, whatever the system message or the user call by that name; a
// name of the request the question does not write stays its data.
TEST_F(DeclaredConstantsTest, AWordTheQuestionWritesIsAConstantWhateverTheRequestCallsByIt) {
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  const AskedWordCase cases[] = {
      {"You work for the Orders App.", nullptr, "Show orders from 2024-05-01",
       R"({"since":"2024-05-01","view":"orders"})", true},
      {"You are Weather Bot.", nullptr, "Weather report for Oslo", R"({"city":"Oslo","kind":"weather"})", true},
      {nullptr, "support-team", "Open support tickets since 2024-05-01",
       R"({"since":"2024-05-01","category":"support"})", true},
      // Names the question does not write, learned with the runs of the text
      // that wrote them (replayed only where it is written).
      {"You work for the Orders App.", nullptr, "Show orders from 2024-05-01",
       R"({"since":"2024-05-01","view":"app"})", true},
      {nullptr, "jane", "Show my tickets since 2024-05-01", R"({"since":"2024-05-01","owner":"jane"})", true},
      {"You serve the account of Acme Corp.", nullptr, "Show orders from 2024-05-01",
       R"({"since":"2024-05-01","customer":"acme"})", true},
      // A name no text writes stays data.
      {"You work for the Orders App.", nullptr, "Show orders from 2024-05-01",
       R"({"since":"2024-05-01","view":"Globex"})", false},
  };
  size_t learned = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const AskedWordCase& c = cases[i];
    SCOPED_TRACE(std::string(c.question) + " " + c.arguments);
    const std::string tool = "lookup_" + std::string(1, static_cast<char>('a' + i));
    json::array tools{json::object{
        {"type", "function"},
        {"function", json::object{{"name", tool}, {"parameters", json::object{{"type", "object"}}}}}}};
    json::array messages;
    if (c.system != nullptr) messages.push_back(json::object{{"role", "system"}, {"content", c.system}});
    messages.push_back(json::object{{"role", "user"}, {"content", c.question}});
    auto body = [&](const json::array& msgs) {
      json::object b{{"messages", msgs}, {"tools", tools}};
      if (c.user != nullptr) b["user"] = c.user;
      return json::serialize(b);
    };

    log::ScopedCapture cap("info");
    fake_.push(test::CannedResponse::json(200, one_call_answer(tool, c.arguments)));
    json::value asked = ok_json(post("/v1/chat/completions", body(messages)));
    const json::value& call = asked.at("choices").at(0).at("message").at("tool_calls").at(0);
    json::array follow_up = messages;
    follow_up.push_back(json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}});
    follow_up.push_back(json::object{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", "[]"}});
    ok_json(post("/v1/chat/completions", body(follow_up)));

    if (c.learned) ++learned;
    EXPECT_EQ(router_->route_memory.len(), learned);
    auto refused = cap.sink().find("not learnable");
    if (c.learned) {
      EXPECT_TRUE(refused.empty());
      continue;
    }
    ASSERT_EQ(refused.size(), 1u);
    const json::value parsed = json::parse(c.arguments);
    const std::string argument((parsed.as_object().begin() + 1)->key());
    EXPECT_EQ(refused[0].fields[1].value_text(), "\"argument '" + argument + "' holds data that the question does not\"");
  }
  // The word stays as the call wrote it; the question's value is the slot.
  for (const LearnedRoute& route : router_->route_memory.snapshot_routes()) {
    EXPECT_NE(route.args_template.find("{{s0}}"), std::string::npos) << route.args_template;
    const bool asked_word = route.args_template.find(R"("orders")") != std::string::npos ||
                            route.args_template.find(R"("weather")") != std::string::npos ||
                            route.args_template.find(R"("support")") != std::string::npos;
    // A word the question writes is the question's run; another text's is
    // that text's.
    ASSERT_TRUE(route.argument_context);
    ASSERT_EQ(route.argument_context->size(), 1u) << route.args_template;
    EXPECT_EQ((*route.argument_context)[0].kind == TextKind::Question, asked_word) << route.args_template;
  }
}

// A call of constants only teaches no route, and the served turn says why
// once at the default level.
TEST_F(DeclaredConstantsTest, ACallOfConstantsOnlySaysWhyItTeachesNoRoute) {
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  const std::string arguments = R"({"status":"open","limit":10})";
  json::array tools{json::object{
      {"type", "function"},
      {"function", json::object{{"name", "list_tickets"}, {"parameters", json::object{{"type", "object"}}}}}}};
  json::array messages{json::object{{"role", "user"}, {"content", "List my open tickets"}}};

  log::ScopedCapture cap("info");
  fake_.push(test::CannedResponse::json(200, one_call_answer("list_tickets", arguments)));
  json::value asked =
      ok_json(post("/v1/chat/completions", json::serialize(json::object{{"messages", messages}, {"tools", tools}})));
  const json::value& call = asked.at("choices").at(0).at("message").at("tool_calls").at(0);
  ASSERT_EQ(std::string(call.at("function").at("arguments").as_string()), arguments);
  messages.push_back(json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}});
  messages.push_back(json::object{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", "[]"}});
  ok_json(post("/v1/chat/completions", json::serialize(json::object{{"messages", messages}, {"tools", tools}})));

  EXPECT_EQ(router_->route_memory.len(), 0u);
  auto lines = cap.sink().find("not learnable");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(lines[0].fields[0].value_text(), R"("list_tickets")");
  EXPECT_EQ(lines[0].fields[1].value_text(),
            R"("no slot of the question (date, code, number, quoted text, capitalised name, vocab entry) fills an )"
            R"(argument")");
}

// A constant one client's schema declares is replayed only to a client whose
// schema declares it too: the same tool names with another account listed
// go to the model.
TEST_F(DeclaredConstantsTest, ADeclaredConstantIsReplayedOnlyWhereTheSchemaDeclaresIt) {
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  auto tools_listing = [](const char* account) {
    json::object properties{{"city", json::object{{"type", "string"}}},
                            {"account", json::object{{"type", "string"}, {"enum", json::array{account}}}}};
    return json::array{json::object{
        {"type", "function"},
        {"function", json::object{{"name", "forecast"},
                                  {"parameters", json::object{{"type", "object"}, {"properties", properties}}}}}}};
  };
  auto ask = [&](const char* city, const json::array& tools) {
    const json::object question{{"role", "user"}, {"content", std::string("What is the weather in ") + city + "?"}};
    return ok_json(post("/v1/chat/completions",
                        json::serialize(json::object{{"messages", json::array{question}}, {"tools", tools}})));
  };
  auto arguments_of = [](const json::value& answer) {
    return std::string(
        answer.at("choices").at(0).at("message").at("tool_calls").at(0).at("function").at("arguments").as_string());
  };

  // Taught by a client whose only account is ACC-998877.
  const json::array own = tools_listing("ACC-998877");
  const std::string taught = R"({"city":"Paris","account":"ACC-998877"})";
  fake_.push(test::CannedResponse::json(200, one_call_answer("forecast", taught)));
  json::value asked = ask("Paris", own);
  const json::value call = asked.at("choices").at(0).at("message").at("tool_calls").at(0);
  const json::object question{{"role", "user"}, {"content", "What is the weather in Paris?"}};
  json::object assistant{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}};
  json::object result{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", R"({"temp":20})"}};
  ok_json(post("/v1/chat/completions",
               json::serialize(json::object{{"messages", json::array{question, assistant, result}}, {"tools", own}})));
  ASSERT_EQ(router_->route_memory.len(), 1u);
  const size_t upstream_calls = fake_.request_count();

  // The same schema: served by the route, no upstream call.
  EXPECT_EQ(arguments_of(ask("Rome", own)), R"({"city":"Rome","account":"ACC-998877"})");
  EXPECT_EQ(fake_.request_count(), upstream_calls);

  // Another client's schema lists another account, or none: the model answers.
  const std::string other = R"({"city":"Rome","account":"ACC-112233"})";
  fake_.push(test::CannedResponse::json(200, one_call_answer("forecast", other)));
  EXPECT_EQ(arguments_of(ask("Rome", tools_listing("ACC-112233"))), other);
  EXPECT_EQ(fake_.request_count(), upstream_calls + 1);
  json::object plain{{"city", json::object{{"type", "string"}}}, {"account", json::object{{"type", "string"}}}};
  const json::array unlisted{json::object{
      {"type", "function"},
      {"function",
       json::object{{"name", "forecast"}, {"parameters", json::object{{"type", "object"}, {"properties", plain}}}}}}};
  fake_.push(test::CannedResponse::json(200, one_call_answer("forecast", other)));
  EXPECT_EQ(arguments_of(ask("Rome", unlisted)), other);
  EXPECT_EQ(fake_.request_count(), upstream_calls + 2);
}


// The texts a requester sends around its question.
struct Around {
  const char* system;  // or null
  const char* user;    // or null
};

struct CopiedConstantCase {
  const char* what;
  Around learner;
  const char* arguments;  // the learner's call; "{}" stands for the city
  const char* runs;       // the learned runs, as "kind:text" joined by ", "
  Around again;           // the learner's texts on a later turn
  Around other;           // another requester
  bool other_served;      // whether its texts write the runs
};

// A constant the learner's system text or user wrote is sent by the route
// only to a requester whose text of the same kind writes it: the learner on
// a later turn (its clock moved on) is served, another customer goes to the
// model; a constant every requester's system text writes is served to a
// new user.
TEST_F(DeclaredConstantsTest, AConstantCopiedFromTheLearnersTextsIsSentOnlyWhereItIsWritten) {
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  const CopiedConstantCase cases[] = {
      {"an account in the system text", {"Customer account: acme-corp. Current time: 10:32.", nullptr},
       R"({"account":"acme-corp","city":"{}"})", "system:acme corp",
       {"Customer account: acme-corp. Current time: 10:40.", nullptr},
       {"Customer account: globex. Current time: 10:41.", nullptr}, false},
      {"an owner from the user", {nullptr, "jane"}, R"({"owner":"jane","city":"{}"})", "user:jane", {nullptr, "jane"},
       {nullptr, "john"}, false},
      // Identifiers are compared whole: a user inside a longer one meets
      // nothing; a name inside the learner's identifier is held by the
      // whole of it.
      {"an owner from the user, asked by a longer user", {nullptr, "jane"}, R"({"owner":"jane","city":"{}"})",
       "user:jane", {nullptr, "jane"}, {nullptr, "jane.doe"}, false},
      {"an owner inside the learner's user", {nullptr, "jane.doe"}, R"({"owner":"jane","city":"{}"})",
       "user:jane doe", {nullptr, "jane.doe"}, {nullptr, "jane"}, false},
      // Letters folded as ICU's Latin-ASCII writes them, on both sides.
      {"a name the model spelt in ASCII", {"Kunde: Søren Holm. Tid: 10:32.", nullptr},
       R"({"customer":"Soren","city":"{}"})", "system:soren", {"Kunde: Søren Holm. Tid: 10:40.", nullptr},
       {"Kunde: Lars Holm. Tid: 10:41.", nullptr}, false},
      {"a unit every requester's system text writes", {"Use celsius.", "alice"}, R"({"unit":"celsius","city":"{}"})",
       "system:celsius", {"Use celsius.", "alice"}, {"Use celsius.", "dave"}, true},
      // Every script alike: a Korean name written with its honorific and
      // particle, a Turkish name under full case folding.
      {"a Korean customer in the system text", {"고객 김민준님의 주문을 도와주세요.", "u-1001"},
       R"({"customer":"김민준","city":"{}"})", "system:김민준", {"고객 김민준님의 주문을 도와주세요.", "u-1001"},
       {"고객 이서연님의 주문을 도와주세요.", "u-2002"}, false},
      {"a Turkish name in the system text", {"Müşteri Işık Yılmaz.", nullptr}, R"({"customer":"işik","city":"{}"})",
       "system:isik", {"Müşteri Işık Yılmaz.", nullptr}, {"Müşteri Ali Demir.", nullptr}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const CopiedConstantCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string tool = "weather_" + std::string(1, static_cast<char>('a' + i));
    const json::array tools{json::object{
        {"type", "function"},
        {"function", json::object{{"name", tool}, {"parameters", json::object{{"type", "object"}}}}}}};
    auto arguments = [&](const char* city) {
      std::string a = c.arguments;
      return a.replace(a.find("{}"), 2, city);
    };
    auto body = [&](const Around& who, const char* city, const json::array& more) {
      json::array msgs;
      if (who.system != nullptr) msgs.push_back(json::object{{"role", "system"}, {"content", who.system}});
      msgs.push_back(json::object{{"role", "user"}, {"content", std::string("What is the weather in ") + city + "?"}});
      for (const json::value& m : more) msgs.push_back(m);
      json::object b{{"messages", msgs}, {"tools", tools}};
      if (who.user != nullptr) b["user"] = who.user;
      return json::serialize(b);
    };
    auto call_of = [](const json::value& v) {
      const json::value* calls = v.at("choices").at(0).at("message").as_object().if_contains("tool_calls");
      return calls != nullptr ? std::string(calls->at(0).at("function").at("arguments").as_string()) : "";
    };

    // The learner's turn: the model's call, settled.
    fake_.push(test::CannedResponse::json(200, one_call_answer(tool, arguments("Paris"))));
    json::value asked = ok_json(post("/v1/chat/completions", body(c.learner, "Paris", {})));
    const json::value call = asked.at("choices").at(0).at("message").at("tool_calls").at(0);
    json::array follow_up{json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}},
                          json::object{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", R"({"temp":20})"}}};
    ok_json(post("/v1/chat/completions", body(c.learner, "Paris", follow_up)));
    std::optional<ContextRuns> learned;
    for (const LearnedRoute& r : router_->route_memory.snapshot_routes()) {
      if (r.tool == tool) learned = r.argument_context;
    }
    EXPECT_EQ(runs_text(learned), c.runs);

    // The learner again: the route sends its constant, no model.
    size_t upstream = fake_.request_count();
    EXPECT_EQ(call_of(ok_json(post("/v1/chat/completions", body(c.again, "Rome", {})))), arguments("Rome"));
    EXPECT_EQ(fake_.request_count(), upstream);

    // Another requester: served only when its texts write the constant;
    // else the model's call is what it gets.
    upstream = fake_.request_count();
    const std::string models_call = c.other_served ? arguments("Berlin") : R"({"city":"Berlin"})";
    if (!c.other_served) fake_.push(test::CannedResponse::json(200, one_call_answer(tool, models_call)));
    EXPECT_EQ(call_of(ok_json(post("/v1/chat/completions", body(c.other, "Berlin", {})))), models_call);
    EXPECT_EQ(fake_.request_count(), upstream + (c.other_served ? 0 : 1));

    // The same on a stream and on the Responses wire: the learner's texts
    // are sent the constant without a model, the other's only as above.
    const json::array flat_tools{
        json::object{{"type", "function"}, {"name", tool}, {"parameters", json::object{{"type", "object"}}}}};
    auto responses_body = [&](const Around& who, const char* city) {
      json::object b{{"input", std::string("What is the weather in ") + city + "?"}, {"tools", flat_tools}};
      if (who.system != nullptr) b["instructions"] = who.system;
      if (who.user != nullptr) b["user"] = who.user;
      return b;
    };
    struct Wire {
      const char* what;
      const char* path;
      bool responses;
      bool stream;
    } wires[] = {{"chat, streamed", "/v1/chat/completions", false, true},
                 {"responses", "/v1/responses", true, false},
                 {"responses, streamed", "/v1/responses", true, true}};
    const char* cities[] = {"Oslo", "Vienna", "Prague"};
    for (size_t w = 0; w < std::size(wires); ++w) {
      SCOPED_TRACE(wires[w].what);
      for (const bool own : {true, false}) {
        const Around& who = own ? c.again : c.other;
        json::object b = wires[w].responses ? responses_body(who, cities[w]) : json::parse(body(who, cities[w], {})).as_object();
        if (wires[w].stream) b["stream"] = true;
        upstream = fake_.request_count();
        const test::HttpReply r = post(wires[w].path, json::serialize(b));
        EXPECT_EQ(r.status, 200u) << r.body;
        const bool served = own || c.other_served;
        EXPECT_EQ(fake_.request_count(), upstream + (served ? 0 : 1)) << r.body;
        if (served) {
          // The arguments are a JSON text within the answer's JSON.
          std::string want = json::serialize(json::value(arguments(cities[w])));
          want = want.substr(1, want.size() - 2);
          EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelph::test
