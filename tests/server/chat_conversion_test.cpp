// The chat conversion: validation messages in their order, each field's
// sources in their order, and the header readers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "server/chat_conversion.hpp"
#include "server/errors.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

// Turns JSON chat bodies and header lists into routing requests through the same two steps,
// reading and then converting, and compares the result with a table of expected values. Two
// wrappers sit on top of that path: one returns the text of a refusal, the other the converted
// request, and both report a wrong outcome as a test failure instead of stopping. The tests share
// no mutable state and can run in any order. Many bodies are built around the one valid user
// message below, so that a case fails or passes because of the fields added after it.
const std::string kUser = R"({"role":"user","content":"hi"})";

// Runs the two stages in sequence: the body is read into a ChatRequest, then that request and the
// headers become a RouteRequest or an error response. Refusals can come from either stage, and
// callers see both as an HttpResponse, so a table can mix them without knowing which stage
// answered.
std::variant<RouteRequest, HttpResponse> convert(const std::string& body, const HeaderFields& headers = {}) {
  auto read = extract_chat_request(std::string("application/json"), CollectedBody(body));
  if (auto* r = std::get_if<BodyRejection>(&read)) {
    // A count over its limit is refused by the body's read, answered as the
    // conversion answers it.
    if (r->final) return body_rejection_response(std::move(*r));
    // A rejection that isn't final has no answer the tests could compare, so it counts as a
    // failure of the test itself. ADD_FAILURE doesn't leave the function, which is why a default
    // response still has to be returned.
    ADD_FAILURE() << "body not read: " << r->text;
    return HttpResponse{};
  }
  // The request is moved out of the variant, so `read` must not be used after this line.
  return chat_to_route_request(std::move(std::get<ChatRequest>(read)), headers);
}

// The 400 message, or "" when the conversion passed.
std::string refusal(const std::string& body, const HeaderFields& headers = {}) {
  // The result is kept in a local because std::get_if returns a pointer into it; `r` is valid only
  // while `out` lives.
  auto out = convert(body, headers);
  auto* r = std::get_if<HttpResponse>(&out);
  if (!r) return "";
  // These checks are non-fatal: a fatal ASSERT would need a function returning void. The parsing
  // below throws if the body isn't JSON or lacks the error object, and that too ends the test as
  // failed.
  EXPECT_EQ(r->status, 400);
  json::value v = json::parse(r->body);
  EXPECT_EQ(v.at("error").at("type"), "invalid_request_error");
  return std::string(v.at("error").at("message").as_string());
}

// The counterpart of refusal() for bodies that must pass. On a refusal it records the response
// body and hands back a default RouteRequest, so the caller's own comparisons still run and may
// add further failures after the one that explains them.
RouteRequest accepted(const std::string& body, const HeaderFields& headers = {}) {
  auto out = convert(body, headers);
  if (auto* r = std::get_if<HttpResponse>(&out)) {
    ADD_FAILURE() << "refused: " << r->body;
    return RouteRequest{};
  }
  return std::get<RouteRequest>(std::move(out));
}

// A body with the user message, then `rest` (",key:value..." or "").
std::string with(const std::string& rest) { return R"({"messages":[)" + kUser + "]" + rest + "}"; }

// Joins n copies of an item with commas, for the inside of a JSON array. The comma goes in front
// of each item but the first, since JSON allows no trailing one: "x" with n = 3 gives "x,x,x", and
// n = 0 gives an empty string.
std::string repeated(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// Several bodies hold two faults on purpose, and the expected text shows which check runs first.
// With "n":0 beside "response_format":"json" the response format is named, so it is judged before
// n. Other pairs put tool_choice before the need for a user message, the cache mode before the
// effort, and the effort before the user. Reordering checks in the conversion therefore breaks
// cases here even when the messages stay the same.
TEST(ChatConversion, ValidationMessages) {
  // Valid on its own, so 129 copies can fail only by their number. The repeated name "f" is no
  // fault either.
  const std::string tool = R"({"type":"function","function":{"name":"f"}})";
  const std::string chunk = R"({"text":"c"})";
  struct Case {
    std::string body;
    HeaderFields headers;
    std::string message;
  };
  // The counts sit one above their limits: 513 messages, 129 tools, 257 context chunks, 257 bytes
  // of user. Quoted values differ in form: roles and efforts appear as sent ('Developer', 'High'),
  // a cache mode is lowered first ("OFF" is reported as 'off'), and tool_choice and
  // response_format are written back as JSON, so strings keep their double quotes there. Where a
  // long value is spliced in, R"(")" is just the closing quote of the JSON string.
  const std::vector<Case> cases = {
      {R"({"messages":[],"tool_choice":"any"})", {}, "messages must not be empty"},
      {R"({"messages":[)" + repeated(kUser, 513) + "]}", {}, "too many messages (max 512)"},
      {R"({"messages":[{"role":"Developer","content":"x"}]})", {}, "unsupported role 'Developer'"},
      {R"({"messages":[{"content":"x"}]})", {}, "unsupported role ''"},
      {R"({"messages":["just text"]})", {}, "unsupported role ''"},
      // The first faulty message decides.
      {R"({"messages":[{"role":"tool","content":"r"},{"role":"bad"}]})", {}, "tool message requires tool_call_id"},
      {R"({"messages":[{"role":"tool","tool_call_id":7}]})", {}, "tool message requires tool_call_id"},
      {R"({"messages":[{"role":"tool","tool_call_id":null}]})", {}, "tool message requires tool_call_id"},
      {with(R"(,"tools":[)" + repeated(tool, 129) + "]"), {}, "too many tools (max 128)"},
      {with(R"(,"tools":[{"type":"function","name":"f"}])"), {}, "each tool needs function.name"},
      {with(R"(,"tools":[{"function":{"name":""}}])"), {}, "each tool needs function.name"},
      {with(R"(,"tools":[{"description":"no name"}])"), {}, "each tool needs function.name"},
      {with(R"(,"tool_choice":"any")"), {}, R"(unsupported tool_choice "any")"},
      {with(R"(,"tool_choice":true)"), {}, "unsupported tool_choice true"},
      {with(R"(,"tool_choice":["auto"])"), {}, R"(unsupported tool_choice ["auto"])"},
      {R"({"messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"}],"tool_choice":"x"})", {},
       R"(unsupported tool_choice "x")"},
      {R"({"messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"}]})", {},
       "at least one user message is required"},
      // Context is counted as it is read, so its count decides before the
      // checks of what was read.
      {R"({"messages":[{"role":"system","content":"s"}],"zelphgw":{"context":[)" + repeated(chunk, 257) + "]}}", {},
       "too many context chunks (max 256)"},
      {with(R"(,"zelphgw":{"context":[)" + repeated(chunk, 257) + "]}"), {}, "too many context chunks (max 256)"},
      {with(""), {{"x-zelph-cache", "off"}}, "unsupported cache mode 'off'"},
      {with(""), {{"x-zelph-cache", "OFF"}}, "unsupported cache mode 'off'"},
      {with(R"(,"zelphgw":{"cache":""})"), {}, "unsupported cache mode ''"},
      {with(R"(,"zelphgw":{"cache":"nope"},"reasoning_effort":"bad")"), {}, "unsupported cache mode 'nope'"},
      {with(""), {{"x-zelph-effort", "High"}}, "unsupported reasoning effort 'High'"},
      {with(R"(,"reasoning_effort":"")"), {}, "unsupported reasoning effort ''"},
      {with(R"(,"reasoning_effort":"huge","response_format":{"type":"xml"})"), {}, "unsupported reasoning effort 'huge'"},
      // Only the user that wins is judged, after the effort and before the
      // response format.
      {with(R"(,"user":")" + std::string(257, 'u') + R"(")"), {}, "user too long (max 256 bytes)"},
      {with(R"(,"user":"short")"), {{"x-zelph-user", std::string(257, 'h')}}, "user too long (max 256 bytes)"},
      {with(R"(,"zelphgw":{"user":")" + std::string(300, 'e') + R"("},"response_format":"json")"), {},
       "user too long (max 256 bytes)"},
      {with(R"(,"reasoning_effort":"huge","user":")" + std::string(257, 'u') + R"(")"), {},
       "unsupported reasoning effort 'huge'"},
      // safety_identifier stands for an absent user, under the same bound.
      {with(R"(,"safety_identifier":")" + std::string(257, 's') + R"(")"), {},
       "safety_identifier too long (max 256 bytes)"},
      // An empty user of the body is absent: the identifier beside it is judged.
      {with(R"(,"user":"","safety_identifier":")" + std::string(257, 's') + R"(")"), {},
       "safety_identifier too long (max 256 bytes)"},
      {with(R"(,"response_format":{"type":"xml","x":1})"), {}, R"(unsupported response_format {"type":"xml","x":1})"},
      {with(R"(,"response_format":"json")"), {}, R"(unsupported response_format "json")"},
      // A content part whose content the gateway would drop is refused by its
      // type, message by message with the other message checks.
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"u"}}]}]})",
       {}, "unsupported content part type 'image_url'"},
      {R"({"messages":[{"role":"user","content":[{"type":"input_audio"},{"type":"file"}]},{"role":"bad"}]})", {},
       "unsupported content part type 'input_audio'"},
      {R"({"messages":[{"role":"bad","content":[{"type":"file"}]}]})", {}, "unsupported role 'bad'"},
      {with(R"(,"n":2)"), {}, "n must be 1"},
      {with(R"(,"n":0,"response_format":"json")"), {}, R"(unsupported response_format "json")"},
      {with(R"(,"n":0)"), {}, "n must be 1"},
      {with(R"(,"stop":5)"), {}, "stop must be a string or a list of strings"},
      {with(R"(,"stop":["a",1])"), {}, "stop must be a string or a list of strings"},
      {with(R"(,"logit_bias":[1])"), {}, "logit_bias must be an object"},
  };
  for (const Case& c : cases) {
    // The bodies with hundreds of repeated items would flood the failure output, so only the first
    // 200 bytes are shown; substr takes a shorter body whole.
    SCOPED_TRACE(c.body.substr(0, 200));
    // No expected message is empty, so a body that wrongly passes yields "" from refusal() and
    // fails the comparison.
    EXPECT_EQ(refusal(c.body, c.headers), c.message);
  }
}

// A refusal names the one request parameter at fault, so a client can point
// at it; a message's own fault is the messages parameter's.
TEST(ChatConversion, RefusalsNameTheParameterAtFault) {
  // The expected parameter is a json::value, so it compares directly with the parsed member, type
  // included. In the first body the user message is valid and the tool message after it lacks its
  // id, yet the parameter is still "messages", with no index of the faulty entry.
  const std::pair<std::string, json::value> cases[] = {
      {R"({"messages":[{"role":"user","content":"q"},{"role":"tool","content":"r"}]})", "messages"},
      {R"({"messages":[{"role":"Developer","content":"x"}]})", "messages"},
      {R"({"messages":[{"role":"user","content":[{"type":"file"}]}]})", "messages"},
      {R"({"messages":[]})", "messages"},
      {with(R"(,"tools":[{"description":"no name"}])"), "tools"},
      {with(R"(,"n":2)"), "n"},
  };
  for (const auto& [body, param] : cases) {
    auto out = convert(body, {});
    auto* r = std::get_if<HttpResponse>(&out);
    // Fatal, because the next line dereferences `r`. It ends the whole test, so the bodies after a
    // wrongly accepted one aren't tried.
    ASSERT_NE(r, nullptr) << body;
    EXPECT_EQ(json::parse(r->body).at("error").at("param"), param) << body;
  }
}

// Pins the other side of the limits in ValidationMessages: exactly 512 messages, 128 tools and 256
// chunks pass, where one more is refused. A comparison changed from > to >= would show up here.
// The tools use the flat form, with the name outside a "function" object, which is accepted as
// well.
TEST(ChatConversion, LimitsAreInclusive) {
  EXPECT_EQ(refusal(R"({"messages":[)" + repeated(kUser, 512) + "]}"), "");
  EXPECT_EQ(refusal(with(R"(,"tools":[)" + repeated(R"({"name":"f"})", 128) + "]")), "");
  EXPECT_EQ(refusal(with(R"(,"zelphgw":{"context":[)" + repeated(R"({"text":"c"})", 256) + "]}")), "");
}

TEST(ChatConversion, Messages) {
  // Five messages go in and five come out in the same order; what can't be used is dropped inside
  // a message, not the message itself. The parts without a type matter here: an image_url part is
  // refused when its type says so, but this one names no type and is skipped, as is the bare
  // string "x".
  RouteRequest r = accepted(R"({"messages":[
      {"role":"developer","content":"be brief"},
      {"role":"user","content":[{"type":"text","text":"a"},{"image_url":{"url":"u"}},{"text":"b"},"x"]},
      {"role":"assistant","content":null,"tool_calls":[
          {"id":"c1","function":{"name":"f","arguments":{"q":1}}},
          {"function":{"name":"no_id"}},
          {"id":"","function":{"name":"g"}},
          {"id":"c3","function":{"name":"h","arguments":"{\"x\":2}"}}]},
      {"role":"tool","tool_call_id":"","content":7},
      {"role":"function","content":"old style"}]})");
  // Fatal, since the lines below index up to messages[4].
  ASSERT_EQ(r.messages.size(), 5u);
  // The role "developer" is folded into "system". The last member is the tool call id, and
  // std::nullopt means the message carried none.
  EXPECT_EQ(r.messages[0], (ChatMessage{"system", "be brief", {}, std::nullopt}));
  // Only the two text parts remain, joined by a newline.
  EXPECT_EQ(r.messages[1].content, "a\nb");
  // Four calls were sent and three stay: the one with no id is dropped, while an empty id counts
  // as present. Arguments end up as text in each case: an object is serialised, a string is taken
  // over unescaped, and missing arguments become "{}".
  const std::vector<ToolCall> calls = {{"c1", "f", R"({"q":1})"}, {"", "g", "{}"}, {"c3", "h", R"({"x":2})"}};
  EXPECT_EQ(r.messages[2], (ChatMessage{"assistant", "", calls, std::nullopt}));
  // A tool result becomes a user message. Its empty tool_call_id is kept as an empty string,
  // distinct from the std::nullopt of the "function" message below, and the number 7 as content
  // reads as empty text.
  EXPECT_EQ(r.messages[3], (ChatMessage{"user", "", {}, std::string()}));
  EXPECT_EQ(r.messages[4], (ChatMessage{"user", "old style", {}, std::nullopt}));

  // A tool result alone satisfies the user-message check; so does a
  // "function" message without an id.
  EXPECT_EQ(refusal(R"({"messages":[{"role":"system","content":"s"},{"role":"tool","tool_call_id":"c"}]})"), "");
  EXPECT_EQ(refusal(R"({"messages":[{"role":"function","content":"f"}]})"), "");
}

TEST(ChatConversion, SamplingOptionsPassThrough) {
  // The raw literals are adjacent, so the compiler joins them into one argument. "n":1 is the one
  // count the conversion accepts, and it leaves no trace in the sampling options.
  RouteRequest r = accepted(with(R"(,"n":1,"stop":"\n","seed":-7,"top_p":0.5,"presence_penalty":-1.5,)"
                                 R"("frequency_penalty":0.25,"logit_bias":{"50256":-100},"logprobs":true,"top_logprobs":3,)"
                                 R"("parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"f","strict":true}},)"
                                 R"({"name":"g"}])"));
  // Starts from defaults and sets just what the body sent. Comparing the whole struct also catches
  // an option that was filled in without being asked for. Stop and logit_bias stay JSON values,
  // since stop may be a string or a list.
  SamplingOptions want;
  want.stop = json::value("\n");
  want.seed = -7;
  want.top_p = 0.5;
  want.presence_penalty = -1.5;
  want.frequency_penalty = 0.25;
  want.logit_bias = json::parse(R"({"50256":-100})");
  want.logprobs = true;
  want.top_logprobs = 3;
  want.parallel_tool_calls = false;
  EXPECT_EQ(r.sampling, want);
  ASSERT_EQ(r.tools.size(), 2u);
  EXPECT_EQ(r.tools[0].strict, true);
  // Strict has three states: true, false and not given. The flat tool didn't mention it, so it
  // must stay empty and not turn into false.
  EXPECT_EQ(r.tools[1].strict, std::nullopt);
  // Null reads as absent; a list of stops is kept as given.
  RouteRequest q = accepted(with(R"(,"stop":null,"logit_bias":null,"n":null)"));
  // The three nulls must leave exactly the defaults. A null n must also pass the check that
  // refuses 0 and 2.
  EXPECT_EQ(q.sampling, SamplingOptions{});
  EXPECT_EQ(accepted(with(R"(,"stop":["a","b"])")).sampling.stop, json::value(json::array{"a", "b"}));
}

TEST(ChatConversion, ToolsAndToolChoice) {
  // Covers both tool shapes, nested under "function" and flat, and fields of the wrong type. Those
  // don't refuse the request: a non-object "parameters" is replaced by an empty object schema and
  // a numeric description becomes an empty text. A tool_choice object is reduced to the function's
  // name, here "b".
  RouteRequest r = accepted(with(R"(,"tools":[
      {"type":"function","function":{"name":"a","description":"does a","parameters":{"type":"object","required":["x"]}}},
      {"name":"flat","parameters":"not an object"},
      {"function":{"name":"b","description":5}}],
      "tool_choice":{"type":"function","function":{"name":"b"}})"));
  ASSERT_EQ(r.tools.size(), 3u);
  EXPECT_EQ(r.tools[0].description, "does a");
  // Comparing the written text, not the values, also checks that the schema's members keep the
  // order in which they were sent.
  EXPECT_EQ(write_json(r.tools[0].parameters), R"({"type":"object","required":["x"]})");
  EXPECT_EQ(r.tools[1].name, "flat");
  EXPECT_EQ(write_json(r.tools[1].parameters), R"({"type":"object","properties":{}})");
  EXPECT_EQ(r.tools[2].description, "");
  EXPECT_EQ(r.tool_choice, "b");

  // Prefixed to the cases that need tools, because a tool_choice without any is dropped.
  const std::string tools = R"(,"tools":[{"name":"f"}])";
  struct Case {
    std::string rest;
    std::optional<std::string> choice;
  };
  // A tool_choice object with no usable function name reads as absent, unlike an unknown string or
  // an array, which is refused in ValidationMessages. An empty name does count as a name: the
  // optional then holds "", which differs from std::nullopt.
  const std::vector<Case> cases = {
      {tools + R"(,"tool_choice":"required")", "required"},
      {tools + R"(,"tool_choice":{"type":"auto"})", std::nullopt},
      {tools + R"(,"tool_choice":{"function":{"name":""}})", ""},
      {tools + R"(,"tool_choice":{"function":"f"})", std::nullopt},
      {tools + R"(,"tool_choice":null)", std::nullopt},
      {R"(,"tool_choice":"auto")", std::nullopt},  // no tools: dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(accepted(with(c.rest)).tool_choice, c.choice);
  }
}

TEST(ChatConversion, ModelAndTier) {
  struct Case {
    std::string rest;
    HeaderFields headers;
    std::optional<std::string> model;
    std::optional<Tier> tier;
  };
  // "auto", "zelphgw" and an empty model leave the choice open, so no model is set. The match is
  // case-sensitive, hence "Auto" passes through as a model name, while tier names ignore case
  // ("auto/FAST", "Reasoning"). An unknown tier after "auto/" is dropped without becoming a model
  // name, and the header can then supply the tier: "auto/turbo" with a "balanced" header gives
  // Balanced.
  const std::vector<Case> cases = {
      {"", {}, std::nullopt, std::nullopt},
      {R"(,"model":"")", {}, std::nullopt, std::nullopt},
      {R"(,"model":"auto")", {}, std::nullopt, std::nullopt},
      {R"(,"model":"zelphgw")", {}, std::nullopt, std::nullopt},
      {R"(,"model":"auto/FAST")", {}, std::nullopt, Tier::Fast},
      {R"(,"model":"auto/turbo")", {}, std::nullopt, std::nullopt},
      {R"(,"model":"auto/")", {}, std::nullopt, std::nullopt},
      {R"(,"model":"Auto")", {}, "Auto", std::nullopt},
      {R"(,"model":"gpt-x")", {{"x-zelph-tier", "Reasoning"}}, "gpt-x", Tier::Reasoning},
      // Extension, then the model's tier, then the header.
      {R"(,"model":"auto/fast","zelphgw":{"tier":"balanced"})", {{"x-zelph-tier", "reasoning"}}, std::nullopt,
       Tier::Balanced},
      {R"(,"model":"auto/fast")", {{"x-zelph-tier", "reasoning"}}, std::nullopt, Tier::Fast},
      {R"(,"model":"auto/turbo")", {{"x-zelph-tier", "balanced"}}, std::nullopt, Tier::Balanced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    RouteRequest r = accepted(with(c.rest), c.headers);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.tier, c.tier);
  }
}

TEST(ChatConversion, TagsAreMergedSortedAndUnique) {
  // Tags are the one field here where extension and header add up instead of one hiding the other.
  // The header splits at commas into a, c and blanks; spaces are trimmed and blanks skipped.
  // Together with b and a that makes b, a, a, c, which sorts and reduces to a, b, c.
  RouteRequest r = accepted(with(R"(,"zelphgw":{"tags":["b","a"]})"), {{"x-zelph-tags", " a , c ,, "}});
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b", "c"}));
  // Case is kept and the order is by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(accepted(with(""), {{"x-zelph-tags", "B,a"}}).tags, (std::vector<std::string>{"B", "a"}));
}

TEST(ChatConversion, BodyValuesClampedOrDropped) {
  struct Case {
    std::string rest;
    std::optional<uint32_t> max_tokens;
    std::optional<float> temperature;
  };
  // The two fields treat out-of-range values differently. max_tokens is pulled into 1 to 128000,
  // so 0 becomes 1 and 200000 becomes 128000. A temperature outside 0 to 2 is dropped, leaving it
  // unset; both ends are allowed. When both token fields are sent, max_tokens wins even though
  // max_completion_tokens is larger.
  const std::vector<Case> cases = {
      {R"(,"max_tokens":0)", 1, std::nullopt},
      {R"(,"max_tokens":200000)", 128000, std::nullopt},
      {R"(,"max_tokens":10,"max_completion_tokens":50)", 10, std::nullopt},
      {R"(,"max_completion_tokens":50)", 50, std::nullopt},
      {R"(,"temperature":2.5)", std::nullopt, std::nullopt},
      {R"(,"temperature":-0.5)", std::nullopt, std::nullopt},
      {R"(,"temperature":0)", std::nullopt, 0.0f},
      {R"(,"temperature":2)", std::nullopt, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    RouteRequest r = accepted(with(c.rest));
    EXPECT_EQ(r.max_tokens, c.max_tokens);
    EXPECT_EQ(r.temperature, c.temperature);
  }
}

// The first source that has a value decides, even when that value is then
// dropped; an unusable header counts as absent.
TEST(ChatConversion, SourceOrders) {
  // One byte over the limit of 256. The case that needs a user of exactly 256 bytes cuts one off
  // with substr(1).
  const std::string long_user(257, 'u');
  struct Case {
    const char* name;
    std::string rest;
    HeaderFields headers;
    // A function per case, because the cases look at different fields of the request; one table
    // can then hold them all.
    std::function<void(const RouteRequest&)> check;
  };
  // For the user the order is extension, header, the body's user, then safety_identifier.
  // Emptiness matters differently by source: an empty user in the extension ends the search with
  // no user, while an empty one in the body lets safety_identifier step in. The effort goes the
  // other way round, body before header, so the bad header "High" is never judged there. Length is
  // checked on the winner only, which is why an overlong loser passes.
  const std::vector<Case> cases = {
      {"user from extension", R"(,"user":"body","zelphgw":{"user":"ext"})", {{"x-zelph-user", "hdr"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "ext"); }},
      {"user from header", R"(,"user":"body")", {{"x-zelph-user", " hdr "}},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "hdr"); }},
      {"user from body", R"(,"user":"body")", {}, [](const RouteRequest& r) { EXPECT_EQ(r.user, "body"); }},
      {"empty extension user hides the header", R"(,"zelphgw":{"user":""})", {{"x-zelph-user", "hdr"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, std::nullopt); }},
      {"a long loser does not count", R"(,"user":")" + long_user + R"(","zelphgw":{"user":"ext"})",
       {{"x-zelph-user", long_user}}, [](const RouteRequest& r) { EXPECT_EQ(r.user, "ext"); }},
      {"a long body user behind the header", R"(,"user":")" + long_user + R"(")", {{"x-zelph-user", "hdr"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "hdr"); }},
      {"safety_identifier stands for an absent user", R"(,"safety_identifier":"sid")", {},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "sid"); }},
      {"safety_identifier stands for an empty user", R"(,"user":"","safety_identifier":"sid")", {},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "sid"); }},
      {"the body's user wins over safety_identifier", R"(,"user":"body","safety_identifier":"sid")", {},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "body"); }},
      {"the header wins over safety_identifier", R"(,"safety_identifier":"sid")", {{"x-zelph-user", "hdr"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "hdr"); }},
      {"a long safety_identifier behind a user does not count",
       R"(,"user":"body","safety_identifier":")" + long_user + R"(")", {},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "body"); }},
      {"user of 256 bytes kept", R"(,"user":")" + long_user.substr(1) + R"(")", {},
       [](const RouteRequest& r) { EXPECT_EQ(r.user->size(), 256u); }},
      {"non-ASCII header is absent", R"(,"user":"body")", {{"x-zelph-user", "h\xC3\xA9"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, "body"); }},
      {"only the first header counts", "", {{"x-zelph-user", "   "}, {"x-zelph-user", "second"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.user, std::nullopt); }},
      {"intent header", "", {{"x-zelph-intent", "lookup"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.intent, Intent::Lookup); }},
      {"intent header exact case", "", {{"x-zelph-intent", "Lookup"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.intent, std::nullopt); }},
      {"intent extension wins", R"(,"zelphgw":{"intent":"code"})", {{"x-zelph-intent", "lookup"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.intent, Intent::Code); }},
      {"negative extension cost hides the header", R"(,"zelphgw":{"max_cost_usd":-1})",
       {{"x-zelph-max-cost-usd", "0.5"}}, [](const RouteRequest& r) { EXPECT_EQ(r.max_cost_usd, std::nullopt); }},
      {"cost header", "", {{"x-zelph-max-cost-usd", ".5e-1"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.max_cost_usd, 0.05); }},
      {"latency extension wins", R"(,"zelphgw":{"max_latency_ms":0})", {{"x-zelph-max-latency-ms", "9"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.max_latency_ms, 0u); }},
      {"latency header", "", {{"x-zelph-max-latency-ms", "+250"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.max_latency_ms, 250u); }},
      {"prompt and cache key from the extension, empty kept", R"(,"zelphgw":{"prompt":"","cache_key":"k"})",
       {{"x-zelph-prompt", "p"}, {"x-zelph-cache-key", "h"}},
       [](const RouteRequest& r) {
         // Present but empty: comparing with "" fails if the prompt was treated as absent or if
         // the header's "p" got through.
         EXPECT_EQ(r.prompt, "");
         EXPECT_EQ(r.cache_key, "k");
       }},
      {"prompt and cache key from headers", "", {{"x-zelph-prompt", "p"}, {"x-zelph-cache-key", "h"}},
       [](const RouteRequest& r) {
         EXPECT_EQ(r.prompt, "p");
         EXPECT_EQ(r.cache_key, "h");
       }},
      {"cache header lowered", "", {{"x-zelph-cache", "BYPASS"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.cache, CacheMode::Bypass); }},
      {"cache no-store", "", {{"x-zelph-cache", "no-store"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.cache, CacheMode::Bypass); }},
      {"cache extension wins", R"(,"zelphgw":{"cache":"Refresh"})", {{"x-zelph-cache", "off"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.cache, CacheMode::Refresh); }},
      {"cache default", "", {}, [](const RouteRequest& r) { EXPECT_EQ(r.cache, CacheMode::Use); }},
      {"body effort wins over a bad header", R"(,"reasoning_effort":"low")", {{"x-zelph-effort", "High"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.effort, "low"); }},
      {"effort header", "", {{"x-zelph-effort", "xhigh"}},
       [](const RouteRequest& r) { EXPECT_EQ(r.effort, "xhigh"); }},
      {"response format copied whole", R"(,"response_format":{"type":"json_schema","json_schema":{"name":"n"}})", {},
       [](const RouteRequest& r) {
         // Fatal, because the optional is dereferenced next. Inside a lambda it leaves only the
         // lambda, so the remaining cases still run.
         ASSERT_TRUE(r.response_format);
         EXPECT_EQ(write_json(*r.response_format), R"({"type":"json_schema","json_schema":{"name":"n"}})");
       }},
      {"null response format", R"(,"response_format":null,"stream":true)", {},
       [](const RouteRequest& r) {
         // An explicit null must not be stored as a JSON null; the optional has to stay empty.
         EXPECT_EQ(r.response_format, std::nullopt);
         EXPECT_TRUE(r.stream);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is a temporary that lives until the end of this statement, long enough for the
    // check, which must not keep a reference to it.
    c.check(accepted(with(c.rest), c.headers));
  }
}

TEST(ChatConversion, HeaderNumbers) {
  struct Case {
    const char* text;
    std::optional<double> cost;
    std::optional<uint64_t> latency;
  };
  // Cost takes a decimal number that is finite and not negative; latency takes plain digits with
  // an optional plus sign. So "+1E2" is a cost of 100 but no latency. "1e400" overflows and is
  // dropped, while "1e-400" underflows to 0 and is kept. The last two rows straddle the largest
  // 64-bit value: 18446744073709551615 fits, and one more is dropped instead of clamped, though as
  // a double both are the same number.
  const Case cases[] = {
      {"0.25", 0.25, std::nullopt},
      {"+1E2", 100.0, std::nullopt},
      {"7.", 7.0, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", -0.0, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
      {"1e-400", 0.0, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"NaN", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"250", 250.0, 250},
      {"+250", 250.0, 250},
      {"-5", std::nullopt, std::nullopt},
      {"2.5", 2.5, std::nullopt},
      {"18446744073709551615", 18446744073709551615.0, 18446744073709551615u},
      {"18446744073709551616", 18446744073709551616.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes into both headers, so one row shows how the two readers differ. Going
    // through accepted() also checks that an unusable number is ignored and never refuses the
    // request.
    RouteRequest r = accepted(with(""), {{"x-zelph-max-cost-usd", c.text}, {"x-zelph-max-latency-ms", c.text}});
    // Compared with ==, under which -0.0 equals 0.0, so the "-0" row shows that the value is
    // accepted but not which sign it has.
    EXPECT_EQ(r.max_cost_usd, c.cost);
    EXPECT_EQ(r.max_latency_ms, c.latency);
  }
}

TEST(ChatConversion, ReadHeaderValue) {
  // Calls the reader directly, without a request around it. Spaces and tabs are trimmed at both
  // ends; a value that is blank, or holds a control character such as 0x7f, reads the same as a
  // missing header. Of two fields with the same name the first one answers, so "x-d" gives "ok"
  // and not "later".
  const HeaderFields h = {{"x-a", "\t v \t"}, {"x-b", "  "}, {"x-c", "a\x7f"}, {"x-d", "ok"}, {"x-d", "later"}};
  EXPECT_EQ(read_header_value(h, "x-a"), "v");
  EXPECT_EQ(read_header_value(h, "x-b"), std::nullopt);
  EXPECT_EQ(read_header_value(h, "x-c"), std::nullopt);
  EXPECT_EQ(read_header_value(h, "x-d"), "ok");
  EXPECT_EQ(read_header_value(h, "x-e"), std::nullopt);
}

}  // namespace
}  // namespace zelph
