// The offline commands through the real binary: label with the fake
// upstream as teacher, export-models and a gateway that loads the file,
// decide-eval's report, augment's prompts and output, warm with replay, and
// the exit statuses of each command's usage errors and failures.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "store/store_reader.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"

namespace zelph {
namespace {

namespace json = boost::json;
using test::CannedResponse;

// A Chat Completions answer holding `content`.
CannedResponse completion(const std::string& content) {
  // Serializing the content as a JSON value adds the quotes and escapes, so replies that hold JSON
  // or several lines can be passed as plain text.
  return CannedResponse::json(
      200, R"({"id":"x","object":"chat.completion","model":"m1","choices":[{"index":0,"message":{"role":"assistant",)"
           R"("content":)" + json::serialize(json::value(content)) +
               R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
}

// The arguments are serialized into a JSON string that itself holds JSON, as the Chat Completions
// format has it. The name is inserted as it is and must need no escaping.
// WarmReplaysTheResultHopOfAToolCall looks for the id call_9 in the next request.
CannedResponse tool_call_completion(const std::string& name, const std::string& arguments) {
  return CannedResponse::json(
      200, R"({"id":"x","object":"chat.completion","model":"m1","choices":[{"index":0,"message":{"role":"assistant",)"
           R"("content":null,"tool_calls":[{"id":"call_9","type":"function","function":{"name":")" + name +
               R"(","arguments":)" + json::serialize(json::value(arguments)) +
               R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
}

// A missing file reads as an empty string.
std::string offline_read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the gateway binary as a child process with its models on an in-process fake upstream.
// Replies are queued before run(), and the requests, output files and database rows are examined
// after it returns. All files of a test live in dir_.
class OfflineBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Providers and two models on the fake upstream; `extra` adds sections,
  // `routing` lines under "routing:".
  std::string config(const std::string& extra, const std::string& name = "zelphgw.yaml",
                     const std::string& routing = "") {
    const std::string path = dir_ + "/" + name;
    // The parts are joined as text, so indentation matters: `routing` continues the routing block
    // and needs two leading spaces on its lines, while `extra` must start in the first column. A
    // distinct `name` keeps several configurations side by side in one test.
    test::write_file(path, "providers:\n  p: {kind: openai, base_url: '" + upstream_.base_url() + "/v1'}\n"
                           "models:\n"
                           "  - {name: small, provider: p, model: m1, tier: fast, context_window: 8000}\n"
                           "  - {name: big, provider: p, model: m2, tier: balanced, context_window: 8000}\n"
                           "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n" +
                               routing + extra);
    return path;
  }
  // Returns the path for use as an argument. Using the same name again overwrites the earlier
  // file.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    test::write_file(path, text);
    return path;
  }
  test::ProcessResult run(const std::string& cfg, std::vector<std::string> args) {
    // The option goes ahead of the command name, so callers pass only the command and its own
    // arguments.
    args.insert(args.begin(), {"--config", cfg});
    return test::run_zelphgw(args);
  }
  std::vector<TraceRow> rows() {
    // Opens the database read-only by its path. The child process has ended by then, so the rows
    // seen are those that really reached the file.
    auto conn = open_store_readonly(dir_ + "/traces.db");
    EXPECT_TRUE(conn.ok());
    auto r = query_traces(*conn, 0, -1);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::vector<TraceRow>{};
  }
  // The path must stay the one that rows() opens. Tests that write more than 64 rows rely on the
  // small queue.
  std::string store() { return "store: {path: '" + dir_ + "/traces.db', queue: 64}\n"; }

  test::FakeUpstream upstream_;
  std::string dir_;
};

// Catalogue with one operation without parameters and one with an integer, an enum and a string
// with a pattern, so both label and augment meet each of these kinds. The planner's model small is
// sent upstream as m1.
constexpr const char* kCatalog =
    "planner:\n  enabled: true\n  model: small\n  executor: {url: 'http://127.0.0.1:1'}\n"
    "  operations:\n"
    "    - name: count_orders\n      description: Counts orders\n"
    "    - name: top_n\n      description: Best sellers\n"
    "      params:\n"
    "        n: {type: integer, description: how many}\n"
    "        region: {type: enum, values: [north, south]}\n"
    "        code: {type: string, pattern: '[A-Z]{3}'}\n";

// The 500 given labels are far more than the queue of 64 holds, so each of them is kept only if
// recording waits for room. With the two from the teacher that makes 502 rows.
TEST_F(OfflineBinaryTest, LabelRecordsEveryGivenLabelPastTheQueueAndAsksTheTeacher) {
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += R"({"question":"how many orders in week )" + std::to_string(i) + R"(","label":"count_orders"})" "\n";
  lines += "{\"question\":\"top 3 best sellers\"}\n{\"question\":\"why is the sky blue\"}\n";
  // The parameters have to be valid for the label to count: n is an integer, region is one of the
  // listed values and ABC matches [A-Z]{3}.
  upstream_.push(completion(R"({"plan":{"op":"top_n","params":{"n":3,"region":"north","code":"ABC"}}})"));
  upstream_.push(completion(R"({"plan":{"op":"UNSUPPORTED","params":{}}})"));
  // With a concurrency of 1 the two queued replies go to the two unlabelled questions in file
  // order.
  auto r = run(config(std::string(kCatalog) + store()), {"label", file("in.jsonl", lines), "--concurrency", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "recorded 500 given labels; teacher labelled 2 ({\"UNSUPPORTED\": 1, \"top_n\": 1}); 0 gave no valid "
            "decision\n"
            "next: zelphgw mine --apply   (trains the decision model from these labels)\n");
  EXPECT_EQ(r.err, "");  // not a terminal: no progress line
  EXPECT_EQ(rows().size(), 502u);
  // Only the two questions without a label cost a request.
  ASSERT_EQ(upstream_.request_count(), 2u);
  auto body = json::parse(upstream_.requests()[0].body);
  EXPECT_EQ(body.at("model"), "m1");
  EXPECT_EQ(body.at("response_format").at("json_schema").at("name"), "plan");
}

TEST_F(OfflineBinaryTest, LabelStoppedByABadLineKeepsWhatItRecorded) {
  const std::string path = file("in.jsonl",
                                "{\"question\":\"how many orders\",\"label\":\"count_orders\"}\n"
                                "{\"question\":\"count them\",\"label\":\"count_orders\"}\n"
                                "{\"question\": oops}\n");
  auto r = run(config(std::string(kCatalog) + store()), {"label", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The column is that of the first character that cannot start a value: in the third line the key
  // ends at column 11, the colon is at 12, the space at 13 and the o of oops at 14.
  EXPECT_EQ(r.err, "Error: reading " + path + "\n\nCaused by:\n    expected value at line 3 column 14\n");
  // The labels queued before the bad line reach the database all the same.
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(OfflineBinaryTest, TeacherWorkItemsRunSideBySide) {
  // Slow replies: items that run at once each need a connection of their
  // own, while items run one after another would share one.
  test::FakeUpstream teacher(4);
  CannedResponse slow = completion(R"({"op":"count_orders","params":{}})");
  // The delay keeps the first reply outstanding while the other items start, so that none of them
  // finds a free connection to use again.
  slow.delay_before_headers = std::chrono::milliseconds(500);
  teacher.set_default(slow);
  const std::string cfg = dir_ + "/side.yaml";
  // Written by hand because config() always points the provider at upstream_, while this test
  // counts connections on an upstream of its own.
  test::write_file(cfg, "providers:\n  p: {kind: openai, base_url: '" + teacher.base_url() + "/v1'}\n"
                        "models:\n  - {name: small, provider: p, model: m1, tier: fast, context_window: 8000}\n" +
                            kCatalog + store());
  const std::string path = file("in.jsonl", "{\"question\":\"a\"}\n{\"question\":\"b\"}\n{\"question\":\"c\"}\n");
  auto r = run(cfg, {"label", path, "--concurrency", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("recorded 0 given labels; teacher labelled 3 ({\"count_orders\": 3}); 0 gave", 0), 0u)
      << r.out;
  // One connection for each of the three items. If they ran one after another, the count would be
  // lower.
  EXPECT_EQ(teacher.connections_accepted(), 3u);
}

TEST_F(OfflineBinaryTest, ExportedModelsLetAnotherGatewayDecideWithoutTheirExamples) {
  // Both this text and `bare` are appended to `head`, which ends with the operations key, so they
  // start with list items. The last line here is indented less, as unsupported_examples sits
  // beside operations and not inside an operation.
  const std::string examples =
      "    - name: count_orders\n      description: Counts orders\n"
      "      examples: [how many orders, count the orders, number of orders, how many orders were placed]\n"
      "    - name: list_refunds\n      description: Lists refunds\n"
      "      examples: [list the refunds, show refunds, which refunds were issued, list all refunds]\n"
      "  unsupported_examples: [tell me a joke, write a poem about cats, what is the meaning of life]\n";
  const std::string bare =
      "    - name: count_orders\n      description: Counts orders\n"
      "    - name: list_refunds\n      description: Lists refunds\n";
  const std::string head = "planner:\n  enabled: true\n  model: small\n  executor: {url: 'http://127.0.0.1:1'}\n"
                           "  operations:\n";
  const std::string models = dir_ + "/models.json";

  auto exported = run(config(head + examples, "a.yaml"), {"export-models", models});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // Three labels are the two operations plus the unsupported class, and 11 is the number of
  // examples: 4 + 4 + 3. The number of weights and the file size are matched only by pattern.
  EXPECT_TRUE(std::regex_match(
      exported.out,
      std::regex("plan   labels   3  weights +[0-9]+  trained on      11  held-out accuracy -\n"
                 "wrote " + models + " \\([0-9]+\\.[0-9] KB\\)\n")))
      << exported.out;
  const std::string text = offline_read_path(models);
  // Only the start is compared, since the export time that follows differs from run to run.
  EXPECT_EQ(text.rfind(R"({"format":"zelphgw-models/1","exported_at_ms":)", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.back(), '\n');
  // The printed size is recomputed from the file itself: its bytes divided by 1024, with one
  // decimal.
  EXPECT_NE(exported.out.find(fmt::format("({:.1f} KB)", static_cast<double>(text.size()) / 1024.0)),
            std::string::npos)
      << exported.out;

  // A gateway without the examples decides only when it loads the file.
  const std::string questions = file("q.jsonl",
                                     "{\"question\":\"how many orders\",\"label\":\"count_orders\"}\n"
                                     "{\"question\":\"list the refunds\",\"label\":\"list_refunds\"}\n");
  // This configuration has the same operations but no examples, so what it decides has to come
  // from the exported file. The run after it leaves the file out, and both questions fall to the
  // planner.
  auto with_file = run(config(head + bare + "decisions: {models_file: '" + models + "'}\n", "b.yaml"),
                       {"decide-eval", questions});
  ASSERT_EQ(with_file.status, 0) << with_file.err;
  EXPECT_NE(with_file.out.find("decided without a model: 2 (100.0%)\n"), std::string::npos) << with_file.out;
  auto without = run(config(head + bare + "decisions: {}\n", "c.yaml"), {"decide-eval", questions});
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_NE(without.out.find("sent to the generative planner: 2 (100.0%)\n"), std::string::npos) << without.out;
}

// Traces five plan lines through the report: four are decided, two of them correctly, which gives
// 80% decided and 50% precision. The fifth goes to the planner.
TEST_F(OfflineBinaryTest, DecideEvalReport) {
  test::FakeUpstream engine;
  const std::string cfg = config(
      "planner:\n  enabled: true\n  model: small\n  executor: {url: 'http://127.0.0.1:1'}\n"
      "  operations:\n"
      "    - {name: count_orders, description: Counts orders}\n"
      "    - {name: top_n, description: '', params: {n: {type: integer}}}\n"
      "decisions: {engine: external, url: '" + engine.base_url() +
      "', timeout_ms: 3000, consensus_confidence: 0.6}\n");
  // Queues one engine reply. Replies are used up in the order of the lines that are evaluated, so
  // the five calls below must follow the plan lines of the input; the skill line, the line without
  // a label and the blank line take none.
  auto answer = [&](const std::string& label, double confidence) {
    engine.push(CannedResponse::json(200, "{\"operation\":{\"choice\":\"" + label +
                                              "\",\"confidence\":" + std::to_string(confidence) + "}}"));
  };
  answer("top_n", 0.9);
  answer("UNSUPPORTED", 0.97);
  answer("top_n", 0.8);
  // The only confidence below consensus_confidence: 0.5 against 0.6. This answer belongs to the
  // top 9 question, which is therefore sent to the planner although the label would have been
  // right.
  answer("top_n", 0.5);
  answer("top_n", 0.7);
  const std::string lines =
      "{\"question\":\"top 5 products\",\"label\":\"top_n\"}\n"
      "{\"question\":\"why 5 or 7\",\"label\":\"UNSUPPORTED\"}\n"
      "{\"question\":\"top 3 products\",\"label\":\"count_orders\",\"task\":\"plan\"}\n"
      "{\"question\":\"skill line\",\"label\":\"x\",\"task\":\"skill\"}\n"
      "{\"question\":\"no label\"}\n"
      "\n"
      "{\"question\":\"top 9 products\",\"label\":\"top_n\"}\n"
      "{\"question\":\"top 4 products\",\"label\":\"count_orders\"}\n";
  const std::string path = file("eval.jsonl", lines);
  // Two decisions are wrong, at 0.80 and 0.70, but with --show 1 only the first is listed.
  auto r = run(cfg, {"decide-eval", path, "--show", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A pattern is needed for the two timings alone; the rest is literal text with its brackets and
  // dots escaped.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("questions: 5\n"
                                                 "decided without a model: 4 \\(80\\.0%\\)\n"
                                                 "  correct: 2  wrong: 2  precision: 50\\.00%\n"
                                                 "  of which confident UNSUPPORTED \\(planner call skipped\\): 1\n"
                                                 "sent to the generative planner: 1 \\(20\\.0%\\)\n"
                                                 "decision time: p50 [0-9]+ us, p99 [0-9]+ us\n"
                                                 "  wrong: said top_n \\(0\\.80\\) wanted count_orders: top 3 "
                                                 "products\n")))
      << r.out;

  // No line of the task: an error naming the task and the file.
  const std::string plan_only = file("plan.jsonl", "{\"question\":\"top 5 products\",\"label\":\"top_n\"}\n");
  // A line without a task counts as plan, so a skill run finds nothing in this file and fails
  // instead of reporting zero questions.
  auto none = run(cfg, {"decide-eval", plan_only, "--task", "skill"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: no labelled skill lines in " + plan_only + "\n");
}

TEST_F(OfflineBinaryTest, AugmentPromptsAndCleanedQuestions) {
  // Two questions survive from this reply. The number, the bullet and the quotes are stripped, the
  // introduction and the bare ok are dropped, and the second question repeats the first apart from
  // case and is dropped too.
  upstream_.push(completion("Here are some questions:\n1. How many orders came in today?\n2. how many orders came in "
                            "today?\n- \"Count the orders\"\nok"));
  upstream_.push(completion("Top 5 best sellers in the north\n"));
  // The first line repeats a question from the first job in capitals. Duplicates are recognised
  // across jobs, which leaves one question here.
  upstream_.push(completion("HOW MANY ORDERS CAME IN TODAY?\nTell me a joke about sales"));
  const std::string out = dir_ + "/generated.jsonl";
  auto r = run(config(kCatalog), {"augment", out, "--per-op", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The counts go to standard error, one line per job in the order in which the jobs ran: the
  // operations as configured, then the negatives. Only the closing line is on standard output.
  EXPECT_EQ(r.err, "count_orders: 2 questions\ntop_n: 1 questions\nnegatives: 1 questions\n");
  EXPECT_EQ(r.out, "wrote 4 questions to " + out + "; label them with: zelphgw label " + out + "\n");
  EXPECT_EQ(offline_read_path(out),
            "{\"question\":\"How many orders came in today?\",\"generated_for\":\"count_orders\"}\n"
            "{\"question\":\"Count the orders\",\"generated_for\":\"count_orders\"}\n"
            "{\"question\":\"Top 5 best sellers in the north\",\"generated_for\":\"top_n\"}\n"
            "{\"question\":\"Tell me a joke about sales\",\"generated_for\":\"negatives\"}\n");

  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto first = json::parse(requests[0].body);
  EXPECT_EQ(first.at("model"), "m1");
  EXPECT_EQ(first.at("temperature"), 1.0);
  EXPECT_EQ(first.at("max_tokens"), 2000);
  const auto& messages = first.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("content"),
            "You write realistic user questions for testing an assistant. Output only the questions, one per line, "
            "no numbering, no quotes, no commentary.");
  // An operation without parameters still gets its Parameters line, with nothing after the space.
  // The 7 comes from --per-op.
  EXPECT_EQ(messages[1].at("content"),
            "Write 7 different questions a user could ask that this operation answers exactly:\nCounts orders\n"
            "Parameters: \nVary wording, word order, length, formality and small typos. Use realistic, varied values "
            "for every parameter.");
  // Parameters are listed by name, so code comes before n and region although it is declared last.
  // A pattern, a description and enum values are each worded in their own way.
  EXPECT_EQ(json::parse(requests[1].body).at("messages").at(1).at("content"),
            "Write 7 different questions a user could ask that this operation answers exactly:\nBest sellers\n"
            "Parameters: code (string) matching the regular expression [A-Z]{3}, n (integer): how many, region "
            "(enum) one of north/south\n"
            "Vary wording, word order, length, formality and small typos. Use realistic, varied values for every "
            "parameter.");
  // The prompt for negatives names all operations, so the model knows what the questions must not
  // match.
  EXPECT_EQ(json::parse(requests[2].body).at("messages").at(1).at("content"),
            "An assistant can only do these operations:\n- count_orders: Counts orders\n- top_n: Best sellers\n"
            "Write 7 questions its users might plausibly ask that NONE of these operations answers exactly: "
            "explanations, advice, trends and comparisons over time, other topics, small talk, writing tasks. Some "
            "should mention the same kinds of values the operations use.");
}

TEST_F(OfflineBinaryTest, AugmentFailuresLeaveNoFile) {
  const std::string out = dir_ + "/generated.jsonl";
  struct Case {
    std::string extra;
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {"", {}, "Error: no --model and no planner.model\n"},
      {"planner:\n  model: small\n  executor: {url: 'http://127.0.0.1:1'}\n", {},
       "Error: no planner operations to augment\n"},
      {kCatalog, {"--model", "ghost"}, "Error: unknown model ghost\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"augment", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run(config(c.extra), args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
  }
  // The provider's error after a first job that went well.
  upstream_.push(completion("How many orders came in today?"));
  upstream_.push(CannedResponse::json(400, R"({"error":{"message":"bad request"}})"));
  auto r = run(config(kCatalog), {"augment", out});
  EXPECT_EQ(r.status, 1);
  // Only the start is compared. The line for count_orders shows that the first job had finished
  // before the second one failed.
  EXPECT_EQ(r.err.rfind("count_orders: 1 questions\nError: invalid request: 400", 0), 0u) << r.err;
  // The question from the first job is lost with the failure: no partial file is left behind.
  EXPECT_FALSE(std::filesystem::exists(out));
  // Two requests in the whole test: the three cases above asked nothing, the 400 was not tried
  // again and the job for negatives was never started.
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(OfflineBinaryTest, WarmLearnsTurnsAndAReplayIsServedFromTheLearnedRoute) {
  const std::string routes = dir_ + "/routes.json";
  // With min_observations at 1 a single learned turn is enough for the route to be served in the
  // second run. The two runs are separate processes and share only the file at persist_path.
  const std::string cfg =
      config("", "zelphgw.yaml",
             "  learned_routes: {enabled: true, min_observations: 1, persist_path: '" + routes + "'}\n");
  // The first turn is learned despite its carriage return and its unknown field. The blank line is
  // not counted at all, and the other two lines make up the two skipped: arguments that are not
  // JSON, and a question without --replay.
  const std::string turns = file(
      "turns.jsonl",
      "{\"question\":\"What is the status of order 42?\",\"tool\":\"get_order\",\"arguments\":\"{\\\"id\\\":42}\","
      "\"tool_names\":[\"get_order\"],\"extra\":1}\r\n"
      "   \n"
      "{\"question\":\"hello there\",\"tool\":\"x\",\"arguments\":\"not json\"}\n"
      "{\"question\":\"only a question\"}\n");
  auto warmed = run(cfg, {"warm", turns});
  ASSERT_EQ(warmed.status, 0) << warmed.err;
  EXPECT_EQ(warmed.out, "ingested 1, replayed 0, skipped 2; routes now 1 (learned 1, served 0)\nsaved to " + routes + "\n");
  EXPECT_TRUE(std::filesystem::exists(routes));

  // A later run loads the routes; a replayed question of the same shape,
  // offering the tool, is answered from memory without the upstream.
  const std::string questions =
      file("q.jsonl", "{\"question\":\"What is the status of order 7?\",\"tool_names\":[\"get_order\"]}\n");
  // Order 7 in place of order 42 still finds the learned route. The counters start afresh in each
  // run, hence learned 0 and served 1 beside the one route that was loaded.
  auto replayed = run(cfg, {"warm", questions, "--replay"});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.out, "ingested 0, replayed 1, skipped 0; routes now 1 (learned 0, served 1)\nsaved to " + routes + "\n");
  // Covers both runs: learning from a turn needs no model call either.
  EXPECT_EQ(upstream_.request_count(), 0u);
}

// warm logs why each line it skipped was skipped, as the learn endpoint does,
// and warns when the routes it learned end with it.
TEST_F(OfflineBinaryTest, WarmSaysWhyLinesWereSkippedAndWhenNothingKeepsItsRoutes) {
  // Makes every replayed question fail, which only the case with --replay gets to see.
  upstream_.set_default(CannedResponse::json(500, R"({"error":{"message":"down"}})"));
  // One line that can be learned, one whose arguments are not JSON and one that is only a
  // question. The cases below differ in configuration and options, not in input.
  const std::string turns = file(
      "turns.jsonl",
      "{\"question\":\"What is the weather in Paris?\",\"tool\":\"get_weather\",\"arguments\":"
      "\"{\\\"city\\\":\\\"Paris\\\"}\",\"tool_names\":[\"get_weather\"]}\n"
      "{\"question\":\"hello there\",\"tool\":\"x\",\"arguments\":\"not json\"}\n"
      "{\"question\":\"only a question\"}\n");
  const std::string kNoKeeper =
      "WARN zelphgw: nothing keeps the routes learned here: they end with this command why=\"neither "
      "routing.learned_routes.persist_path nor a trace store is configured: the routes are kept in memory only\"";
  const std::string kQuestionLine =
      "line=3 why=\"a question line (no \\\"tool\\\" or no \\\"arguments\\\") is routed only with --replay\"";
  // An entry in `logged` that starts with WARN is looked up as it is; any other is the tail of a
  // skip message and gets the common beginning put in front of it below.
  struct Case {
    std::string name;
    std::string extra;    // sections
    std::string routing;  // lines under routing:
    std::vector<std::string> options;
    std::vector<std::string> logged;      // lines (or their ends) the output holds
    std::vector<std::string> not_logged;  // texts it does not hold
    std::string summary;
  } cases[] = {
      {"kept nowhere", "", "  learned_routes: {enabled: true}\n", {},
       {"line=2 why=\"arguments are not JSON\"", kQuestionLine, kNoKeeper},
       {},
       "ingested 1, replayed 0, skipped 2; routes now 1 (learned 1, served 0)\n"},
      {"kept in the file", "",
       "  learned_routes: {enabled: true, persist_path: '" + dir_ + "/routes.json'}\n", {},
       {"line=2 why=\"arguments are not JSON\"", kQuestionLine},
       {"nothing keeps"},
       "ingested 1, replayed 0, skipped 2; routes now 1 (learned 1, served 0)\nsaved to " + dir_ + "/routes.json\n"},
      {"kept in the store", store(), "  learned_routes: {enabled: true}\n", {},
       {"line=2 why=\"arguments are not JSON\"", kQuestionLine},
       {"nothing keeps"},
       "ingested 1, replayed 0, skipped 2; routes now 1 (learned 1, served 0)\n"},
      {"learning off", "", "", {},
       {"line=1 why=\"learned routes are off\"", "line=2 why=\"learned routes are off\"", kQuestionLine},
       {"nothing keeps"},
       "ingested 0, replayed 0, skipped 3; routes now 0 (learned 0, served 0)\n"},
      {"a replay that fails", "", "  learned_routes: {enabled: true}\n", {"--replay"},
       {"line=3 why=\"routing its question failed: ", kNoKeeper},
       {"routed only with --replay"},
       "ingested 1, replayed 0, skipped 2; routes now 1 (learned 1, served 0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built here instead of through run(), which takes no environment. Each case writes a
    // configuration file under its own name.
    std::vector<std::string> args = {"--config", config(c.extra, c.name + ".yaml", c.routing), "warm", turns};
    args.insert(args.end(), c.options.begin(), c.options.end());
    test::ProcessOptions options;
    // Skipped lines are logged at info level. The log shares standard output with the summary,
    // which is why the summary is compared only with the end of the output.
    options.env["ZELPHGW_LOG"] = std::string("info");
    auto r = test::run_zelphgw(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(c.summary)) << r.out;
    // No case skips more than three lines, so the message that counts the unlogged ones must not
    // appear.
    EXPECT_EQ(r.out.find("warm lines skipped beyond"), std::string::npos) << r.out;
    for (const std::string& text : c.logged) {
      const std::string skip_line = "INFO zelphgw::router: warm line skipped " + text;
      EXPECT_TRUE(r.out.find(text.starts_with("WARN") ? text : skip_line) != std::string::npos) << text << "\n" << r.out;
    }
    for (const std::string& text : c.not_logged) EXPECT_EQ(r.out.find(text), std::string::npos) << r.out;
  }

  // Past the first twenty, skipped lines are counted in one line.
  std::string many;
  // None of these questions is replayed, so all 25 are skipped: 20 are logged one by one and the
  // remaining 5 are only counted.
  for (int i = 0; i < 25; ++i) many += "{\"question\":\"q\"}\n";
  test::ProcessOptions options;
  options.env["ZELPHGW_LOG"] = std::string("info");
  auto r = test::run_zelphgw({"--config", config(""), "warm", file("many.jsonl", many)}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t logged = 0;
  // Counts occurrences, starting each search one character past the last hit. The closing message
  // says lines, not line, so it is not counted.
  for (size_t at = r.out.find("warm line skipped"); at != std::string::npos; at = r.out.find("warm line skipped", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 20u) << r.out;
  EXPECT_NE(r.out.find("warm line skipped line=20 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warm lines skipped beyond those logged skipped=25 not_logged=5\n"), std::string::npos)
      << r.out;
}

TEST_F(OfflineBinaryTest, WarmReplaysTheResultHopOfAToolCall) {
  // The replies are used in order: the tool call and the final answer serve the first question,
  // the error is for the second. The default below answers any further attempt with the same
  // error.
  upstream_.push(tool_call_completion("lookup", R"({"id":7})"));
  upstream_.push(completion("Order 7 shipped."));
  upstream_.push(CannedResponse::json(500, R"({"error":{"message":"down"}})"));
  upstream_.set_default(CannedResponse::json(500, R"({"error":{"message":"down"}})"));
  const std::string lines = file("q.jsonl",
                                 "{\"question\":\"where is order 7\",\"tool_names\":[\"lookup\"],\"tool_result\":"
                                 "\"{\\\"status\\\":\\\"shipped\\\"}\"}\n"
                                 "{\"question\":\"this one fails\"}\n");
  // A concurrency of 0 does not leave the command without workers: both lines are still processed.
  auto r = run(config(""), {"warm", lines, "--replay", "--concurrency", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("ingested 0, replayed 1, skipped 1; routes now ")) << r.out;
  const auto requests = upstream_.requests();
  // At least two, not an exact number, because the failing question adds requests of its own after
  // the first two.
  ASSERT_GE(requests.size(), 2u);
  auto second = json::parse(requests[1].body);
  const auto& messages = second.at("messages").as_array();
  // The second request carries the question, the assistant's tool call and the result. The result
  // must name the same call id that the upstream gave, or the model could not tell which call it
  // answers.
  ASSERT_EQ(messages.size(), 3u) << requests[1].body;
  EXPECT_EQ(messages[1].at("tool_calls").at(0).at("id"), "call_9");
  EXPECT_EQ(messages[2].at("role"), "tool");
  EXPECT_EQ(messages[2].at("tool_call_id"), "call_9");
  EXPECT_EQ(messages[2].at("content"), "{\"status\":\"shipped\"}");
}

// The first line of each input is a good turn, yet no routes file appears: routes are saved only
// once the whole input has been read.
TEST_F(OfflineBinaryTest, WarmStopsAtAnUnreadableTurnAndPersistsNothing) {
  const std::string routes = dir_ + "/routes.json";
  const std::string cfg =
      config("", "zelphgw.yaml", "  learned_routes: {enabled: true, persist_path: '" + routes + "'}\n");
  // The columns show where reading stopped. In the first case the second tool key ends at column
  // 33; in the second the colon before the object is at column 39; the third line is cut off after
  // its 16 characters.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {R"({"question":"q","tool":"t","tool":"u","arguments":"{}"})", "duplicate field `tool` at line 3 column 33"},
      {R"({"question":"q","tool":"t","arguments":{"a":1}})", "invalid type: map, expected a string at line 3 column 39"},
      {R"({"question":"q",)", "EOF while parsing a value at line 3 column 16"},
  };
  for (const Case& c : cases) {
    // The blank second line counts: the error names the file's own line.
    const std::string path =
        file("t.jsonl", "{\"question\":\"What is the weather in Paris?\",\"tool\":\"get_weather\",\"arguments\":"
                        "\"{\\\"city\\\":\\\"Paris\\\"}\"}\n\n" + c.line + "\n");
    auto r = run(cfg, {"warm", path});
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(r.err, "Error: reading " + path + "\n\nCaused by:\n    " + c.error + "\n") << c.line;
    EXPECT_FALSE(std::filesystem::exists(routes)) << c.line;
  }
}

TEST_F(OfflineBinaryTest, WarmStoppedWhileAReplayRunsEndsCleanly) {
  CannedResponse slow = completion("later");
  // The delay keeps the first question's replay waiting for its answer while the command reads on
  // and meets the broken second line.
  slow.delay_before_headers = std::chrono::milliseconds(300);
  upstream_.set_default(slow);
  const std::string path = file("t.jsonl", "{\"question\":\"where is order 7\"}\n{\"question\": oops}\n");
  auto r = run(config(""), {"warm", path, "--replay"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the error: the replay in flight was cancelled, nothing left behind.
  EXPECT_EQ(r.err, "Error: reading " + path + "\n\nCaused by:\n    expected value at line 2 column 14\n");
}

TEST_F(OfflineBinaryTest, UsageErrorsAndFailuresOfEachCommand) {
  // Has both operations and a store, so a command is not turned away for lacking either before it
  // reaches the failure under test.
  const std::string cfg = config(std::string(kCatalog) + store());
  const std::string missing = dir_ + "/missing.jsonl";
  const std::string bad_json = file("bad.jsonl", "{\"question\":\"q\"}\n{\n");
  const std::string no_dir = dir_ + "/no/such/dir";
  const std::string kNoFile = "No such file or directory (os error 2)\n";
  // Status 2 stands for a command line that cannot be parsed, status 1 for a command that was
  // understood and then failed. A task that is neither plan nor skill belongs to the second kind,
  // and it is reported before the missing input file is noticed.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or empty to check only the status
  } cases[] = {
      {{"export-models"}, 2, ""},
      {{"export-models", "--out", "x.json"}, 2, ""},
      {{"augment"}, 2, ""},
      {{"augment", "--out", "x.jsonl"}, 2, ""},
      {{"label"}, 2, ""},
      {{"label", "f.jsonl", "--concurrency", "-1"}, 2, ""},
      {{"decide-eval", "f.jsonl", "--show", "many"}, 2, ""},
      {{"warm", "f.jsonl", "--replay=true"}, 2, ""},
      {{"label", missing, "--task", "tool"}, 1, "Error: --task must be plan or skill\n"},
      {{"decide-eval", missing, "--task", "tool"}, 1, "Error: --task must be plan or skill\n"},
      {{"label", missing}, 1, "Error: reading " + missing + "\n\nCaused by:\n    " + kNoFile},
      {{"decide-eval", missing}, 1, "Error: reading " + missing + "\n\nCaused by:\n    " + kNoFile},
      {{"warm", missing}, 1, "Error: reading " + missing + "\n\nCaused by:\n    " + kNoFile},
      {{"label", bad_json}, 1,
       "Error: reading " + bad_json + "\n\nCaused by:\n    EOF while parsing an object at line 2 column 1\n"},
      {{"decide-eval", bad_json}, 1,
       "Error: reading " + bad_json + "\n\nCaused by:\n    EOF while parsing an object at line 2 column 1\n"},
      {{"label", bad_json, "--out", no_dir + "/out.jsonl"}, 1, ""},
      {{"export-models", no_dir + "/models.json"}, 1,
       "Error: writing " + no_dir + "/models.json\n\nCaused by:\n    0: could not create a temporary file in " +
           no_dir + "\n    1: " + kNoFile},
  };
  for (const Case& c : cases) {
    auto r = run(cfg, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // A failed command must leave standard output empty, so that a script reading it never takes
    // part of a result for a whole one.
    if (c.status == 1) {
      EXPECT_EQ(r.out, "") << c.args[0];
    }
  }
  // The --task check comes before the gateway is built: a configuration
  // whose assembly fails still reports the option.
  const std::string broken = config("prompts: {dir: '" + dir_ + "/no-prompts'}\n", "broken.yaml");
  auto r = run(broken, {"decide-eval", missing, "--task", "tool"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --task must be plan or skill\n");
}

// Each file named in an error: an --out that cannot be written, the routes
// file warm persists to.
TEST_F(OfflineBinaryTest, ErrorsNameTheFileTheyConcern) {
  const std::string no_dir = dir_ + "/no/such/dir";
  const std::string in = file("in.jsonl", "{\"question\":\"q\",\"label\":\"top_n\"}\n");
  // The configuration has no store, which is fine with --out. A chain with two causes numbers them
  // from 0; a single cause, as in the tests above, is printed without a number.
  auto r = run(config(kCatalog), {"label", in, "--out", no_dir + "/out.jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: writing " + no_dir + "/out.jsonl\n\nCaused by:\n    0: could not create a temporary file in " +
                       no_dir + "\n    1: No such file or directory (os error 2)\n");

  // A folder the gateway cannot make: a file stands where it would be.
  const std::string routes = file("plain", "") + "/routes.json";
  const std::string cfg =
      config("", "warm.yaml", "  learned_routes: {enabled: true, persist_path: '" + routes + "'}\n");
  // The input is empty, so there is nothing to learn and the failure can only come from the routes
  // file itself.
  r = run(cfg, {"warm", file("t.jsonl", "")});
  EXPECT_EQ(r.status, 1);
  // The same unusable path is met twice: loading at the start only logs it and goes on, while
  // saving at the end fails the command.
  EXPECT_NE(r.out.find("could not load learned routes path=\"" + routes + "\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Error: persisting learned routes to " + routes + "\n\nCaused by:\n    0: could not examine " +
                       dir_ + "/plain\n    1: Not a directory (os error 20)\n");
}

// Run as a user who may write an output file but not its folder (root's,
// 0755), a command writes the file in place, the same file: labels (which
// quote questions) are made 0600, an exported models file keeps its mode.
TEST_F(OfflineBinaryTest, AFileInAFolderTheUserMayNotWriteIsWrittenInPlace) {
  // Root is needed twice: to give the output file to another user and to start the command as that
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  // The command runs as user 65534 and has to get through this folder to reach its configuration
  // and input.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string cfg = config(kCatalog);
  const std::string in = file("in.jsonl", "{\"question\":\"q\",\"label\":\"top_n\"}\n");
  const std::string folder = dir_ + "/root-only";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    mode_t mode_after;
  } cases[] = {
      {"labels.jsonl", {"label", in, "--out", folder + "/labels.jsonl"}, 0600},
      {"models.json", {"export-models", folder + "/models.json"}, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = folder + "/" + c.name;
    test::write_file(out, "old");
    // The file belongs to the other user while the folder stays root's, so the command may change
    // the content but cannot create a file beside it or rename one over it.
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    // Clearing the supplementary groups matters as much as the two ids: groups inherited from root
    // could still grant access to the folder.
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", ZELPHGW_BIN, "--config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::ProcessOptions options;
    options.env["ZELPHGW_LOG"] = "error";
    test::ProcessResult r = test::run_process("/usr/bin/setpriv", args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    // An unchanged inode proves that the existing file was written to; a new file renamed over it
    // would have another number.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_mode & 07777, c.mode_after);
    std::ifstream read(out);
    std::stringstream text;
    text << read.rdbuf();
    EXPECT_NE(text.str(), "old");
    EXPECT_FALSE(text.str().empty());
    // Counts the entries in the folder to show that no temporary file was left: one after the
    // first case, two after the second.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(&c - &cases[0] + 1));
  }
}

// Without --out, label has nowhere to put its labels unless the store opens.
TEST_F(OfflineBinaryTest, LabelWithoutAStoreToWriteToFails) {
  const std::string in = file("in.jsonl", "{\"question\":\"q\",\"label\":\"top_n\"}\n");
  auto r = run(config(kCatalog), {"label", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no `store` configured: nothing to record labels in\n");

  // The store's directory would sit under a regular file: it cannot be made.
  file("plain", "x");
  const std::string db = dir_ + "/plain/traces.db";
  r = run(config(std::string(kCatalog) + "store: {path: '" + db + "'}\n"), {"label", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the beginning is compared: the heading and the path are fixed, the cause below them is
  // not checked.
  EXPECT_EQ(r.err.rfind("Error: opening the trace store " + db + "\n\nCaused by:\n    ", 0), 0u) << r.err;
}

// A FIFO at a name SQLite opens beside the store (its hot-journal check
// would wait on it for ever) ends `mine` at once with the file named, and
// is left as it was.
TEST_F(OfflineBinaryTest, MineRefusesAFifoBesideTheStore) {
  const std::string db = dir_ + "/traces.db";
  {
    // Makes the database file first. The inner scope closes the connection before the FIFO is
    // created, since SQLite uses the name with -journal itself.
    auto conn = SqliteConnection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.ok());
  }
  const std::string journal = db + "-journal";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  auto r = run(config(std::string(kCatalog) + "store: {path: '" + db + "'}\n"), {"mine"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(journal + " is a FIFO, not a regular file; the trace store is not opened"), std::string::npos)
      << r.err;
  struct stat st {};
  // lstat looks at the name itself without following a link or opening it; opening a FIFO to check
  // it could block.
  ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A result that standard output does not take is a failure, for every
// command that prints one.
TEST_F(OfflineBinaryTest, OutputThatCannotBeWrittenFails) {
  // Each write to /dev/full fails with no space left, which gives a dependable output error
  // without filling a disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string cfg = config(std::string(kCatalog) + store());
  const std::string labelled = file("in.jsonl", "{\"question\":\"how many orders\",\"label\":\"count_orders\"}\n");
  // One entry for each kind of output, including a report, a file export with a closing line, a
  // routed answer and a help text. Each must notice the failed write for itself and end with the
  // same error.
  const std::vector<std::vector<std::string>> commands = {
      {"label", labelled},
      {"label", labelled, "--out", dir_ + "/out.jsonl"},
      {"decide-eval", labelled},
      {"warm", file("t.jsonl", "")},
      {"export-models", dir_ + "/models.json"},
      {"route", "how many orders"},
      {"check"},
      {"label", "--help"},
  };
  for (const auto& command : commands) {
    // The shell is there only for the redirection. The word after the script becomes $0, here the
    // binary, and the rest become its arguments unchanged. exec replaces the shell, so the status
    // is the command's own.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" > /dev/full", ZELPHGW_BIN, "--config", cfg};
    args.insert(args.end(), command.begin(), command.end());
    test::ProcessOptions options;
    options.env["ZELPHGW_LOG"] = std::string("error");
    auto r = test::run_process("/bin/sh", args, options);
    // The remainder keeps the index valid for check, which has one element: 1 % 1 is 0, so its
    // name is printed twice.
    EXPECT_EQ(r.status, 1) << command[0] << " " << command[1 % command.size()] << ": " << r.err;
    EXPECT_EQ(r.err, "Error: could not write standard output\n\nCaused by:\n    No space left on device (os error 28)\n")
        << command[0];
  }
}

}  // namespace
}  // namespace zelph
