// The administration endpoints over loopback: routing explanation, learning,
// route memory, trace listing, statistics and decision reload, served by the
// real application in front of a Router.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/admin_fixture.hpp"

namespace zelph {
namespace {

using test::AdminEndpointsTest;
using test::error_body;
using test::error_message;
using test::kJson;
namespace json = boost::json;

// The keys come back in document order, so comparing the whole list checks their order as well as
// their presence.
std::vector<std::string> admin_keys_of(const json::value& v) { return test::json_keys(v); }

constexpr const char* kAsk = R"({"messages":[{"role":"user","content":"Which river flows through Paris in 2024?"}]})";

// ---- routing explanation ----

TEST_F(AdminEndpointsTest, ExplanationKeysInOrder) {
  start();
  json::value v = ok_json(post("/v1/route", kAsk));
  EXPECT_EQ(admin_keys_of(v), (std::vector<std::string>{"target_tier", "candidates", "rejected", "signals", "reasons",
                                                   "abstain", "clarify"}));
  const json::array& candidates = v.at("candidates").as_array();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(admin_keys_of(candidates[0]), (std::vector<std::string>{"name", "tier", "estimated_cost_usd", "reason"}));
  EXPECT_EQ(candidates[0].at("name"), "fast-1");
  const json::value& signals = v.at("signals");
  EXPECT_EQ(admin_keys_of(signals),
            (std::vector<std::string>{"intent", "phase", "intent_source", "matched_rule", "query_tokens",
                                      "context_tokens", "history_tokens", "total_input_tokens", "n_chunks",
                                      "top_score", "weak_retrieval", "has_code", "required_tags", "ambiguous"}));
  // Fields without a value are sent as null and not left out, which is why the key list above is
  // complete even with no rule matched and no chunks given.
  EXPECT_TRUE(signals.at("matched_rule").is_null());
  EXPECT_EQ(signals.at("n_chunks"), 0);
  EXPECT_TRUE(signals.at("top_score").is_null());

  // An intent header is an override; a streamed request is still one object.
  json::value code = ok_json(post("/v1/route",
                                  R"({"messages":[{"role":"user","content":"Which river flows through Paris?"}],)"
                                  R"("stream":true})",
                                  {{"content-type", "application/json"}, {"x-zelph-intent", "code"}}));
  EXPECT_EQ(code.at("signals").at("intent"), "code");
  EXPECT_EQ(code.at("signals").at("intent_source"), "override");
}

TEST_F(AdminEndpointsTest, ExplanationRefusals) {
  start();
  // This body parses and has the right form, so it gets as far as the check for a user message and
  // the error names the field. Text that is not JSON is a 400 from the parser, and JSON of the
  // wrong form is a 422.
  test::HttpReply r = post("/v1/route", R"({"messages":[{"role":"system","content":"Be brief."}]})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "at least one user message is required", "messages"));

  r = post("/v1/route", "{not json");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(error_message(r).starts_with("Failed to parse the request body as JSON: ")) << r.body;

  r = post("/v1/route", "{}");
  EXPECT_EQ(r.status, 422u);
  EXPECT_TRUE(error_message(r).starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;

  // The empty header list leaves out the content type. The body is the valid one from above, so
  // only the header can cause the 415.
  r = post("/v1/route", kAsk, {});
  EXPECT_EQ(r.status, 415u);
  EXPECT_EQ(r.body, error_body(415, "invalid_request_error", "Expected request with `Content-Type: application/json`"));
}

TEST_F(AdminEndpointsTest, ExplanationLeavesNoTraceAndNoCounter) {
  start("store: {path: '" + temp_path("traces.db") + "'}\n");
  // The whole statistics text is kept for comparison, so a change in any counter listed there
  // would show.
  const std::string before = get("/v1/stats").body;
  ok_json(post("/v1/route", kAsk));
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(get("/v1/stats").body, before);
  // since_ms=0 and all=1 open both the time window and the surface filter, so a row written by the
  // explanation could not stay hidden.
  json::value traces = ok_json(get("/v1/traces?since_ms=0&all=1"));
  EXPECT_TRUE(traces.at("traces").as_array().empty()) << traces;
}

// ---- learning ----

// Without a persist file or a trace store nothing is stored, and the answer
// does not say otherwise.
constexpr const char* kNotPersisted =
    R"("persisted":false,"persist_error":"neither routing.learned_routes.persist_path nor a trace store is )"
    R"(configured: the routes are kept in memory only")";

TEST_F(AdminEndpointsTest, LearningAnEmptyListAnswersTheCounters) {
  start();
  // The unknown key "other" is ignored. Comparing the body as text also fixes the order of the
  // keys in the answer.
  test::HttpReply r = post("/v1/learn", R"({"turns":[],"other":1})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"learned":0,"skipped":0,"shapes":[],"stats":{"routes":0,"learned":0,"served":0,)"
                    R"("rejected_shape":0},)" + std::string(kNotPersisted) + "}");
}

TEST_F(AdminEndpointsTest, LearningBodiesThatAreRefused) {
  start();
  const std::string not_turns = error_body(400, "invalid_request_error", R"(body must be {"turns": [...]})");
  // Valid JSON without a "turns" array gets one and the same message, whatever is wrong with it.
  // The last body shows that the key is case-sensitive.
  for (const char* body : {R"([])", R"({})", R"({"turns":{}})", R"({"turns":null})", R"({"turns":"x"})", R"(5)",
                           R"({"Turns":[]})"}) {
    test::HttpReply r = post("/v1/learn", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, not_turns) << body;
  }
  EXPECT_EQ(post("/v1/learn", R"({"turns":[]})", {}).status, 415u);
  // JSON that breaks off is reported by the parser and does not get the message about turns.
  test::HttpReply bad = post("/v1/learn", R"({"turns":[)");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(error_message(bad).starts_with("Failed to parse the request body as JSON: ")) << bad.body;
}

// Repeats one turn n times in its array form: question, tool, arguments. The arguments are JSON
// inside a JSON string, which is why their quotes are escaped even in the raw literal. With n = 0
// the result is an empty list.
std::string turns_body(size_t n) {
  std::string body = R"({"turns":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += R"(["What is the weather in Paris?","weather","{\"city\":\"Paris\"}"])";
  }
  return body + "]}";
}

TEST_F(AdminEndpointsTest, AtMostTenThousandTurns) {
  start();
  json::value v = ok_json(post("/v1/learn", turns_body(10000)));
  // Only the sum is checked: each turn must be counted as learned or skipped, however the two are
  // divided. One turn more and the whole call is refused.
  EXPECT_EQ(v.at("learned").as_int64() + v.at("skipped").as_int64(), 10000);

  test::HttpReply r = post("/v1/learn", turns_body(10001));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "at most 10000 turns per call"));
}

// What any client that may chat can send: a template repeating a
// placeholder a hundred thousand times, and a 96 KB turn whose derived
// template would repeat a 48 KB path. Both turns are learned, neither keeps
// its template.
TEST_F(AdminEndpointsTest, LearnedTemplatesAreBounded) {
  // With min_observations at 1 a single turn is enough for a route, so both turns can appear in
  // the snapshot below.
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  std::string planted;
  // Nine bytes repeated 100,000 times make a template of 900,000 bytes.
  for (int i = 0; i < 100000; ++i) planted += "{{city}} ";
  std::string answer;
  // Each "ab" equals the value in the tool result below. Replacing all 16,000 of them by a path of
  // 49,152 bytes would make a template of about 786 MB.
  for (int i = 0; i < 16000; ++i) answer += "ab ";
  json::object turn{{"question", "What is the weather in Paris?"}, {"tool", "weather"}, {"arguments", R"({"city":"Paris"})"}};
  json::object with_template = turn;
  with_template["answer_template"] = planted;
  json::object derived = turn;
  // The added word gives this turn a shape of its own. With the same question both turns would
  // count towards one route and not the two expected below.
  derived["question"] = "What is the weather in Paris today?";
  derived["tool_result"] = R"({")" + std::string(48 << 10, 'k') + R"(":"ab"})";
  derived["answer"] = answer;
  json::object body{{"turns", json::array{with_template, derived}}};
  json::value v = ok_json(post("/v1/learn", json::serialize(body)));
  EXPECT_EQ(v.at("learned"), 2);
  // The counters in the answer do not tell whether a template was kept, so the routes are read
  // from the Router directly. The size check comes first because the loop would pass on an empty
  // list.
  const auto routes = router_->route_memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 2u);
  for (const LearnedRoute& r : routes) EXPECT_FALSE(r.answer_template) << r.shape;
}

TEST_F(AdminEndpointsTest, UnreadableTurnsAreSkipped) {
  routing_lines_ = "  learned_routes: {enabled: false}\n";
  start();
  // Learned routes are off, so the readable turns are skipped as well.
  json::value v = ok_json(post("/v1/learn", R"({"turns":[)"
                                            R"({"question":"q","tool":"t","arguments":{"a":1}},)"
                                            R"({"question":"q","tool":"t","arguments":"{}","tags":null},)"
                                            R"(["q","t","{}",[],null,null,null,false,null,null,[],null],)"
                                            R"(5,null,"q",)"
                                            R"({"question":"q","tool":"t","arguments":"{}"}]})"));
  EXPECT_EQ(v.at("learned"), 0);
  // Three objects, one array and the bare values 5, null and "q" make seven. A turn that cannot be
  // read is counted and does not cause the call to be refused.
  EXPECT_EQ(v.at("skipped"), 7);
  EXPECT_TRUE(v.at("shapes").as_array().empty());
  EXPECT_EQ(admin_keys_of(v.at("stats")), (std::vector<std::string>{"routes", "learned", "served", "rejected_shape"}));
}

// ---- route memory ----

TEST_F(AdminEndpointsTest, AnEmptyMemoryListsAndExportsNoRoutes) {
  start();
  EXPECT_EQ(get("/v1/routes").body, R"({"routes":[]})");
  test::HttpReply r = get("/v1/routes/export");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"routes":[]})");
}

TEST_F(AdminEndpointsTest, ImportBodiesAndTheirMessages) {
  start();
  struct Case {
    const char* body;
    const char* message;
  };
  // The snapshot may also come as an array, but with exactly one element: none and two are both
  // refused, each with its own message.
  const Case refused[] = {
      {"null", "invalid type: unit value, expected struct RouteSnapshot"},
      {"5", "invalid type: integer `5`, expected struct RouteSnapshot"},
      {R"("x")", R"(invalid type: string "x", expected struct RouteSnapshot)"},
      {"{}", "missing field `routes`"},
      {"[]", "invalid length 0, expected struct RouteSnapshot with 1 element"},
      {"[[],[]]", "invalid length 2, expected fewer elements in array"},
      {R"({"routes":{}})", "invalid type: map, expected a sequence"},
      {R"({"routes":[],"routes":true})", "invalid type: boolean `true`, expected a sequence"},
  };
  for (const Case& c : refused) {
    test::HttpReply r = post("/v1/routes/import", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, error_body(400, "invalid_request_error", c.message)) << c.body;
  }
  const std::string empty_import =
      R"({"imported":0,"dropped":0,"stats":{"routes":0,"learned":0,"served":0,"rejected_shape":0},)" + std::string(kNotPersisted) +
      "}";
  // When "routes" appears twice the last value counts. True followed by a list is accepted here,
  // while a list followed by true is refused above.
  for (const char* body : {R"({"routes":[]})", "[[]]", R"({"routes":true,"routes":[]})"}) {
    test::HttpReply r = post("/v1/routes/import", body);
    EXPECT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.body, empty_import) << body;
  }
  // The same "{}" gets a 400 when sent as JSON, so the content type is checked before the body.
  EXPECT_EQ(post("/v1/routes/import", "{}", {}).status, 415u);
}

// ---- trace listing ----

TEST_F(AdminEndpointsTest, TracesWithoutAStore) {
  start();
  test::HttpReply r = get("/v1/traces");
  // A missing store is an error of its own. A store that holds no rows answers with an empty list
  // instead.
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, error_body(404, "not_configured", "no `store` configured"));
}

// Five rows at fixed distances before a clock that stands still, so the default window covers the
// same rows on each run.
class TraceListingTest : public AdminEndpointsTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000'000;
  void SetUp() override {
    start("store: {path: '" + temp_path("traces.db") + "'}\n", &clock_);
    // record() dereferences trace_store, so a missing store has to stop here. GoogleTest does not
    // run the test body after a fatal failure in SetUp.
    ASSERT_TRUE(router_->trace_store);
    // Ascending ts_ms: one row before the default window, then a label, a
    // shadow row, a surface without colon, and a served row.
    record("old", kNow - 7'200'000, "complete");
    // This row is 30 minutes old and inside the default window, unlike "old" at two hours. Its
    // surface is what hides it from the default listing.
    record("lbl", kNow - 1'800'000, "label:plan");
    record("shd", kNow - 1'200'000, "shadow:tool");
    // This surface has no colon and is listed by default, although "label:plan" is not.
    record("bare", kNow - 600'000, "label");
    record("new", kNow - 300'000, "complete");
  }
  // Writes to the store directly, because the Router's own recording methods choose the id and
  // take the time from the clock.
  void record(const std::string& id, int64_t ts_ms, const std::string& surface) {
    TraceRow row;
    row.id = id;
    row.ts_ms = ts_ms;
    row.surface = surface;
    router_->trace_store->record(std::move(row));
  }
  // The ids keep the order of the listing, so the expected lists also check that rows come oldest
  // first.
  std::vector<std::string> ids(const std::string& target) {
    json::value v = ok_json(get(target));
    EXPECT_EQ(admin_keys_of(v), (std::vector<std::string>{"traces", "dropped"}));
    std::vector<std::string> out;
    for (const json::value& row : v.at("traces").as_array()) out.emplace_back(row.at("id").as_string());
    return out;
  }
  using Ids = std::vector<std::string>;
  ManualClock clock_{kNow};
};

TEST_F(TraceListingTest, DefaultsWindowsAndTheSurfaceFilter) {
  EXPECT_EQ(ids("/v1/traces"), (Ids{"bare", "new"}));
  EXPECT_EQ(ids("/v1/traces?all=1"), (Ids{"lbl", "shd", "bare", "new"}));
  EXPECT_EQ(ids("/v1/traces?all=true"), (Ids{"lbl", "shd", "bare", "new"}));
  // Only "1" and lower-case "true" switch the filter off. Other values are no error and leave it
  // on.
  EXPECT_EQ(ids("/v1/traces?all=TRUE"), (Ids{"bare", "new"}));
  EXPECT_EQ(ids("/v1/traces?all=yes"), (Ids{"bare", "new"}));
  EXPECT_EQ(ids("/v1/traces?since_ms=0"), (Ids{"old", "bare", "new"}));
  // A negative start is accepted and gives the same rows as 0, whereas a negative limit is
  // refused.
  EXPECT_EQ(ids("/v1/traces?since_ms=-1"), (Ids{"old", "bare", "new"}));
  // The filter runs after the limit: two rows are read, one is shown.
  EXPECT_EQ(ids("/v1/traces?since_ms=0&limit=2"), (Ids{"old"}));
  // %2B is an encoded plus sign, so the limit arrives as "+2" and is read as 2. In the next line a
  // limit of 0 means no rows, not unlimited ones.
  EXPECT_EQ(ids("/v1/traces?since_ms=0&limit=%2B2&all=1"), (Ids{"old", "lbl"}));
  EXPECT_EQ(ids("/v1/traces?since_ms=0&limit=0&all=1"), (Ids{}));
  EXPECT_EQ(ids("/v1/traces?since_ms=0&all=1&limit=99999").size(), 5u);
  json::value v = ok_json(get("/v1/traces"));
  EXPECT_EQ(v.at("dropped"), 0);
  EXPECT_EQ(admin_keys_of(v.at("traces").as_array()[0]).size(), 23u);
}

TEST_F(TraceListingTest, AParameterItCannotReadIsRefused) {
  for (const char* target : {"/v1/traces?limit=-1", "/v1/traces?limit=0x10", "/v1/traces?since_ms=abc&limit=2"}) {
    test::HttpReply r = get(target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("error").at("type"), "invalid_request_error");
    // The last target also has a readable limit, so the error has to name since_ms, the parameter
    // that failed.
    const std::string param = std::string(target).find("since_ms") != std::string::npos ? "since_ms" : "limit";
    EXPECT_EQ(v.at("error").at("param"), param.c_str()) << r.body;
    EXPECT_NE(std::string(v.at("error").at("message").as_string()).find("`" + param + "`"), std::string::npos) << r.body;
  }
}

TEST_F(TraceListingTest, AStoreThatCannotBeReadAnswers500) {
  ASSERT_EQ(ids("/v1/traces").size(), 2u);
  // The store object stays in the Router and only its file goes. The answer is therefore a store
  // error and not the 404 for a missing store.
  std::filesystem::remove(router_->trace_store->path());
  test::HttpReply r = get("/v1/traces");
  EXPECT_EQ(r.status, 500u) << r.body;
  json::value v = json::parse(r.body);
  EXPECT_EQ(v.at("error").at("type"), "store_error");
  EXPECT_EQ(v.at("error").at("code"), 500);
  EXPECT_FALSE(v.at("error").at("message").as_string().empty());
}

// ---- statistics and decision reload ----

TEST_F(AdminEndpointsTest, StatisticsRightAfterStart) {
  PromptSet prompts;
  // The names are added as b, ab, a, while the answer below must list them sorted as a, ab, b.
  prompts.prompts["b"] = Prompt{};
  prompts.prompts["ab"] = Prompt{};
  prompts.prompts["a"] = Prompt{};
  start("", nullptr, std::move(prompts),
        "  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
        "  - {name: lim-1, provider: p, model: m2, tier: fast, context_window: 8000, max_concurrency: 4}\n");
  test::HttpReply r = get("/v1/stats");
  EXPECT_EQ(r.status, 200u);
  // Before the first call only lim-1, the model with a max_concurrency, is listed, and fast-1 is
  // not. Latency and cost are written as 0.0 and the counters as 0, which matters because the body
  // is compared as text.
  EXPECT_EQ(r.body,
            R"({"models":{"lim-1":{"calls":0,"ok":0,"errors":0,"refusals":0,"low_confidence":0,"timeouts":0,)"
            R"("ewma_latency_ms":0.0,"total_cost_usd":0.0,"in_flight":0}},)"
            R"("cache":{"entries":0,"exact_hits":0,"semantic_hits":0,"misses":0,"stores":0},)"
            R"("learned_routes":{"routes":0,"learned":0,"served":0,"rejected_shape":0},)"
            R"("decision_models":{"plan":null,"tool":null,"skill":null},"prompts":["a","ab","b"]})");
  EXPECT_EQ(get("/v1/stats").body, r.body);
}

// delta_json is inserted unchanged and so must be valid JSON. The null finish_reason marks the
// answer as not finished.
std::string admin_chunk(std::string_view delta_json) {
  return std::string(R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)") +
         std::string(delta_json) + R"(,"finish_reason":null}]})";
}

TEST_F(AdminEndpointsTest, InFlightCountsTheCallsRunningNow) {
  start("", nullptr, {},
        "  - {name: lim-1, provider: p, model: m1, tier: fast, context_window: 8000, max_concurrency: 4}\n");
  // Two streamed answers that start and then hang hold two permits.
  std::vector<std::unique_ptr<test::HttpTestClient>> callers;
  for (int i = 0; i < 2; ++i) {
    test::CannedResponse hanging = test::CannedResponse::sse({admin_chunk(R"({"content":"The"})")});
    // After its first chunk the upstream stays silent without closing, so the call keeps running
    // and holds its permit.
    hanging.end = test::CannedResponse::End::Hang;
    fake_.push(hanging);
    callers.push_back(std::make_unique<test::HttpTestClient>(server_->port()));
    callers.back()->send(test::request_text(
        "POST", "/v1/chat/completions", kJson,
        R"({"messages":[{"role":"user","content":"Which river flows through Paris?"}],"stream":true})"));
    // Once the head of the answer has arrived the call is under way. This is why the count can be
    // read below without waiting.
    ASSERT_EQ(callers.back()->read_head().status, 200u);
  }
  auto in_flight = [&] {
    return json::parse(get("/v1/stats").body).at("models").at("lim-1").at("in_flight").as_int64();
  };
  EXPECT_EQ(in_flight(), 2);
  callers.clear();  // the clients go away and their permits come back
  // The server needs a moment to notice the closed connections, so the count is polled until it
  // reaches 0.
  EXPECT_TRUE(test::FakeUpstream::wait_until([&] { return in_flight() == 0; }));
}

TEST_F(AdminEndpointsTest, ReloadWithoutAStoreReplacesNothing) {
  start();
  const std::string expected =
      R"({"reloaded":{"plan":false,"tool":false},"models":{"plan":null,"tool":null,"skill":null}})";
  for (const std::string& body : {std::string(), std::string(R"({"x":1})")}) {
    // The empty body is sent without a content type and is still accepted, unlike in the other
    // posts. The JSON body changes nothing in the answer, and having nothing to reload is reported
    // as false with status 200.
    test::HttpReply r = post("/v1/decisions/reload", body, body.empty() ? test::Headers{} : kJson);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, expected);
  }
}

}  // namespace
}  // namespace zelph
