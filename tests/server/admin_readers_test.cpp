// The readers and writers behind the administration endpoints: observed
// turns, import bodies, trace-listing parameters, and the route and trace
// row objects.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "server/observed_turn_json.hpp"
#include "server/route_memory_endpoints.hpp"
#include "server/traces_endpoint.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

// Runs tables of small inputs through the JSON and query-string readers and compares the JSON
// writers' output with exact text. Turns are parsed to a JSON value before they are read, route
// lists go in as raw text, and trace queries pass through parse_query_map and then
// read_trace_query, which also takes the current time. The tests share no state, and loops stream
// the input into each failure so that the failing row can be found.
TEST(ObservedTurnReader, ReadableAndUnreadableTurns) {
  struct Case {
    const char* json;
    bool readable;
  };
  const Case cases[] = {
      {R"({"question":"q","tool":"t","arguments":"{}"})", true},
      {R"({"question":"q","tool":"t","arguments":"{}","extra":[1,{}]})", true},
      {R"({"question":"q","tool":"t","arguments":"{}","tool_result":null,"answer":null,"answer_template":null,)"
       R"("cache_key":null,"prompt":null})",
       true},
      {R"({"question":"q","tool":"t"})", false},
      {R"({"Question":"q","tool":"t","arguments":"{}"})", false},
      {R"({"question":"q","tool":"t","arguments":{"a":1}})", false},
      {R"({"question":null,"tool":"t","arguments":"{}"})", false},
      {R"({"question":"q","tool":"t","arguments":"{}","tags":null})", false},
      {R"({"question":"q","tool":"t","arguments":"{}","tags":"x"})", false},
      {R"({"question":"q","tool":"t","arguments":"{}","tool_names":["a",1]})", false},
      {R"({"question":"q","tool":"t","arguments":"{}","needs_analysis":null})", false},
      {R"({"question":"q","tool":"t","arguments":"{}","needs_analysis":1})", false},
      {R"({"question":"q","tool":"t","arguments":"{}","answer":5})", false},
      {R"(["q","t","{}"])", true},
      {R"(["q","t","{}",[],null,null,null,false,null,null,[]])", true},
      {R"(["q","t"])", false},
      {R"(["q","t","{}",[],null,null,null,false,null,null,[],null])", false},
      {R"(["q","t","{}",null])", false},
      {R"(5)", false},
      {R"("q")", false},
      {R"(null)", false},
      {R"(true)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_observed_turn(json::parse(c.json)).ok(), c.readable) << c.json;
  }
}

TEST(ObservedTurnReader, FieldsOfBothForms) {
  // The second "question" stands at the very end, after all other keys, so the expected "later"
  // shows that position decides and not the first match.
  auto full = read_observed_turn(json::parse(
      R"({"question":"first","tool":"t","arguments":"{\"x\":1}","tool_names":["t","u"],"tool_result":"r",)"
      R"("answer":"a","answer_template":"tpl","needs_analysis":true,"cache_key":"k","prompt":"p","tags":["g"],)"
      R"("question":"later"})"));
  ASSERT_TRUE(full.ok());
  const ObservedTurn& t = full.value();
  EXPECT_EQ(t.question, "later");  // the later of two equal keys
  EXPECT_EQ(t.tool, "t");
  // The arguments stay a string of JSON text: parsing the turn removes one layer of escaping, and
  // the inner object is not opened.
  EXPECT_EQ(t.arguments, R"({"x":1})");
  EXPECT_EQ(t.tool_names, (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(t.tool_result, "r");
  EXPECT_EQ(t.answer, "a");
  EXPECT_EQ(t.answer_template, "tpl");
  EXPECT_TRUE(t.needs_analysis);
  EXPECT_EQ(t.cache_key, "k");
  EXPECT_EQ(t.prompt, "p");
  EXPECT_EQ(t.tags, (std::vector<std::string>{"g"}));

  // Array slots follow a fixed order: question, tool, arguments, tool_names, tool_result, answer,
  // answer_template, needs_analysis, cache_key, prompt, tags. These nine elements stop at
  // cache_key, so prompt stays absent and tags empty.
  auto positional = read_observed_turn(json::parse(R"(["q","t","{}",["t"],"r",null,null,true,"k"])"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional.value().tool_names, (std::vector<std::string>{"t"}));
  EXPECT_EQ(positional.value().tool_result, "r");
  EXPECT_FALSE(positional.value().answer);
  EXPECT_TRUE(positional.value().needs_analysis);
  EXPECT_EQ(positional.value().cache_key, "k");
  EXPECT_FALSE(positional.value().prompt);
  EXPECT_TRUE(positional.value().tags.empty());

  // With just the three required keys, lists are empty, the flag is false and optional text is
  // absent.
  auto minimal = read_observed_turn(json::parse(R"({"question":"q","tool":"t","arguments":"{}"})"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal.value().tool_names.empty());
  EXPECT_FALSE(minimal.value().needs_analysis);
  EXPECT_FALSE(minimal.value().tool_result);
}

// The outer form is either an object with a `routes` key or an array of exactly one element, the
// list itself. Messages are compared in full, so any change of wording in the reader shows up
// here.
TEST(RouteListReader, MessagesOfTheOuterForm) {
  struct Case {
    const char* body;
    const char* message;  // empty: readable
  };
  // The element is checked before the length: [5,1] complains about the 5, while [[],1] has a good
  // first element and so reports length 2. Extra keys in an object are ignored, but extra elements
  // in an array are refused.
  const Case cases[] = {
      {R"(null)", "invalid type: unit value, expected struct RouteSnapshot"},
      {R"(5)", "invalid type: integer `5`, expected struct RouteSnapshot"},
      {R"(-2)", "invalid type: integer `-2`, expected struct RouteSnapshot"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct RouteSnapshot"},
      {R"(true)", "invalid type: boolean `true`, expected struct RouteSnapshot"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct RouteSnapshot)"},
      // Only quotes and backslashes are escaped; other characters stay as they are.
      {R"("a\\b\nc\té")", "invalid type: string \"a\\\\b\nc\t\xc3\xa9\", expected struct RouteSnapshot"},
      {R"({})", "missing field `routes`"},
      {R"({"other":[]})", "missing field `routes`"},
      {R"([])", "invalid length 0, expected struct RouteSnapshot with 1 element"},
      {R"([[],1])", "invalid length 2, expected fewer elements in array"},
      {R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
      {R"([5,1])", "invalid type: integer `5`, expected a sequence"},
      {R"([{}])", "invalid type: map, expected a sequence"},
      {R"({"routes":null})", "invalid type: unit value, expected a sequence"},
      {R"({"routes":{}})", "invalid type: map, expected a sequence"},
      {R"({"routes":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"routes":[]})", ""},
      {R"({"routes":[],"extra":1})", ""},
      {R"([[]])", ""},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each body starts with a fresh failure object.
    JsonFailure failure;
    auto r = read_route_list(c.body, failure);
    if (*c.message == '\0') {
      // The streamed part runs only when the check fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      continue;
    }
    // ASSERT, since the next line reads an error that exists only if the body was refused.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
}

// Two kinds of absence are told apart: an unset answer_template is written as null, while an unset
// vector or quarantine_reason leaves its key out.
TEST(LearnedRouteJson, KeysAndAbsentValues) {
  LearnedRoute plain;
  plain.shape = "weather in <text>";
  plain.slot_types = {SlotType::Text, SlotType::Num};
  plain.tool = "weather";
  plain.args_template = R"({"city":"{{s0}}"})";
  plain.observations = 3;
  plain.hits = 2;
  // The largest 64-bit value, 18446744073709551615, is beyond what a signed 64-bit integer or a
  // double holds exactly. The writer puts scope in quotes as a decimal string, and does so for a
  // small value such as 7 too.
  plain.scope = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(write_json(LearnedRoute::serialize({plain}).front()),
            R"({"shape":"weather in <text>","slot_types":["Text","Num"],"tool":"weather",)"
            R"("args_template":"{\"city\":\"{{s0}}\"}","answer_template":null,"needs_analysis":false,)"
            R"("observations":3,"hits":2,"scope":"18446744073709551615","successes":0,"failures":0,)"
            R"("quarantined":false})");

  // Starts from a copy, so shape, tool, args_template, observations and hits keep their values in
  // the second expected text.
  LearnedRoute full = plain;
  full.slot_types = {SlotType::Date, SlotType::Code};
  full.answer_template = "It is {{temp}}";
  full.needs_analysis = true;
  // JSON has no infinity, so that element becomes null and the vector keeps its length. 0.1f must
  // print as 0.1, the shortest text for a float; widened to double it would print as
  // 0.10000000149011612.
  full.vector = std::vector<float>{0.5f, std::numeric_limits<float>::infinity(), 0.1f};
  full.scope = 7;
  full.successes = 1;
  full.failures = 4;
  full.quarantined = true;
  full.quarantine_reason = "4 error results against 1 clean";
  EXPECT_EQ(write_json(LearnedRoute::serialize({full}).front()),
            R"({"shape":"weather in <text>","slot_types":["Date","Code"],"tool":"weather",)"
            R"("args_template":"{\"city\":\"{{s0}}\"}","answer_template":"It is {{temp}}","needs_analysis":true,)"
            R"("observations":3,"hits":2,"vector":[0.5,null,0.1],"scope":"7","successes":1,)"
            R"("failures":4,"quarantined":true,"quarantine_reason":"4 error results against 1 clean"})");
}

// Without parameters a query covers the last hour, at most 200 rows, with all off. A larger limit
// is lowered to 5000 without an error, while 0 is kept as 0.
TEST(TraceQueryReader, DefaultsAndBounds) {
  constexpr int64_t now = 1'700'000'000'000;
  constexpr int64_t hour_ago = now - 3'600'000;
  struct Case {
    const char* query;
    int64_t since_ms;
    uint64_t limit;
    bool all;
  };
  // %2B decodes to a plus sign, which a number may start with. 18446744073709551616 is one more
  // than a uint64_t can hold, yet it is capped like 99999. Only the exact texts "true" and "1"
  // turn all on. In the last row the later all wins, and the unknown key and the empty piece
  // between && change nothing.
  const Case cases[] = {
      {"", hour_ago, 200, false},
      {"since_ms=0", 0, 200, false},
      {"since_ms=-1", -1, 200, false},
      {"since_ms=%2B5", 5, 200, false},
      {"limit=0", hour_ago, 0, false},
      {"limit=10", hour_ago, 10, false},
      {"limit=%2B10", hour_ago, 10, false},
      {"limit=99999", hour_ago, 5000, false},
      {"limit=5000", hour_ago, 5000, false},
      // A number, only a large one: the cap applies.
      {"limit=18446744073709551616", hour_ago, 5000, false},
      {"all=true", hour_ago, 200, true},
      {"all=1", hour_ago, 200, true},
      {"all=TRUE", hour_ago, 200, false},
      {"all=True", hour_ago, 200, false},
      {"all=yes", hour_ago, 200, false},
      {"all=", hour_ago, 200, false},
      {"all", hour_ago, 200, false},
      {"all=0&all=1&other=x&&limit=3", hour_ago, 3, true},
  };
  for (const Case& c : cases) {
    auto q = read_trace_query(parse_query_map(c.query), now);
    ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().message;
    EXPECT_EQ(q->since_ms, c.since_ms) << c.query;
    EXPECT_EQ(q->limit, c.limit) << c.query;
    EXPECT_EQ(q->all, c.all) << c.query;
  }
  // A clock before 1970 counts from the epoch.
  EXPECT_EQ(read_trace_query({}, -5)->since_ms, -3'600'000);
}

TEST(TraceQueryReader, ValuesItCannotReadNameTheirParameter) {
  // A bare plus decodes to a space, so "+-5" arrives as " -5" and fails on the leading space, as
  // "%201" does. Overflow differs by parameter: a since_ms too large for int64_t is refused, while
  // an overlong limit is capped. A negative limit is refused, though a negative since_ms is
  // readable.
  const std::pair<const char*, const char*> cases[] = {
      {"since_ms=abc", "since_ms"},  {"since_ms=", "since_ms"},       {"since_ms=-", "since_ms"},
      {"since_ms=+-5", "since_ms"},  {"since_ms=0x10", "since_ms"},   {"since_ms=99999999999999999999", "since_ms"},
      {"since_ms=1.5", "since_ms"},  {"limit=-1", "limit"},           {"limit=-5", "limit"},
      {"limit=0x10", "limit"},       {"limit=abc", "limit"},          {"limit=", "limit"},
      {"limit=%2B", "limit"},        {"limit=1x", "limit"},           {"limit=%201", "limit"},
      {"limit=10&since_ms=x", "since_ms"},
  };
  for (const auto& [query, param] : cases) {
    auto q = read_trace_query(parse_query_map(query), 0);
    ASSERT_FALSE(q.ok()) << query;
    EXPECT_EQ(q.error().param, param) << query;
    // Only the parameter name in backquotes is required, which leaves the rest of the wording
    // free.
    EXPECT_NE(q.error().message.find(std::string("`") + param + "`"), std::string::npos)
        << query << ": " << q.error().message;
  }
}

TEST(TraceQueryReader, QueryMapDecoding) {
  // One query covers the decoding rules: plus becomes a space, %41 becomes A, the malformed %zz
  // stays as written, a name without "=" gets an empty value, an empty name is allowed, and the
  // pair splits at its first "=".
  auto m = parse_query_map("a=1+2&b=%41%zz&c&=v&d=x=y");
  EXPECT_EQ(m["a"], "1 2");
  EXPECT_EQ(m["b"], "A%zz");
  EXPECT_EQ(m["c"], "");
  EXPECT_EQ(m[""], "v");
  EXPECT_EQ(m["d"], "x=y");
}

// Each column is written even when unset, as null, so all rows have the same keys in the same
// order.
TEST(TraceRowJson, ColumnsInTableOrder) {
  TraceRow row;
  row.id = "0123456789abcdef0123456789abcdef";
  row.ts_ms = 1'700'000'000'000;
  row.surface = "complete";
  // The top bit is set, so the value is written as the signed number with the same bits:
  // 9223372036854775809 - 2^64 = -9223372036854775807. Route objects write their scope as an
  // unsigned string instead.
  row.scope = 0x8000000000000001ULL;
  row.user_hash = "u";
  row.shape = "s";
  row.served_by = "fast-1";
  row.intent = "lookup";
  row.tier = "fast";
  row.phase = "plain";
  row.tool_args = "{}";
  row.outcome = "ok";
  row.latency_ms = 12;
  row.input_tokens = 3;
  row.output_tokens = 4;
  row.cost_usd = 0.5;
  // NaN has no JSON form and is written as null, just like a column never set.
  row.confidence = std::nan("");
  EXPECT_EQ(write_json(trace_row_json(row)),
            R"({"id":"0123456789abcdef0123456789abcdef","ts_ms":1700000000000,"surface":"complete",)"
            R"("scope":-9223372036854775807,"user_hash":"u","question":null,"shape":"s","served_by":"fast-1",)"
            R"("intent":"lookup","tier":"fast","phase":"plain","tool":null,"tool_args":"{}","call_id":null,)"
            R"("result_for":null,"result_error":null,"outcome":"ok","latency_ms":12,"input_tokens":3,)"
            R"("output_tokens":4,"cost_usd":0.5,"confidence":null,"error":null})");
  // result_error has three states: unset gives null, as above, and a set false must appear as
  // false.
  row.result_error = false;
  EXPECT_NE(write_json(trace_row_json(row)).find(R"("result_error":false)"), std::string::npos);
}

// A surface is hidden by its prefix including the colon, so "label:" alone is enough while "label"
// is not. The match is case-sensitive, which leaves "Label:plan" visible.
TEST(TraceQueryReader, HiddenSurfaces) {
  EXPECT_TRUE(is_hidden_surface("label:"));
  EXPECT_TRUE(is_hidden_surface("label:plan"));
  EXPECT_TRUE(is_hidden_surface("shadow:tool"));
  EXPECT_FALSE(is_hidden_surface("label"));
  EXPECT_FALSE(is_hidden_surface("shadow"));
  EXPECT_FALSE(is_hidden_surface("Label:plan"));
  EXPECT_FALSE(is_hidden_surface("complete"));
}

}  // namespace
}  // namespace zelph
