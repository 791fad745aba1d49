// The plan stage through the whole gateway: the HTTP server with the real
// handlers, the fake upstream as the planner model (and the fallback model),
// a loopback fake executor, and a fake decision engine where decisions are on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/load.hpp"
#include "decide/plan_routes.hpp"
#include "decide/stages.hpp"
#include "execution/cache_step.hpp"
#include "execution/route.hpp"
#include "execution/stream_route.hpp"
#include "learn/trace_support.hpp"
#include "planner/fits.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "server/listener.hpp"
#include "server/routes.hpp"
#include "store/sqlite.hpp"
#include "store/store_reader.hpp"
#include "support/fake_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"
#include "support/scripted_provider.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::CannedResponse;

// orders_by_day fills from a date and has a template; customer_orders fills
// from a code that is always longer than its parameter may be.
constexpr const char* kOperations =
    "  operations:\n"
    "    - name: orders_by_day\n"
    "      description: Orders placed on one day\n"
    "      params: {day: {type: string, pattern: '\\d{4}-\\d{2}-\\d{2}'}}\n"
    "      answer_template: '{{count}} orders on {{params.day}}'\n"
    "    - name: customer_orders\n"
    "      description: Orders of one customer\n"
    "      params: {customer: {type: string, max_len: 5}}\n";

// Builds the chat completion body a model would send. The content passes through the JSON
// serializer, so a plan's own quotes are escaped and it arrives as a string. The usage is fixed at
// 100 prompt and 20 completion tokens; with the prices set in start(), 1.0 and 2.0 per million,
// one such reply costs 0.0001 + 0.00004 = 0.00014, which the first test checks.
std::string completion(const std::string& content) {
  json::object message{{"role", "assistant"}, {"content", content}};
  json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  json::object body{{"id", "chatcmpl-plan"},
                    {"object", "chat.completion"},
                    {"model", "m1"},
                    {"choices", json::array{choice}},
                    {"usage", json::object{{"prompt_tokens", 100}, {"completion_tokens", 20}}}};
  return json::serialize(body);
}

// The text of a log line's field, as it was given.
std::string field(const log::Record& record, const std::string& name) {
  for (const log::Field& f : record.fields) {
    if (f.name == name) {
      if (const auto* text = std::get_if<std::string>(&f.value)) return *text;
    }
  }
  return "(missing)";
}

// What a test sees of one HTTP reply. For a status other than 200, text holds the raw body, while
// served_by stays empty and extension null, so check the status before reading into extension.
struct Answer {
  unsigned status = 0;
  std::string text;
  std::string served_by;
  json::value extension;
};

// Runs the gateway in process against three loopback fakes: model_ plays the planner and the
// fallback model alike, executor_ runs the plans, and engine_ gives the decisions. A test calls
// start() or start_with_engine(), queues the replies it expects to be used, asks over HTTP, and
// then checks the answer, the request counts of the fakes and the rows in the trace database.
class PlanStageTest : public ::testing::Test {
 protected:
  // The three arguments land at different depths of the YAML, so their indentation matters.
  // planner_extra follows the operations list: four blanks and a dash add an operation, two blanks
  // add a planner key. extra holds top-level sections, and routing_extra goes inside routing,
  // before the store section.
  void start(const std::string& planner_extra = "", const std::string& extra = "",
             const std::string& routing_extra = "") {
    dir_ = test::make_temp_dir();
    const std::string yaml =
        "providers:\n  p: {kind: openai}\n"
        "models:\n  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000,"
        " cost: {input: 1.0, output: 2.0}}\n"
        "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n" +
        routing_extra + "store: {path: '" + dir_ + "/traces.db'}\n" +
        // The planner's time is the request's: a sanitizer's first request in a
        // busy process may take seconds.
        "planner:\n  enabled: true\n  model: fast-1\n  timeout_ms: 30000\n  executor: {url: '" +
        executor_.base_url() +
        "/run', timeout_ms: 5000}\n" + kOperations + planner_extra + extra;
    // A failed ASSERT leaves start() early with server_ still empty, which TearDown allows for.
    auto router = test::router_over_fake(model_, yaml, ioc_.get_executor());
    ASSERT_TRUE(router.ok()) << router.error().chain_text();
    router_ = std::move(router).value();
    ASSERT_TRUE(router_->plan_catalog);
    // Port 0 lets the system pick a free port; ask() reads the chosen one from server_->port().
    auto server = HttpServer::start(ioc_.get_executor(), "127.0.0.1", 0,
                                    build_http_app(router_, gateway_routes(router_)));
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
    // The threads start last, once router and server are built. They are needed because the test's
    // own thread blocks in the HTTP client and in future waits, so the io_context must be run
    // elsewhere.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Sets no consensus_confidence, so these tests run on the default threshold, which shows up as
  // 0.55 in a log text checked below. In mode act a confident decision is served; in mode shadow
  // it is merely compared with the planner's plan.
  void start_with_engine(const std::string& mode, const std::string& planner_extra = "",
                         const std::string& routing_extra = "") {
    start(planner_extra, "decisions: {engine: external, mode: " + mode + ", url: '" + engine_.base_url() + "'}\n",
          routing_extra);
  }
  // The order matters. The server's stop() is a coroutine and needs the threads still running. The
  // work guard must go before the joins, or run() would not return and join() would hang. The
  // router is released before its directory, which holds the trace database, is removed.
  void TearDown() override {
    if (server_) {
      auto f = asio::co_spawn(ioc_, server_->stop(), asio::use_future);
      EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    }
    work_.reset();
    for (auto& t : threads_) t.join();
    router_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // more is pasted in right after the messages value, so it must be empty or start with a comma,
  // as in ,"user":"jane". The default intent header is one the planner accepts; a test that passes
  // its own headers replaces it and has to name the intent again.
  Answer ask(const std::string& messages_json, const std::string& more = "",
             std::vector<std::pair<std::string, std::string>> headers = {{"x-zelph-intent", "lookup"}}) {
    headers.emplace_back("content-type", "application/json");
    test::HttpTestClient client(server_->port());
    test::HttpReply r =
        client.request("POST", "/v1/chat/completions", headers, R"({"messages":)" + messages_json + more + "}");
    Answer a;
    a.status = r.status;
    if (r.status != 200) {
      a.text = r.body;
      return a;
    }
    // Parsing and at() throw on a body of another form, so a 200 reply without choices or without
    // the zelphgw extension fails the test here instead of giving an empty Answer.
    json::value body = json::parse(r.body);
    a.text = std::string(body.at("choices").at(0).at("message").at("content").as_string());
    a.extension = body.at("zelphgw");
    a.served_by = std::string(a.extension.at("model").as_string());
    return a;
  }
  // Serializes the question as JSON, so it may contain quotes, unlike the messages handed to
  // ask(), which are pasted in as they are.
  Answer ask_question(const std::string& question,
                      std::vector<std::pair<std::string, std::string>> headers = {{"x-zelph-intent", "lookup"}}) {
    json::array messages{json::object{{"role", "user"}, {"content", question}}};
    return ask(json::serialize(messages), "", std::move(headers));
  }

  // Requests the planner model received (they carry the plan schema).
  size_t planner_calls() const {
    size_t n = 0;
    // The planner and the cascade send to the same fake, so its request_count() mixes both. The
    // schema marker in the body tells them apart; each match adds true, which is 1.
    for (const auto& r : model_.requests()) n += r.body.find("\"json_schema\"") != std::string::npos;
    return n;
  }
  // Queues a plan as the model's next reply. Tests that end in the cascade queue nothing for it:
  // the fake then gives its default reply, which counts as an answer from fast-1.
  void plan_reply(const std::string& plan_json) { model_.push(CannedResponse::json(200, completion(plan_json))); }
  // The label is pasted in without escaping, so it must be plain text. std::to_string writes six
  // decimals, so 0.914 is sent as 0.914000.
  void engine_answer(const std::string& label, double confidence) {
    engine_.push(CannedResponse::json(
        200, R"({"operation":{"choice":")" + label + R"(","confidence":)" + std::to_string(confidence) + "}}"));
  }

  // Trace rows of `surface` as "tool|tool_args|outcome".
  std::vector<std::string> rows(const std::string& surface) {
    // The flush comes first so that rows the store still holds are in the database before the
    // second, read-only connection looks for them.
    router_->trace_store->flush();
    auto conn = open_store_readonly(dir_ + "/traces.db");
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded with
    // EXPECT and the function then returns what it has, here an empty list.
    EXPECT_TRUE(conn.ok());
    std::vector<std::string> out;
    if (!conn.ok()) return out;
    auto all = query_traces(*conn, 0, -1);
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (const TraceRow& row : *all) {
      if (row.surface != surface) continue;
      // Columns without a value become empty text, so a label row, which carries no arguments,
      // reads orders_by_day||label with nothing between the bars.
      out.push_back(row.tool.value_or("") + "|" + row.tool_args.value_or("") + "|" + row.outcome);
    }
    return out;
  }
  std::vector<std::string> heal_details() {
    router_->trace_store->flush();
    auto conn = open_store_readonly(dir_ + "/traces.db");
    EXPECT_TRUE(conn.ok());
    std::vector<std::string> out;
    if (!conn.ok()) return out;
    // Ordering by rowid gives the entries in the order they were written, so a test can compare
    // the whole list. Subject and detail are joined in SQL, which makes the result a single
    // column.
    auto st = conn->prepare("SELECT subject || ' | ' || detail FROM heal_log ORDER BY rowid");
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return out;
    while (true) {
      auto row = st->step();
      // A read error ends the loop just as the last row does; the entries read so far are
      // returned.
      if (!row.ok() || !*row) break;
      out.emplace_back(st->column_bytes(0));
    }
    return out;
  }

  // Members are destroyed in reverse order, so server_ and router_ go before the io_context whose
  // executor they were given, and the io_context goes before the fakes. Keep that order when
  // adding a member.
  test::FakeUpstream model_;
  test::FakeUpstream executor_;
  test::FakeUpstream engine_;
  asio::io_context ioc_;
  // Keeps run() from returning while no request is under way; without it the two threads could end
  // before the first question arrives.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::string dir_;
};

// The date fits the pattern of orders_by_day, so this one question serves both the planner tests
// and those where a decision fills the day from the text.
constexpr const char* kDayQuestion = "orders on 2024-05-01";

// Follows one question along the whole road: planner call, check against the catalog, executor,
// template, and then the traces and statistics it leaves behind.
TEST_F(PlanStageTest, APlannerPlanIsExecutedAndRenderedWithOneAttempt) {
  start();
  // The blanks around the date are deliberate. The pattern admits none, so the plan passes only
  // because the value is trimmed first; the attempt detail and the executor's params below both
  // show it trimmed. The plan also comes wrapped in a "plan" object here, while most other tests
  // send it bare.
  plan_reply(R"({"plan":{"op":"orders_by_day","params":{"day":" 2024-05-01 "}}})");
  executor_.push(CannedResponse::json(200, R"({"ok":true,"data":{"count":3}})"));
  Answer a = ask_question(kDayQuestion);
  ASSERT_EQ(a.status, 200u) << a.text;
  EXPECT_EQ(a.text, "3 orders on 2024-05-01");
  EXPECT_EQ(a.served_by, "planner:orders_by_day");
  EXPECT_DOUBLE_EQ(a.extension.at("confidence").at("score").as_double(), 0.95);
  const json::array& attempts = a.extension.at("attempts").as_array();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].at("model"), "planner:orders_by_day");
  EXPECT_EQ(attempts[0].at("detail"), R"(plan orders_by_day {"day":"2024-05-01"} executed)");
  // 100 in at 1 $/M and 20 out at 2 $/M.
  EXPECT_NEAR(a.extension.at("cost_usd").to_number<double>(), 0.00014, 1e-12);
  EXPECT_EQ(model_.request_count(), 1u);  // the planner call and no other

  // The planner request: the question alone, 400 tokens, no temperature,
  // the plan schema under a fixed wrapper.
  json::value sent = json::parse(model_.requests()[0].body);
  const json::object& req = sent.as_object();
  EXPECT_FALSE(req.contains("temperature"));
  // Either name of the token limit is accepted, since the test is about the value of 400 and not
  // about which spelling the provider layer sends.
  const json::value* limit = req.contains("max_completion_tokens") ? req.if_contains("max_completion_tokens")
                                                                    : req.if_contains("max_tokens");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->to_number<int64_t>(), 400);
  const std::string format = json::serialize(req.at("response_format"));
  EXPECT_TRUE(format.starts_with(R"({"type":"json_schema","json_schema":{"name":"plan","schema":{)")) << format;
  EXPECT_TRUE(format.ends_with(R"(},"strict":true}})")) << format;
  const json::array& messages = req.at("messages").as_array();
  EXPECT_EQ(messages.back().at("content"), kDayQuestion);

  // The executor got the normalised parameters and a fresh trace id.
  ASSERT_EQ(executor_.request_count(), 1u);
  json::value run = json::parse(executor_.requests()[0].body);
  EXPECT_EQ(json::serialize(run.at("params")), R"({"day":"2024-05-01"})");
  EXPECT_EQ(run.at("question"), kDayQuestion);
  // 32 lowercase hex digits. The value differs from run to run, so its form is all that can be
  // checked.
  EXPECT_TRUE(std::regex_match(std::string(run.at("trace_id").as_string()), std::regex("[0-9a-f]{32}")));
  // The request names neither a user nor a cache key, and the executor is told so with explicit
  // nulls rather than with absent keys.
  EXPECT_TRUE(run.at("user").is_null());
  EXPECT_TRUE(run.at("tenant").is_null());

  EXPECT_EQ(rows("label:plan"), std::vector<std::string>{"orders_by_day||label"});
  // Although served_by names the planner, the call counts as a success of the model that wrote the
  // plan.
  EXPECT_EQ(router_->stats_snapshot().at("fast-1").ok, 1u);
}

// Shows the choice of rendering. An answer from the executor comes first, then the operation's
// template, and for an operation without one the rows as a table. ACME has four characters and so
// stays within the customer limit of five.
TEST_F(PlanStageTest, RenderingWithoutATemplateAndTheExecutorsOwnAnswer) {
  start();
  // No template: the rows as a table.
  plan_reply(R"({"op":"customer_orders","params":{"customer":"ACME"}})");
  // There is no ok field here, and the reply still counts as a success; another test shows that
  // ok: false does not.
  executor_.push(CannedResponse::json(200, R"({"data":[{"id":"A-1","total":3},{"id":"A-2","total":5}]})"));
  Answer a = ask_question("orders of customer ACME");
  EXPECT_EQ(a.served_by, "planner:customer_orders");
  EXPECT_EQ(a.text, "| id | total |\n| --- | --- |\n| A-1 | 3 |\n| A-2 | 5 |\n") << a.text;

  // The executor's own answer wins over the template.
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-02"}})");
  executor_.push(CannedResponse::json(200, R"({"answer":"Two orders.","data":{"count":2}})"));
  a = ask_question("orders on 2024-05-02");
  EXPECT_EQ(a.text, "Two orders.");

  // A template the data cannot fill: the cascade answers, nothing is
  // labelled, and the planner call still counts as good.
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-03"}})");
  // The template asks for count, but the data has total alone, so no text can be made and the
  // executed plan is dropped.
  executor_.push(CannedResponse::json(200, R"({"data":{"total":2}})"));
  a = ask_question("orders on 2024-05-03");
  EXPECT_EQ(a.served_by, "fast-1");
  std::vector<std::string> labels = rows("label:plan");
  // Sorted so that the check does not hang on the order of the rows. Three plans were executed but
  // two labels exist: the plan that could not be rendered left none.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"customer_orders||label", "orders_by_day||label"}));
  EXPECT_EQ(router_->stats_snapshot().at("fast-1").errors, 0u);
}

// A reply of megabytes is read and rendered off the request's shard and
// answers as a small one does: the first rows as a table.
TEST_F(PlanStageTest, AReplyOfMegabytesIsRenderedFromItsFirstRows) {
  start();
  plan_reply(R"({"op":"customer_orders","params":{"customer":"ACME"}})");
  // Builds the reply and the expected table side by side. The 50000 rows with five-digit numbers
  // take 31 bytes each with their comma, 1550000 in all, so the body passes the size asserted
  // below even without the shorter rows.
  std::string body = R"({"data":[)";
  std::string want = "| id | total |\n| --- | --- |\n";
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"A-)" + std::to_string(i) + R"(","total":)" + std::to_string(i) + "}";
    // The first 50 rows, numbers 0 to 49, are expected in the table; the note added after the loop
    // still counts all 60000.
    if (i < 50) want += "| A-" + std::to_string(i) + " | " + std::to_string(i) + " |\n";
  }
  body += "]}";
  want += "\n(50 of 60000 rows shown)";
  // Guards the test itself: if someone shortens the rows, it fails here instead of quietly turning
  // into a test of a small reply.
  ASSERT_GT(body.size(), 1500000u);
  executor_.push(CannedResponse::json(200, body));
  Answer a = ask_question("orders of customer ACME");
  ASSERT_EQ(a.status, 200u) << a.text;
  EXPECT_EQ(a.served_by, "planner:customer_orders");
  EXPECT_EQ(a.text, want);
}

// Each refused case differs from a plain single question in one respect, so a failure points to
// the rule that broke. All of them must still get status 200, because a question kept out of the
// stage goes on to the cascade.
TEST_F(PlanStageTest, TheGateLetsOnlySingleTurnPlainQuestionsOfThePlannersIntentsIn) {
  start();
  const std::string user = R"({"role":"user","content":"orders on 2024-05-01"})";
  struct Case {
    const char* name;
    std::string messages;
    std::string more;
    std::string intent;
    bool enters;
  } cases[] = {
      {"system and user", "[{\"role\":\"system\",\"content\":\"Be brief.\"}," + user + "]", "", "lookup", true},
      {"tools", "[" + user + "]",
       R"(,"tools":[{"type":"function","function":{"name":"t","parameters":{"type":"object"}}}])", "lookup", false},
      {"pinned model", "[" + user + "]", R"(,"model":"fast-1")", "lookup", false},
      {"two user messages", "[" + user + "," + user + "]", "", "lookup", false},
      {"an assistant turn", "[" + user + R"(,{"role":"assistant","content":"Which day?"},)" + user + "]", "", "lookup",
       false},
      {"intent outside the list", "[" + user + "]", "", "chitchat", false},
  };
  for (const Case& c : cases) {
    // The counter runs on over all cases, so each case is judged by its difference: 1 if the
    // question entered the stage and 0 if not.
    const size_t before = planner_calls();
    Answer a = ask(c.messages, c.more, {{"x-zelph-intent", c.intent}});
    EXPECT_EQ(a.status, 200u) << c.name << ": " << a.text;
    EXPECT_EQ(planner_calls() - before, c.enters ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(executor_.request_count(), 0u);  // the fake model's prose is no plan
}

TEST_F(PlanStageTest, MultiTurnConversationsEnterWhenAllowed) {
  // The two blanks make this a key of the planner section, after the operations list. The
  // conversation is the one the gate test above sees refused.
  start("  multi_turn: true\n");
  const std::string user = R"({"role":"user","content":"orders on 2024-05-01"})";
  ask("[" + user + R"(,{"role":"assistant","content":"Which day?"},)" + user + "]");
  EXPECT_EQ(planner_calls(), 1u);
}

TEST_F(PlanStageTest, UnsupportedIsLabelledAndFallsThrough) {
  // The capture level has to admit the line that is looked for: this message is logged at info,
  // while the failure tests below look for warnings.
  log::ScopedCapture capture("info");
  start();
  plan_reply(R"({"plan":{"op":"UNSUPPORTED","params":{}}})");
  Answer a = ask_question("why are orders down on 2024-05-01");
  EXPECT_EQ(a.served_by, "fast-1");
  EXPECT_EQ(executor_.request_count(), 0u);
  // A refusal by the planner is recorded as a label of its own, though nothing was executed. This
  // differs from a plan whose execution failed, which leaves no label.
  EXPECT_EQ(rows("label:plan"), std::vector<std::string>{"UNSUPPORTED||label"});
  EXPECT_EQ(capture.sink().find("planner: unsupported; falling through to the agent").size(), 1u);
}

TEST_F(PlanStageTest, ExecutorFailuresFallThroughWithTheirText) {
  log::ScopedCapture capture("warn");
  start();
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-01"}})");
  // The HTTP status is 200, yet ok: false makes it a failure. The error value appears in the log
  // as JSON, hence the quotes around db down in the expected text.
  executor_.push(CannedResponse::json(200, R"({"ok":false,"error":"db down"})"));
  Answer a = ask_question(kDayQuestion);
  EXPECT_EQ(a.served_by, "fast-1");
  auto lines = capture.sink().find("executor failed; falling through");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "op"), "orders_by_day");
  EXPECT_EQ(field(lines[0], "why"), R"(executor error: "db down")");
  // The plan itself was valid, but a plan is labelled only once it has been executed and rendered.
  EXPECT_TRUE(rows("label:plan").empty());
}

TEST_F(PlanStageTest, ActModeServesADecidedPlanWithoutAModel) {
  start_with_engine("act");
  // The engine picks only the operation; the day comes from the question's text. The confidence is
  // shown with two decimals, so 0.914 reads 0.91 in the detail below.
  engine_answer("orders_by_day", 0.914);
  executor_.push(CannedResponse::json(200, R"({"data":{"count":1}})"));
  Answer a = ask_question(kDayQuestion, {{"x-zelph-intent", "lookup"}, {"x-zelph-user", "ann"},
                                         {"x-zelph-cache-key", "acme"}});
  ASSERT_EQ(a.status, 200u) << a.text;
  EXPECT_EQ(a.text, "1 orders on 2024-05-01");
  EXPECT_EQ(a.served_by, "decision:orders_by_day");
  EXPECT_EQ(model_.request_count(), 0u);
  const std::string detail = std::string(a.extension.at("attempts").at(0).at("detail").as_string());
  // The time taken varies, so the pattern accepts any whole number of microseconds and fixes the
  // rest of the text.
  EXPECT_TRUE(std::regex_match(detail, std::regex(R"(decided at 0\.91 in [0-9]+ us; plan orders_by_day )"
                                                  R"(\{"day":"2024-05-01"\} executed)")))
      << detail;
  const test::ReceivedRequest run = executor_.requests().at(0);
  // User and tenant reach the executor twice, as headers and in the body. The tenant is the value
  // of the request's x-zelph-cache-key header.
  EXPECT_EQ(run.header("x-zelph-user"), "ann");
  EXPECT_EQ(run.header("x-zelph-tenant"), "acme");
  EXPECT_NE(run.body.find(R"("user":"ann","tenant":"acme")"), std::string::npos);
  // Decided plans write no label row and no shadow row.
  EXPECT_TRUE(rows("label:plan").empty());
  EXPECT_TRUE(rows("shadow:plan").empty());
}

TEST_F(PlanStageTest, ARefusedDecidedPlanIsNeverRetriedWithThePlanner) {
  log::ScopedCapture capture("warn");
  start_with_engine("act");
  engine_answer("customer_orders", 0.95);
  // ORD-123456 has ten characters and customer allows five, so the engine's confident choice of
  // operation fails on its parameter. The question then goes to the cascade and not to the
  // planner, which the count of 0 planner calls proves.
  Answer a = ask_question("orders of customer ORD-123456");
  EXPECT_EQ(a.served_by, "fast-1");
  EXPECT_EQ(planner_calls(), 0u);
  EXPECT_EQ(executor_.request_count(), 0u);
  auto lines = capture.sink().find("plan rejected by the catalog; falling through");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "why"), "customer too long");
}

TEST_F(PlanStageTest, ActModeUnsupportedSkipsThePlanner) {
  log::ScopedCapture capture("info");
  start_with_engine("act");
  engine_answer("UNSUPPORTED", 0.97);
  // The question holds neither a date nor a code, so no operation fits its structure. That
  // matters: in the operation decision test, UNSUPPORTED at the same 0.97 is not accepted when one
  // operation does fit.
  Answer a = ask_question("why did the weather change");
  EXPECT_EQ(a.served_by, "fast-1");
  EXPECT_EQ(planner_calls(), 0u);
  EXPECT_EQ(capture.sink().find("decision engine: no operation fits; skipping the planner call").size(), 1u);
  EXPECT_TRUE(rows("shadow:plan").empty());
}

TEST_F(PlanStageTest, AnUnsureDecisionHandsOverToThePlannerAndIsComparedWithIt) {
  log::ScopedCapture capture("info");
  start_with_engine("act");
  // 0.3 is below the default threshold of 0.55, so the decision is set aside but kept for
  // comparison. The planner is scripted to choose another operation, which makes visible whose
  // plan was served.
  engine_answer("orders_by_day", 0.3);
  plan_reply(R"({"op":"customer_orders","params":{"customer":"ACME"}})");
  // An empty list of rows is still a valid result: the planner's plan is served and the cascade is
  // not asked.
  executor_.push(CannedResponse::json(200, R"({"data":[]})"));
  Answer a = ask_question("orders on 2024-05-01");
  EXPECT_EQ(a.served_by, "planner:customer_orders");
  auto lines = capture.sink().find("decision engine not confident; using the planner model");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "why"), "orders_by_day at 0.30 below 0.55");
  // Reads as the decision's operation, the planner's operation and the verdict.
  EXPECT_EQ(rows("shadow:plan"), std::vector<std::string>{"orders_by_day|customer_orders|disagree"});
}

// A request whose own constraints rule out every model (tags none has) is
// still answered by the stage's model-free ways, but a decision that does
// not settle the question gets the refusal, not the planner call: that is a
// paid call the request excluded.
TEST_F(PlanStageTest, ARequestThatRulesOutEveryModelGetsNoPlannerCall) {
  start_with_engine("act");
  const std::string no_model = R"(,"zelphgw":{"tags":["no-such-tag"]})";
  engine_answer("orders_by_day", 0.3);
  // Queued but not to be used. If the stage did call the planner, it would get a valid plan and
  // the question would be answered, so the status and the counts below would give it away.
  plan_reply(R"({"op":"customer_orders","params":{"customer":"ACME"}})");
  Answer refused = ask(R"([{"role":"user","content":"orders on 2024-05-01"}])", no_model);
  EXPECT_EQ(refused.status, 422u) << refused.text;
  EXPECT_NE(refused.text.find("no model satisfies the constraints"), std::string::npos) << refused.text;
  EXPECT_EQ(planner_calls(), 0u);
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(executor_.request_count(), 0u);

  // The same constraint, but now the decision is confident. It needs no model, so the fact that
  // none qualifies does not stand in its way.
  engine_answer("orders_by_day", 0.95);
  executor_.push(CannedResponse::json(200, R"({"data":{"count":2}})"));
  Answer decided = ask(R"([{"role":"user","content":"orders on 2024-05-02"}])", no_model);
  ASSERT_EQ(decided.status, 200u) << decided.text;
  EXPECT_EQ(decided.served_by, "decision:orders_by_day");
  EXPECT_EQ(decided.text, "2 orders on 2024-05-02");
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(PlanStageTest, ShadowModeCallsThePlannerAnyway) {
  start_with_engine("shadow");
  // At 0.95 this decision would be served in act mode. Here the planner's plan is executed, and
  // the decision leaves nothing but the comparison row.
  engine_answer("orders_by_day", 0.95);
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-01"}})");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":4}})"));
  Answer a = ask_question(kDayQuestion);
  EXPECT_EQ(a.served_by, "planner:orders_by_day");
  EXPECT_EQ(a.text, "4 orders on 2024-05-01");
  EXPECT_EQ(rows("shadow:plan"), std::vector<std::string>{"orders_by_day|orders_by_day|agree"});

  // An UNSUPPORTED reply is compared too, before it falls through.
  engine_answer("orders_by_day", 0.95);
  plan_reply(R"({"op":"UNSUPPORTED","params":{}})");
  ask_question("orders on 2024-05-09");
  // Both questions of this test share one database, so the first row is still there; the list
  // grows in the order of the questions.
  EXPECT_EQ(rows("shadow:plan"), (std::vector<std::string>{"orders_by_day|orders_by_day|agree",
                                                           "orders_by_day|UNSUPPORTED|disagree"}));
}

TEST_F(PlanStageTest, DecisionsOffForThePlannerAskNoDecision) {
  // An engine is configured, but planner: false switches decisions off for this stage alone, so
  // the plan comes from the planner model.
  start("", "decisions: {engine: external, planner: false, url: 'http://127.0.0.1:1'}\n");
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-01"}})");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":4}})"));
  EXPECT_EQ(ask_question(kDayQuestion).served_by, "planner:orders_by_day");
}

// Follows a route through its life: learned from a single success, replayed with a new value,
// limited to its scope, and put into quarantine after failures. The steps build on each other, so
// their order and the scripted replies belong together.
TEST_F(PlanStageTest, ALearnedPlanRouteAnswersTheNextQuestionOfItsShape) {
  start("", "heal: {quarantine_after_failures: 2}\n", "  learned_routes: {enabled: true, min_observations: 1}\n");
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-01"}})");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":4}})"));
  EXPECT_EQ(ask_question(kDayQuestion).served_by, "planner:orders_by_day");

  // Same shape, new date: the route's plan, no model call at all.
  executor_.push(CannedResponse::json(200, R"({"data":{"count":6}})"));
  // The route is stored under the question with its date replaced, "orders on <date>", as the heal
  // entry below shows. The plan therefore takes the date of the new question, 2024-06-02, and not
  // the one it was learned with.
  Answer a = ask_question("orders on 2024-06-02");
  EXPECT_EQ(a.served_by, "plan-route:orders_by_day");
  EXPECT_EQ(a.text, "6 orders on 2024-06-02");
  EXPECT_EQ(model_.request_count(), 1u);
  EXPECT_EQ(json::serialize(json::parse(executor_.requests().back().body).at("params")), R"({"day":"2024-06-02"})");
  EXPECT_EQ(a.extension.at("attempts").at(0).at("detail"), R"(plan orders_by_day {"day":"2024-06-02"} executed)");
  EXPECT_EQ(a.extension.at("attempts").at(0).at("model"), "plan-route:orders_by_day");

  // Another scope (a cache key) does not find the route.
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-06-03"}})");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":1}})"));
  a = ask_question("orders on 2024-06-03", {{"x-zelph-intent", "lookup"}, {"x-zelph-cache-key", "other"}});
  EXPECT_EQ(a.served_by, "planner:orders_by_day");

  // Two failures against one success quarantine the route, with a heal entry.
  executor_.push(CannedResponse::json(500, "down"));
  // When a replayed plan fails, the cascade answers and the planner is not asked in its place. One
  // failure writes no heal entry yet; the second reaches quarantine_after_failures: 2.
  EXPECT_EQ(ask_question("orders on 2024-06-04").served_by, "fast-1");
  EXPECT_TRUE(heal_details().empty());
  executor_.push(CannedResponse::json(500, "down"));
  EXPECT_EQ(ask_question("orders on 2024-06-05").served_by, "fast-1");
  EXPECT_EQ(heal_details(),
            std::vector<std::string>{"orders on <date> | plan route: executor 500 Internal Server Error: down"});
  EXPECT_EQ(model_.request_count(), 4u);  // two planner calls and two fallback answers
  // Quarantined: the planner is asked again.
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-06-06"}})");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":2}})"));
  EXPECT_EQ(ask_question("orders on 2024-06-06").served_by, "planner:orders_by_day");
}

// A parameter the plan copied from the request's system text is replayed
// only to a request whose system text writes it; another is planned anew.
TEST_F(PlanStageTest, APlanRoutesCopiedParameterIsReplayedOnlyWhereTheSystemTextWritesIt) {
  // The four blanks continue the operations list, so store_orders becomes a third operation beside
  // the two in kOperations.
  start("    - name: store_orders\n      description: Orders of one store on one day\n"
        "      params: {day: {type: string, pattern: '\\d{4}-\\d{2}-\\d{2}'}, store: {type: string}}\n"
        "      answer_template: '{{count}} orders of {{params.store}} on {{params.day}}'\n",
        "", "  learned_routes: {enabled: true, min_observations: 1}\n");
  auto ask_as = [&](const char* system, const std::string& question) {
    json::array messages{json::object{{"role", "system"}, {"content", system}},
                         json::object{{"role", "user"}, {"content", question}}};
    return ask(json::serialize(messages));
  };
  // The question writes the day but not the store; acme can come only from the system text. That
  // is what makes the value unsafe to replay for another system text, even if the question has the
  // same shape.
  plan_reply(R"({"op":"store_orders","params":{"day":"2024-05-01","store":"acme"}})");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":4}})"));
  EXPECT_EQ(ask_as("You serve the shop acme.", "how many orders on 2024-05-01").served_by, "planner:store_orders");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":6}})"));
  EXPECT_EQ(ask_as("You serve the shop acme.", "how many orders on 2024-06-02").served_by,
            "plan-route:store_orders");
  EXPECT_EQ(model_.request_count(), 1u);

  // The question matches the learned shape, but this system text does not write acme. The route is
  // passed over and the planner asked again, so the model count rises from 1 to 2 and the executor
  // gets globex.
  plan_reply(R"({"op":"store_orders","params":{"day":"2024-06-03","store":"globex"}})");
  executor_.push(CannedResponse::json(200, R"({"data":{"count":1}})"));
  EXPECT_EQ(ask_as("You serve the shop globex.", "how many orders on 2024-06-03").served_by,
            "planner:store_orders");
  EXPECT_EQ(model_.request_count(), 2u);
  EXPECT_EQ(json::serialize(json::parse(executor_.requests().back().body).at("params")),
            R"({"day":"2024-06-03","store":"globex"})");
}

TEST_F(PlanStageTest, PlanRoutesStayOffWithoutLearning) {
  // The routing section turns learned routes on, with one observation enough, so learn: false in
  // the planner is all that holds them back. With learning on, the second day would be answered by
  // a plan route, as in the test above.
  start("  learn: false\n", "", "  learned_routes: {enabled: true, min_observations: 1}\n");
  for (const char* day : {"2024-05-01", "2024-05-02"}) {
    plan_reply(std::string(R"({"op":"orders_by_day","params":{"day":")") + day + "\"}}");
    executor_.push(CannedResponse::json(200, R"({"data":{"count":4}})"));
    EXPECT_EQ(ask_question(std::string("orders on ") + day).served_by, "planner:orders_by_day");
  }
  EXPECT_EQ(router_->route_memory.len(), 0u);
}

// The text a streamed answer carries in its content deltas.
std::string streamed_text(const std::string& sse) {
  std::string text;
  size_t at = 0;
  while ((at = sse.find("data: ", at)) != std::string::npos) {
    at += 6;
    const size_t end = sse.find('\n', at);
    const std::string payload = sse.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (payload == "[DONE]") break;
    boost::system::error_code ec;
    json::value v = json::parse(payload, ec);
    if (ec || !v.is_object() || !v.as_object().contains("choices")) continue;
    for (const json::value& choice : v.at("choices").as_array()) {
      const json::value* content = choice.at("delta").as_object().if_contains("content");
      if (content != nullptr && content->is_string()) text += content->get_string();
    }
  }
  return text;
}

// The executor is told who asks and may answer each user with that user's
// own data, so what it answered for Jane is never served to John (a body
// `user`) or to joan (an `x-zelph-user` header): not from the cache, not on
// the streamed road, not by joining Jane's request while it is in flight.
// Each of them gets the executor's own answer.
TEST_F(PlanStageTest, AnExecutorsAnswerIsServedOnlyToTheUserItWasComputedFor) {
  start("", "cache: {enabled: true}\n");
  const std::string plan = R"({"op":"orders_by_day","params":{"day":"2024-05-01"}})";
  // The answer carries the name of the user it was made for, so one served to the wrong person
  // differs from the text said() expects.
  auto answer_for = [](const std::string& who) {
    return CannedResponse::json(200, R"({"answer":"Orders of )" + who + R"( are worth )" + who + R"(-SECRET EUR"})");
  };
  auto said = [](const std::string& who) { return "Orders of " + who + " are worth " + who + "-SECRET EUR"; };
  const std::string messages = R"([{"role":"user","content":"orders on 2024-05-01"}])";
  // Each user, as the body or the header names it.
  struct Asker {
    const char* name;
    std::string more;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Asker jane{"jane", R"(,"user":"jane")", {{"x-zelph-intent", "lookup"}}};
  const std::vector<Asker> others = {
      {"john", R"(,"user":"john")", {{"x-zelph-intent", "lookup"}}},
      {"joan", "", {{"x-zelph-intent", "lookup"}, {"x-zelph-user", "joan"}}},
  };
  // Returns the user of the i-th executor call as JSON, quotes included, which is why the
  // comparison below adds quotes around the name.
  auto executor_user = [&](size_t i) {
    return json::serialize(json::parse(executor_.requests().at(i).body).at("user"));
  };

  // Cached: Jane's answer answers Jane again from the cache, and no one else.
  plan_reply(plan);
  executor_.push(answer_for("jane"));
  EXPECT_EQ(ask(messages, jane.more, jane.headers).text, said("jane"));
  Answer again = ask(messages, jane.more, jane.headers);
  EXPECT_EQ(again.text, said("jane"));
  // The text alone could have come from a second execution. The cache entry in the extension and
  // the unchanged executor count show that it did not.
  EXPECT_TRUE(again.extension.at("cache").is_object()) << again.extension;
  EXPECT_EQ(executor_.request_count(), 1u);
  // Plan and answer are queued anew for each asker, because each must cause a planner call and an
  // execution of its own. That makes 1 + 2 = 3 executions so far.
  for (const Asker& a : others) {
    plan_reply(plan);
    executor_.push(answer_for(a.name));
    Answer got = ask(messages, a.more, a.headers);
    EXPECT_EQ(got.text, said(a.name)) << a.name;
    EXPECT_EQ(got.served_by, "planner:orders_by_day") << a.name;
    EXPECT_EQ(executor_user(executor_.request_count() - 1), "\"" + std::string(a.name) + "\"");
  }
  EXPECT_EQ(executor_.request_count(), 3u);

  // Streamed: Jane's streamed answer is stored for Jane, and the streamed
  // requests of the others do not find it.
  auto ask_streamed = [&](const Asker& a, const std::string& question) {
    std::vector<std::pair<std::string, std::string>> headers = a.headers;
    headers.emplace_back("content-type", "application/json");
    test::HttpTestClient client(server_->port());
    const std::string body = R"({"stream":true,"messages":[{"role":"user","content":")" + question + R"("}])" +
                             a.more + "}";
    test::HttpReply r = client.request("POST", "/v1/chat/completions", headers, body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return streamed_text(r.body);
  };
  // A new date, so that nothing cached in the first part can answer here. The count goes from 3 to
  // 4 for Jane, whose repeat comes from the cache, and to 6 for the two others.
  const std::string streamed_plan = R"({"op":"orders_by_day","params":{"day":"2024-05-02"}})";
  plan_reply(streamed_plan);
  executor_.push(answer_for("jane"));
  EXPECT_EQ(ask_streamed(jane, "orders on 2024-05-02"), said("jane"));
  EXPECT_EQ(ask_streamed(jane, "orders on 2024-05-02"), said("jane"));  // from the cache
  EXPECT_EQ(executor_.request_count(), 4u);
  for (const Asker& a : others) {
    plan_reply(streamed_plan);
    executor_.push(answer_for(a.name));
    EXPECT_EQ(ask_streamed(a, "orders on 2024-05-02"), said(a.name)) << a.name;
  }
  EXPECT_EQ(executor_.request_count(), 6u);

  // In flight: John asks while the executor still works on Jane's identical
  // request; he does not wait for Jane's answer but gets his own.
  const std::string third = R"([{"role":"user","content":"orders on 2024-05-03"}])";
  // Two identical plans are queued, one for each planner call, so it makes no difference which
  // request takes which.
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-03"}})");
  plan_reply(R"({"op":"orders_by_day","params":{"day":"2024-05-03"}})");
  CannedResponse slow = answer_for("jane");
  // The delay keeps Jane's request in flight long enough for John's identical one to arrive
  // meanwhile.
  slow.delay_before_headers = 500ms;
  executor_.push(slow);
  executor_.push(answer_for("john"));
  const size_t before = executor_.request_count();
  auto jane_asks = std::async(std::launch::async, [&] { return ask(third, jane.more, jane.headers); });
  // The executor hands out its replies in order, so Jane's call must have arrived before John
  // asks; otherwise he could be given the slow reply meant for her. If this check fails, the
  // future's destructor still waits for her thread before the captured locals go.
  ASSERT_TRUE(test::FakeUpstream::wait_until([&] { return executor_.request_count() == before + 1; }));
  Answer john = ask(third, others[0].more, others[0].headers);
  EXPECT_EQ(john.text, said("john"));
  // The right text alone would not show how John got it, so his attempts are searched for the note
  // that a joined request leaves.
  for (const json::value& attempt : john.extension.at("attempts").as_array()) {
    EXPECT_NE(attempt.at("detail"), "coalesced with an identical in-flight request");
  }
  EXPECT_EQ(jane_asks.get().text, said("jane"));
  EXPECT_EQ(executor_.request_count(), before + 2);
}

// Without the server: a request whose deadline has passed gives the planner
// call no time at all; it is counted as timed out and the stage falls through.
TEST_F(PlanStageTest, APassedDeadlineGivesThePlannerNoTime) {
  log::ScopedCapture capture("warn");
  start();
  RouteRequest request;
  request.messages.push_back(ChatMessage::user(kDayQuestion));
  request.intent = Intent::Lookup;
  const RouteExplanation explanation = analyze_request(*router_, request);
  CannedResponse slow = CannedResponse::json(200, completion(R"({"op":"orders_by_day","params":{"day":"2024-05-01"}})"));
  // A delay of 200 ms is far below the planner's own timeout of 30000 ms. The call can therefore
  // time out only because the request's deadline also limits it.
  slow.delay_before_headers = 200ms;
  model_.push(slow);
  const MonoTime passed = GatewayClock::now() - 1s;
  // Two threads run the io_context, so the coroutine gets a strand to keep its steps from
  // overlapping.
  auto fut = asio::co_spawn(asio::make_strand(ioc_), run_plan_stage(passed, *router_, request, explanation),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  // An empty result is how the stage hands the question on to the cascade; it is not an error.
  EXPECT_FALSE(fut.get());
  EXPECT_EQ(router_->stats_snapshot().at("fast-1").timeouts, 1u);
  EXPECT_EQ(capture.sink().find("planner call timed out; falling through").size(), 1u);
  EXPECT_EQ(executor_.request_count(), 0u);
}

// A plan route is the plan stage's alone: the learned-route step never turns
// one into a client's tool call, even for a tool of that very name.
TEST_F(PlanStageTest, TheLearnedRouteStepPassesOverPlanRoutes) {
  start("", "", "  learned_routes: {enabled: true, min_observations: 1}\n");
  RouteRequest request;
  request.messages.push_back(ChatMessage::user(kDayQuestion));
  // Plan routes are stored in the same memory as tool routes, under the operation's name with
  // "plan:" in front. The client's tool is given exactly that name to provoke a mix-up.
  request.tools.push_back(ToolSpec{"plan:orders_by_day", "", json::object{{"type", "object"}}});
  request.tool_choice = "auto";
  const RouteExplanation explanation = analyze_request(*router_, request);
  // Checked because the learned-route step has to see a request in the phase of choosing a tool;
  // in another phase an empty result would prove nothing about plan routes.
  ASSERT_EQ(explanation.signals.phase, Phase::ToolSelect);
  ASSERT_TRUE(router_->route_memory.learn(request_scope(request), kDayQuestion, "plan:orders_by_day",
                                          R"({"day":"2024-05-01"})", std::nullopt, false, std::nullopt));
  // Shows that the route exists and fits a question with another date, so the empty result below
  // is not due to a missing route.
  ASSERT_TRUE(lookup_plan_route(*router_, request_scope(request), "orders on 2024-07-01"));
  auto fut = asio::co_spawn(asio::make_strand(ioc_), try_learned_route(GatewayClock::now() + 10s, *router_, request,
                                                    explanation),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

// The shipped planner example answers its README question from the native
// plan model trained on the catalog at start, with no model to call at all.
TEST(PlanStageExample, TheShopExampleAnswersWithoutAModel) {
  // Loads the shipped configuration and changes just what ties it to its surroundings: the path of
  // the catalog and the address of the executor. The empty provider map leaves no model that could
  // be called, so the answer has to come from the native plan model.
  auto config = load_config(std::string(ZELPHGW_SOURCE_DIR) + "/examples/planner/zelphgw.yaml");
  ASSERT_TRUE(config.ok()) << config.error().chain_text();
  test::FakeUpstream executor;
  ASSERT_TRUE(config->planner);
  config->planner->catalog = std::string(ZELPHGW_SOURCE_DIR) + "/examples/planner/catalog.yaml";
  config->planner->executor.url = executor.base_url() + "/run";
  asio::io_context ioc;
  auto router = Router::create(std::move(config).value(), {}, ProviderMap{}, ioc.get_executor());
  ASSERT_TRUE(router.ok());
  ASSERT_TRUE((*router)->plan_catalog);

  RouteRequest request;
  request.messages.push_back(ChatMessage::user("how many orders on 2024-05-02"));
  const RouteExplanation explanation = analyze_request(**router, request);
  executor.push(CannedResponse::json(200, R"({"ok":true,"data":{"count":37,"total_eur":2890.0}})"));
  auto fut = asio::co_spawn(ioc, run_plan_stage(GatewayClock::now() + 10s, **router, request, explanation),
                            asio::use_future);
  // Pooled connections may keep other work around, so run() alone might not return.
  while (fut.wait_for(0s) != std::future_status::ready) ioc.run_one();
  std::optional<RouteResult> answer = fut.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->served_by, "decision:orders_by_day");
  // The text comes from the example catalog's template; 2890.0 keeps its decimal as the executor
  // sent it.
  EXPECT_EQ(answer->answer, "37 orders were placed on 2024-05-02, worth 2890.0 EUR.");
  ASSERT_EQ(executor.request_count(), 1u);
  EXPECT_EQ(json::serialize(json::parse(executor.requests()[0].body).at("params")), R"({"day":"2024-05-02"})");
}

// The example's day parameter takes days of the calendar only, so a question
// about an impossible day fits no operation and is never sent to the executor.
TEST(PlanStageExample, TheShopsDayIsARealDay) {
  auto config = load_config(std::string(ZELPHGW_SOURCE_DIR) + "/examples/planner/zelphgw.yaml");
  ASSERT_TRUE(config.ok()) << config.error().chain_text();
  config->planner->catalog = std::string(ZELPHGW_SOURCE_DIR) + "/examples/planner/catalog.yaml";
  asio::io_context ioc;
  auto router = Router::create(std::move(config).value(), {}, ProviderMap{}, ioc.get_executor());
  ASSERT_TRUE(router.ok());
  ASSERT_TRUE((*router)->plan_catalog);
  struct Case {
    const char* day;
    // The leap years are the subtle part. 2024 is divisible by 4, and 2000 by 400, so both have a
    // February 29. 1900 is divisible by 100 but not by 400, and 2023 not by 4, so they have none.
    // April 31 and month 13 show that the lengths and the number of months are checked too.
    bool fits;
  } cases[] = {
      {"2024-05-02", true},  {"2024-12-31", true},  {"2024-02-29", true},  {"2000-02-29", true},
      {"2024-13-45", false}, {"2024-00-10", false}, {"2024-05-00", false}, {"2024-04-31", false},
      {"2023-02-29", false}, {"1900-02-29", false}, {"2024-02-30", false}, {"2024-05-32", false},
  };
  for (const Case& c : cases) {
    const std::string question = std::string("how many orders on ") + c.day;
    std::vector<StructuralFit> fits = find_structural_fits({}, question, *(*router)->plan_catalog);
    // Looks for orders_by_day by name rather than for an empty list, so another operation of the
    // catalog that fits the question does not disturb the result.
    const bool fits_day =
        std::any_of(fits.begin(), fits.end(), [](const StructuralFit& f) { return f.name == "orders_by_day"; });
    EXPECT_EQ(fits_day, c.fits) << c.day;
  }
}

// One off-catalog question whose model call fails puts the example's only
// model into its cooldown; catalog questions are still answered without it,
// on both roads, and a question only a model can answer is refused as before.
TEST(PlanStageExample, CatalogQuestionsAreAnsweredWhileTheModelCoolsDown) {
  auto config = load_config(std::string(ZELPHGW_SOURCE_DIR) + "/examples/planner/zelphgw.yaml");
  ASSERT_TRUE(config.ok()) << config.error().chain_text();
  test::FakeUpstream executor;
  ASSERT_TRUE(config->planner);
  config->planner->catalog = std::string(ZELPHGW_SOURCE_DIR) + "/examples/planner/catalog.yaml";
  config->planner->executor.url = executor.base_url() + "/run";
  auto model = std::make_shared<test::ScriptedProvider>();
  // Every call to the example's model fails with a transport error, so the first question that
  // needs it starts the cooldown.
  model->set_default("gpt-4o-mini",
                     test::ScriptedReply::error(ProviderError::Kind::Transport, "cannot reach the provider"));
  asio::io_context ioc;
  auto created = Router::create(std::move(config).value(), {}, ProviderMap{{"openai", model}}, ioc.get_executor());
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Router> router = std::move(created).value();
  auto ask = [](std::string question) {
    RouteRequest r;
    r.messages.push_back(ChatMessage::user(std::move(question)));
    return r;
  };

  Result<RouteResult> joke = test::run(ioc, route_request(router, ask("tell me a joke")));
  ASSERT_FALSE(joke.ok());
  // The rest of the test depends on the cooldown being in force, hence ASSERT. The call count of 1
  // taken here is compared again at the end.
  ASSERT_TRUE(router->in_cooldown("gpt-4o-mini"));
  EXPECT_EQ(model->calls(), 1u);

  // A default instead of a queued reply, since both the plain and the streamed road ask the
  // executor.
  executor.set_default(CannedResponse::json(200, R"({"ok":true,"data":{"count":37,"total_eur":2890.0}})"));
  Result<RouteResult> answered = test::run(ioc, route_request(router, ask("how many orders on 2024-05-02")));
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(answered->served_by, "decision:orders_by_day");
  EXPECT_EQ(answered->answer, "37 orders were placed on 2024-05-02, worth 2890.0 EUR.");

  Result<StreamedRoute> streamed =
      test::run(ioc, route_stream(router, ask("how many orders were placed on 2024-05-03"), std::nullopt));
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(streamed->served_by, "decision:orders_by_day");
  // One execution for each road: the two questions name different days, so neither could reuse the
  // other's answer.
  EXPECT_EQ(executor.request_count(), 2u);

  // Only a model could answer this one: the refusal of today, with its wait.
  Result<RouteResult> refused = test::run(ioc, route_request(router, ask("tell me a joke")));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("no model satisfies the constraints: ")) << refused.error().message();
  // The failure class is optional and has to be present before it is read on the next line.
  // Unavailable marks a refusal that can pass with time, unlike a constraint that no model will
  // ever meet.
  ASSERT_TRUE(refused.error().failure_class());
  EXPECT_EQ(refused.error().failure_class()->kind, FailureClass::Kind::Unavailable);
  Result<StreamedRoute> refused_stream = test::run(ioc, route_stream(router, ask("tell me a joke"), std::nullopt));
  ASSERT_FALSE(refused_stream.ok());
  EXPECT_TRUE(refused_stream.error().message().starts_with("no model satisfies the constraints: "));
  // Still the one call of the first joke: neither the catalog answers nor the two refusals reached
  // the model while it cooled down.
  EXPECT_EQ(model->calls(), 1u);
}

}  // namespace
}  // namespace zelph
