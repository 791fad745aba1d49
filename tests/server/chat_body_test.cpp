// The chat body read straight into its fields must accept, refuse and
// convert exactly as the body read into JSON values and then converted.
#include <gtest/gtest.h>

#include <string>

#include "api/chat_request.hpp"
#include "server/chat_conversion.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

const std::optional<std::string> kJsonType = std::string("application/json");

// The fields read, as one text.
std::string describe(const ChatBody& fields) {
  std::string out;
  for (const ChatMessageFields& m : fields.messages) {
    out += "[" + m.role + "|" + m.content + "|" + m.tool_call_id.value_or("-") + "|" + m.unsupported_part.value_or("-");
    for (const ToolCall& c : m.tool_calls) out += "|" + c.id + "," + c.name + "," + c.arguments;
    out += "]";
  }
  for (const ChatToolFields& t : fields.tools)
    out += t ? "{" + t->name + "|" + t->description + "|" + write_json(t->parameters) + "|" +
                   (t->strict ? (*t->strict ? "strict" : "lax") : "-") + "}"
             : "{none}";
  return out;
}

// "{status} {text}" of a rejection, or the fields read: through JSON values,
// and straight from the text.
std::string through_values(const std::string& body) {
  auto read = extract_chat_request(kJsonType, CollectedBody(body));
  if (auto* r = std::get_if<BodyRejection>(&read)) return std::to_string(r->status) + " " + r->text;
  return describe(chat_body_from_request(std::get<ChatRequest>(read)));
}

std::string straight(const std::string& body) {
  auto read = extract_chat_body(kJsonType, CollectedBody(body));
  if (auto* r = std::get_if<BodyRejection>(&read)) return std::to_string(r->status) + " " + r->text;
  return describe(std::get<ChatBody>(read));
}

std::string with_messages(const std::string& messages) { return R"({"messages":)" + messages + "}"; }

TEST(ChatBodyFields, AgreeWithTheValueRoad) {
  const std::string bodies[] = {
      // Messages of every shape, members repeated (the later counts).
      with_messages(R"([{"role":"user","content":"hi"},5,null,"x",[1],{}])"),
      with_messages(R"([{"role":"user","role":7},{"role":7,"role":"tool"},{"content":"a","content":[1]}])"),
      with_messages(R"([{"role":"user","content":[{"text":"a"},{"type":"image"},"s",{"text":5},{"text":"b","text":"c"}]}])"),
      with_messages(R"([{"role":"user","content":{"text":"not a list"}},{"role":"user","content":true}])"),
      // Parts the gateway cannot carry: the first one's type is kept.
      with_messages(R"([{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_audio"},{"type":"file","text":"f"}]},)"
                    R"({"role":"user","content":[{"type":5,"text":"b"},{"type":"output_text","text":"c"}]},)"
                    R"({"role":"user","content":[{"type":"image_url"}],"content":"later"}])"),
      with_messages(R"([{"role":"tool","tool_call_id":"c1","tool_call_id":5},{"role":"tool","tool_call_id":"c2"}])"),
      // Tool calls: usable entries only; arguments as text, {} or compact JSON.
      with_messages(R"([{"role":"assistant","tool_calls":[)"
                    R"({"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},)"
                    R"({"id":"b","function":{"name":"g"}},)"
                    R"({"id":"c","function":{"name":"h","arguments":null}},)"
                    R"({"id":"d","function":{"name":"i","arguments":{"z":1.50,"y":[1e2,-0],"z":2}}},)"
                    R"({"id":"e","function":{"name":"j","arguments":[true, false ]}},)"
                    R"({"id":5,"function":{"name":"k"}},{"id":"f","function":"k"},{"id":"g"},)"
                    R"({"id":"h","function":{"name":"l"},"function":{"arguments":"1"}},)"
                    R"({"id":"i","function":{"name":"m","arguments":"1","arguments":null}},7]}])"),
      with_messages(R"([{"role":"assistant","tool_calls":{"id":"a"}},{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f"}}],"tool_calls":5}])"),
      // Tools of every shape.
      with_messages(R"([{"role":"user","content":"q"}],"tools":[)"
                    R"({"type":"function","function":{"name":"a","description":"d","parameters":{"type":"object","b":[1,2.0]}}},)"
                    R"({"name":"flat","description":"top","parameters":{"p":1}},)"
                    R"({"type":"function","name":"no_function"},{"function":5,"name":"x"},{"function":{"name":""}},)"
                    R"({"function":{"name":"n","parameters":[1]}},{"function":{"name":"o","description":5,"parameters":{"a":1},"parameters":"s"}},)"
                    R"({"type":"other","name":"p"},{"type":"function","type":"x","name":"q"},{"function":{"name":"r"},"function":{"description":"s"}},)"
                    R"(3,"t",null,{"name":"u","function":null},)"
                    R"({"function":{"name":"v","strict":true}},{"function":{"name":"w","strict":false}},{"name":"x","strict":1},)"
                    R"({"function":{"name":"y","strict":true,"strict":null}}])"),
      // Escapes and non-ASCII text in every string read.
      with_messages(R"([{"r\u006fle":"user","content":"caf\u00e9 \ud83d\ude00 \"q\"\n","tool_call_id":"\u0041"}])"),
      // The positional form of the record.
      R"([null,[{"role":"user","content":"hi"}],null,null,null,false,[{"function":{"name":"f"}}]])",
  };
  for (const std::string& body : bodies) EXPECT_EQ(straight(body), through_values(body)) << body;
}

std::string calls_of(size_t n, std::string_view gap) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += gap;
    out += R"({"id":"c)" + std::to_string(i) + R"(","type":"function","function":{"name":"weather","arguments":"{}"}})";
  }
  return out;
}

TEST(ChatBodyFields, ToolCallsTakeOneBufferOfTheirCount) {
  // The calls of a message are counted ahead and go into one buffer of
  // that size; entries that cannot be calls get no room, and the read
  // after the count sees the list whole.
  std::string zeros = "0";
  for (int i = 1; i < 10000; ++i) zeros += ",0";
  const struct {
    std::string list;
    size_t read;
    size_t room;
  } cases[] = {
      {calls_of(3000, ""), 3000, 3000},
      {calls_of(40, "\n  ") + R"(, 7, "x", null, [1], {}, {"id":"a"}, {"function":{"name":"f"}})", 40, 40},
      // An object long enough for a call is given room, call or not.
      {std::string(R"({"type":"function","function":{"name":"no id, no call"}},)") + calls_of(5, " "), 5, 6},
      {zeros, 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const std::string body = with_messages(R"([{"role":"user","content":"q"},{"role":"assistant","tool_calls":[)" +
                                           c.list + R"(]},{"role":"user","content":"again"}])");
    auto read = extract_chat_body(kJsonType, CollectedBody(body));
    ASSERT_TRUE(std::holds_alternative<ChatBody>(read)) << body.substr(0, 200);
    const ChatBody& fields = std::get<ChatBody>(read);
    ASSERT_EQ(fields.messages.size(), 3u);
    EXPECT_EQ(fields.messages[1].tool_calls.size(), c.read);
    EXPECT_EQ(fields.messages[1].tool_calls.capacity(), c.room);
    EXPECT_EQ(fields.messages[2].content, "again");
    EXPECT_EQ(straight(body), through_values(body));
  }
}

TEST(ChatBodyFields, FailuresNameTheSamePlace) {
  // Syntax errors deep inside messages and tools name the same path, line
  // and column on both roads; type errors of the record's own fields too.
  const std::string bodies[] = {
      with_messages(R"([{"role":"user","content":[{"text":"a"},{"text":tru}]}])"),
      with_messages(R"([{"role":"user","extra":{"deep":[1,2,{"x":01}]}}])"),
      with_messages(R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":{"a":[}}}]}])"),
      with_messages(R"([{"role":"user","content":"bad \x"}])"),
      with_messages("[{\"role\":\"user\",\"content\":\"\xC3\x28\"}]"),
      with_messages("[{\"role\":\"user\",\n \"content\":\"a\x01\"}]"),
      with_messages(R"([{"role":"user","content":"hi"}],"tools":[{"function":{"name":"f","parameters":{"a":1e999}}}])"),
      with_messages(R"([{"role":"user","content":"hi"}],"tools":[{"function":{"name":"f","description":"x",}}])"),
      with_messages(R"([{"role":"user","content":"hi"},])"),
      with_messages(R"([{"role":"user" "content":"hi"}])"),
      with_messages(R"({"role":"user"})"),
      with_messages(R"([{"role":"user","content":"hi"}],"messages":[])"),
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":-1})",
      R"({"model":"m"})",
      with_messages(R"([{"role":"user","content":")"),
      with_messages(std::string(200, '[')),
  };
  for (const std::string& body : bodies) {
    const std::string got = straight(body);
    EXPECT_EQ(got.substr(0, 4) == "400 " || got.substr(0, 4) == "422 ", true) << body << " -> " << got;
    EXPECT_EQ(got, through_values(body)) << body;
  }
}

TEST(ChatBodyFields, ConversionRefusesAsBefore) {
  // The refusals that depend on the fields read: the first failing check in
  // its fixed order wins.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"q"},7]})", "unsupported role ''"},
      {R"({"messages":[{"role":"tool","content":"r"}]})", "tool message requires tool_call_id"},
      {R"({"messages":[{"role":"bot"},{"role":"tool"}]})", "unsupported role 'bot'"},
      {R"({"messages":[{"role":"user","content":"q"}],"tools":[{"function":{"name":"f"}},{"type":"function"}]})",
       "each tool needs function.name"},
  };
  for (const auto& c : cases) {
    auto read = extract_chat_body(kJsonType, CollectedBody(std::string(c.body)));
    ASSERT_TRUE(std::holds_alternative<ChatBody>(read)) << c.body;
    auto converted = chat_to_route_request(std::move(std::get<ChatBody>(read)), {});
    const auto* refused = std::get_if<HttpResponse>(&converted);
    ASSERT_NE(refused, nullptr) << c.body;
    EXPECT_NE(refused->body.find(c.message), std::string::npos) << c.body << " -> " << refused->body;
  }
}

}  // namespace
}  // namespace zelph
