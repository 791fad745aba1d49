// What one client may receive of another's through the whole gateway: an
// answer template parked for one client's tool call, a taught template that
// names the person whose question taught it, an answer kept for a user that
// a long user name would share, and a provider key that an upstream quotes
// back in its refusal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
  taught["answer_template"] = "The balance of {{args.account}} is {{balance}} euros.";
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

  EXPECT_EQ(settle(question, call, R"({"balance":250})", "key-a"), "The balance of ACC-5678 is 250 euros.");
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
  taught["answer_template"] = "Dear Jane Victim of ELM STREET, your balance is {{balance}} euros.";
  learn(taught);
  routes = router_->route_memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 2u);
  const LearnedRoute& named = routes[0].answer_template ? routes[0] : routes[1];
  EXPECT_EQ(named.answer_template, "Dear {{args.name}} of {{args.street}}, your balance is {{balance}} euros.");
  const json::object call = ask(john_again, "key-john");
  EXPECT_EQ(settle(john_again, call, R"({"balance":17})", "key-john"),
            "Dear John Doe of Oak Road, your balance is 17 euros.");
}

// Answers and budgets are kept per user, so a user past the bound is refused
// rather than read as no user, which every such user would then share: two
// different users of 257 bytes each are refused on both roads, named by the
// body, the header or the extension (or as the body's safety_identifier,
// which stands for an absent user), and the model is never called. A long
// value that loses to a short one is not judged.
TEST_F(ClientIsolationTest, AUserPastTheBoundIsRefusedOnlyWhereItWins) {
  start("cache: {enabled: true}\n");
  const std::string jane(257, 'j');
  const std::string john = std::string(256, 'j') + "n";
  const std::string question = R"("What is the capital of Peru?")";
  struct Road {
    const char* target;
    std::string body;  // the question, then the rest of the body
  };
  const Road roads[] = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":)" + question + "}]"},
      {"/v1/responses", R"({"input":)" + question},
  };
  struct Way {
    const char* name;
    std::string rest;  // added to the body
    Headers headers;
  };
  auto ways_for = [&](const std::string& user) {
    return std::vector<Way>{
        {"body", R"(,"user":")" + user + R"("})", kJson},
        {"header", "}", {{"content-type", "application/json"}, {"x-zelph-user", user}}},
        {"extension", R"(,"user":"short","zelphgw":{"user":")" + user + R"("}})", kJson},
    };
  };
  for (const Road& road : roads) {
    for (const std::string& user : {jane, john}) {
      for (const Way& way : ways_for(user)) {
        HttpReply r = post(road.target, road.body + way.rest, way.headers);
        EXPECT_EQ(r.status, 400u) << road.target << " " << way.name << ": " << r.body;
        EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "user too long (max 256 bytes)", "user"))
            << road.target << " " << way.name;
      }
    }
  }
  // safety_identifier stands for an absent user under the same bound.
  for (const Road& road : roads) {
    HttpReply r = post(road.target, road.body + R"(,"safety_identifier":")" + jane + R"("})");
    EXPECT_EQ(r.status, 400u) << road.target << ": " << r.body;
    EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "safety_identifier too long (max 256 bytes)",
                                 "safety_identifier"))
        << road.target;
  }
  EXPECT_EQ(fake_.request_count(), 0u);

  // The long value loses to a short one: served.
  for (const Road& road : roads) {
    HttpReply r = post(road.target, road.body + R"(,"user":")" + jane + R"(","zelphgw":{"user":"jane"}})");
    EXPECT_EQ(r.status, 200u) << road.target << ": " << r.body;
    r = post(road.target, road.body + R"(,"user":")" + john + R"("})",
             {{"content-type", "application/json"}, {"x-zelph-user", "john"}});
    EXPECT_EQ(r.status, 200u) << road.target << ": " << r.body;
  }
  EXPECT_GE(fake_.request_count(), 1u);
}

// One layer of a spelling an upstream may quote the key in.
enum class Layer { Json, Percent, Html };

// `text` with one layer of a spelling decoded: a JSON string's escapes
// ("\n" and "\r" taken out as line breaks, ASCII "\uXXXX", "\/", "\\"),
// percent-encoding, or HTML's numeric character references and "&amp;";
// raw line breaks go in each.
std::string decoded_once(std::string_view text, Layer layer) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (layer == Layer::Percent && c == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (layer == Layer::Json && c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      const bool unit = e == 'u' && i + 4 < text.size() && hex(text[i + 1]) && hex(text[i + 2]) &&
                        hex(text[i + 3]) && hex(text[i + 4]);
      if (unit && std::stoi(std::string(text.substr(i + 1, 4)), nullptr, 16) < 0x80) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 4)), nullptr, 16)));
        i += 4;
      } else if (e != 'n' && e != 'r') {
        out.push_back(e);
      }
    } else if (layer == Layer::Html && c == '&' && text.substr(i).starts_with("&amp;")) {
      out.push_back('&');
      i += 4;
    } else if (layer == Layer::Html && c == '&' && text.substr(i).starts_with("&#")) {
      const size_t semi = text.find(';', i);
      const bool x = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      const std::string digits(text.substr(i + (x ? 3 : 2), semi == std::string_view::npos ? 0 : semi - i - (x ? 3 : 2)));
      const bool fits = !digits.empty() && digits.size() <= 6 &&
                        std::all_of(digits.begin(), digits.end(), [&](char d) {
                          return x ? hex(d) : std::isdigit(static_cast<unsigned char>(d)) != 0;
                        });
      const int cp = fits ? std::stoi(digits, nullptr, x ? 16 : 10) : 0;
      if (cp > 0 && cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        i = semi;
      } else {
        out.push_back(c);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether `text` holds a run of eight or more characters of `key` in any
// letter case and any spelling: as written, or with up to three layers of
// JSON escapes (the gateway's own answers and logs escape once more what an
// upstream wrote), percent-encoding and HTML references decoded.
bool holds_part_of(std::string_view text, const std::string& key) {
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::vector<std::string> spellings = {std::string(text)};
  size_t from = 0;
  for (int level = 0; level < 3; ++level) {
    const size_t to = spellings.size();
    for (size_t i = from; i < to; ++i) {
      for (Layer layer : {Layer::Json, Layer::Percent, Layer::Html}) {
        spellings.push_back(decoded_once(spellings[i], layer));
      }
    }
    from = to;
  }
  const std::string small_key = lower(key);
  for (const std::string& s : spellings) {
    const std::string small = lower(s);
    for (size_t at = 0; at + 8 <= small_key.size(); ++at) {
      if (small.find(small_key.substr(at, 8)) != std::string::npos) return true;
    }
  }
  return false;
}

// An upstream that quotes the key it was sent in its 401, whole or in part,
// in any letter case and any spelling: the client's answer and the trace row
// carry the gateway's own words with the upstream's status and code, never
// the upstream's text; the log keeps that text with the key masked.
TEST_F(ClientIsolationTest, AProviderKeyQuotedInARefusalNeverLeavesTheProviderLayer) {
  const std::string key = "sk-echo/7f3a9c1e/5b2d4f60";
  key_env_ = "ZELPHGW_TEST_ECHOED_KEY";
  ASSERT_EQ(setenv(key_env_.c_str(), key.c_str(), 1), 0);
  start("store: {path: '" + temp_path("traces.db") + "'}\n");
  ASSERT_EQ(unsetenv(key_env_.c_str()), 0);

  auto spelled = [&](const char* format) {
    std::string out;
    for (char ch : key) out += fmt::format(fmt::runtime(format), static_cast<unsigned char>(ch));
    return out;
  };
  std::string slashes_escaped;
  std::string upper;
  std::string html_slashes;
  for (char ch : key) {
    slashes_escaped += ch == '/' ? std::string(R"(\/)") : std::string(1, ch);
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    html_slashes += ch == '/' ? std::string("&#x2F;") : std::string(1, ch);
  }
  struct Case {
    const char* what;
    std::string message;  // as the upstream's JSON writes it
    std::string logged;   // what the log keeps of it
  } cases[] = {
      {"whole", "Incorrect API key provided: Bearer " + key, "Incorrect API key provided: Bearer [redacted]"},
      {"its start after a hint", "Incorrect API key provided: sk-*****4f60 / sk-echo/7f3a9c1e",
       "Incorrect API key provided: sk-*****4f60 / [redacted]"},
      {"a middle run", "key 7f3a9c1e/5b2d is not valid", "key [redacted] is not valid"},
      {"split by a line break", R"(key sk-ec\nho/7f3a9 is not valid)", "key [redacted] is not valid"},
      {"as JSON escapes", "key " + spelled(R"(\u{:04x})") + " is not valid", "key [redacted] is not valid"},
      {"percent-encoded", "key " + spelled("%{:02X}") + " is not valid", "key [redacted] is not valid"},
      {"percent-encoded in lower case", "key " + spelled("%{:02x}") + " is not valid", "key [redacted] is not valid"},
      {"with its slashes escaped", "key " + slashes_escaped + " is not valid", "key [redacted] is not valid"},
      {"upper-cased", "key " + upper + " is not valid", "key [redacted] is not valid"},
      {"as decimal HTML references", "key " + spelled("&#{};") + " is not valid", "key [redacted] is not valid"},
      {"as hex HTML references", "key " + spelled("&#x{:x};") + " is not valid", "key [redacted] is not valid"},
      {"with its slashes as HTML references", "key " + html_slashes + " is not valid", "key [redacted] is not valid"},
  };
  const std::string own_words =
      "request rejected: 401 Unauthorized: the upstream refused the gateway's credentials (error code "
      "invalid_api_key)";
  log::ScopedCapture cap("info");
  for (const Case& c : cases) {
    fake_.push(test::CannedResponse::json(
        401, R"({"error":{"message":")" + c.message + R"(","type":"invalid_request_error","code":"invalid_api_key"}})"));
    test::HttpReply r =
        post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"Which river flows through Paris?"}]})");
    EXPECT_EQ(r.status, 502u) << c.what << ": " << r.body;
    EXPECT_FALSE(holds_part_of(r.body, key)) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(own_words), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("is not valid"), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("Incorrect"), std::string::npos) << c.what << ": " << r.body;
  }
  ASSERT_EQ(fake_.request_count(), std::size(cases));
  ASSERT_EQ(fake_.requests()[0].header("authorization"), "Bearer " + key);  // it was sent
  // The checks see the key in each spelling the upstream wrote.
  for (const Case& c : cases) EXPECT_TRUE(holds_part_of(c.message, key)) << c.what;

  router_->trace_store->flush();
  const std::string traces = get("/v1/traces?since_ms=0&all=1").body;
  EXPECT_NE(traces.find(own_words), std::string::npos) << traces;
  EXPECT_EQ(traces.find("is not valid"), std::string::npos) << traces;
  EXPECT_EQ(traces.find("Incorrect"), std::string::npos) << traces;
  EXPECT_FALSE(holds_part_of(traces, key)) << traces;

  const std::vector<log::Record> records = cap.sink().records();
  EXPECT_FALSE(records.empty());
  for (const Case& c : cases) {
    const bool kept = std::any_of(records.begin(), records.end(), [&](const log::Record& rec) {
      return std::any_of(rec.fields.begin(), rec.fields.end(),
                         [&](const log::Field& f) { return f.value_text().find(c.logged) != std::string::npos; });
    });
    EXPECT_TRUE(kept) << c.what;
  }
  for (const log::Record& rec : records) {
    EXPECT_FALSE(holds_part_of(rec.message, key)) << rec.message;
    for (const log::Field& f : rec.fields) EXPECT_FALSE(holds_part_of(f.value_text(), key)) << rec.message;
  }
}

}  // namespace
}  // namespace zelph::test
