// The learning loop end to end through the binaries, and the mine
// command's own output rules.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "execution/route.hpp"
#include "util/gateway_files.hpp"
#include "execution/route_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/openai_bodies.hpp"
#include "support/serve_process.hpp"
#include "store/sqlite.hpp"
#include "store/store_reader.hpp"
#include "store/trace_store.hpp"
#include "util/os_error.hpp"

namespace zelph::test {
namespace {

namespace json = boost::json;

class MineLoopTest : public RouteFixture {
 protected:
  std::string config_text(bool learning) {
    return std::string(kModels) + kRouting + "  learned_routes: {enabled: " + (learning ? "true" : "false") +
           ", min_observations: 1}\n" + store_section();
  }
  ProcessResult mine(const std::vector<std::string>& args) {
    std::string path = dir_ + "/zelphgw.yaml";
    write_file(path, config_text(true));
    std::vector<std::string> all = {"-c", path, "mine"};
    all.insert(all.end(), args.begin(), args.end());
    return run_zelphgw(all);
  }
};

// The loop through the binaries: `zelphgw serve` with learned routes off and
// tool decisions on answers tool questions through the fake upstream and
// records them; `zelphgw mine --apply` learns routes from those traces and
// trains the tool model from the labels; a gateway started on the same store
// answers the learned shapes from learned routes and new wordings from the
// tool model, without a call upstream.
class ServeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string config(bool learning) const {
    return "providers:\n  up: {kind: openai, base_url: '" + upstream_.base_url() +
           "/v1', api_key_env: ZELPHGW_TEST_UPSTREAM_KEY}\n"
           "models:\n  - {name: fast-1, provider: up, model: m-fast, tier: fast, context_window: 128000}\n"
           "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n"
           "  learned_routes: {enabled: " +
           (learning ? "true" : "false") + ", min_observations: 1}\n" + "decisions: {tools: true}\n" +
           "store: {path: '" + dir_ + "/traces.db'}\n";
  }
  std::string write_config(bool learning) const {
    const std::string path = dir_ + (learning ? "/learning.yaml" : "/serving.yaml");
    write_file(path, config(learning));
    return path;
  }
  std::unique_ptr<ServeProcess> serve(bool learning) const {
    ServeOptions o;
    o.config_path = write_config(learning);
    o.log_path = dir_ + "/gateway.log";
    o.env["ZELPHGW_TEST_UPSTREAM_KEY"] = "sk-test";
    return std::make_unique<ServeProcess>(std::move(o));
  }
  static json::object ask(HttpTestClient& c, const std::string& body) {
    HttpReply r = c.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
    EXPECT_EQ(r.status, 200u) << r.body;
    json::value v = json::parse(r.body);
    return v.as_object();
  }
  static std::string served_by(const json::object& answer) {
    return json::value_to<std::string>(answer.at("zelphgw").at("model"));
  }
  // The first tool call of an answer: name and arguments.
  static std::pair<std::string, std::string> first_call(const json::object& answer) {
    const json::value& calls = answer.at("choices").at(0).at("message").at("tool_calls");
    const json::value& f = calls.at(0).at("function");
    return {json::value_to<std::string>(f.at("name")), json::value_to<std::string>(f.at("arguments"))};
  }

  FakeUpstream upstream_{2};
  std::string dir_;
};

// Two tools that both take a city: a question that names one fills either,
// and only the question's words tell them apart.
const std::vector<ClientTool> kLoopTools = {
    {"get_weather", R"({"type":"object","properties":{"city":{"type":"string","pattern":"[A-Z][a-z]+"},)"
                    R"("days":{"type":"integer"}},"required":["city"]})"},
    {"get_time", R"({"type":"object","properties":{"city":{"type":"string","pattern":"[A-Z][a-z]+"}},)"
                 R"("required":["city"]})"}};

TEST_F(ServeLoopTest, MinedRoutesAndToolModelAnswerTheNextGatewayWithoutAModel) {
  struct Turn {
    const char* question;
    const char* tool;
    const char* args;
  };
  const std::vector<Turn> turns = {
      {"Weather in Paris for 3 days", "get_weather", R"({"city":"Paris","days":3})"},
      {"Weather in Rome for 4 days", "get_weather", R"({"city":"Rome","days":4})"},
      {"What is the weather like in Oslo", "get_weather", R"({"city":"Oslo"})"},
      {"Tell me the weather forecast for Berlin", "get_weather", R"({"city":"Berlin"})"},
      {"What time is it in Tokyo", "get_time", R"({"city":"Tokyo"})"},
      {"What time is it in Cairo", "get_time", R"({"city":"Cairo"})"},
      {"Tell me the local time in Madrid", "get_time", R"({"city":"Madrid"})"},
      {"What is the current time in Vienna", "get_time", R"({"city":"Vienna"})"},
  };
  {
    auto gw = serve(false);
    HttpTestClient c(gw->port());
    int n = 0;
    for (const Turn& t : turns) {
      SCOPED_TRACE(t.question);
      const std::string id = "call_" + std::to_string(++n);
      upstream_.push(tool_call_answer(t.tool, id, t.args));
      json::object first = ask(c, chat_question_body(t.question, kLoopTools));
      EXPECT_EQ(served_by(first), "fast-1");
      EXPECT_EQ(first_call(first).first, t.tool);
      // The client runs the tool and sends its result back.
      ask(c, chat_tool_result_body(t.question, kLoopTools, t.tool, id, t.args, R"({"ok":true})"));
    }
    ASSERT_EQ(gw->stop(), std::optional<int>(0)) << gw->log();
  }

  const std::string report_path = dir_ + "/report.json";
  ProcessResult applied = run_zelphgw({"-c", write_config(true), "mine", "--apply", "--json", "--report", report_path});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out,
            "report written to " + report_path + ": 0.0% model-free over 16 answered requests (0 failed)\n");
  auto report_text = read_text_file(report_path);
  ASSERT_TRUE(report_text.ok());
  json::object report = json::parse(*report_text).as_object();
  EXPECT_EQ(json::value_to<int64_t>(report.at("learned_from_logs")), 8) << applied.out;
  bool tool_saved = false;
  for (const json::value& row : report.at("native").as_array()) {
    if (row.at("task").as_string() == "tool") tool_saved = row.at("saved").as_bool();
  }
  EXPECT_TRUE(tool_saved) << applied.out;

  auto gw = serve(true);
  const size_t calls_before = upstream_.request_count();
  HttpTestClient c(gw->port());
  struct Case {
    const char* question;
    const char* served_by;
    const char* tool;
    const char* args;
  };
  for (const Case& k : std::vector<Case>{
           // Shapes seen while serving: learned routes.
           {"Weather in Madrid for 6 days", "learned-route", "get_weather", R"({"city":"Madrid","days":"6"})"},
           {"What time is it in Lima", "learned-route", "get_time", R"({"city":"Lima"})"},
           // New wordings: the trained tool model tells the two tools apart.
           {"Tell me the weather like in Lisbon", "decision-tool:get_weather", "get_weather", R"({"city":"Lisbon"})"},
           {"What is the local time in Dublin", "decision-tool:get_time", "get_time", R"({"city":"Dublin"})"},
       }) {
    SCOPED_TRACE(k.question);
    json::object answer = ask(c, chat_question_body(k.question, kLoopTools));
    EXPECT_EQ(served_by(answer), k.served_by) << json::serialize(answer);
    if (answer.at("choices").at(0).at("message").as_object().contains("tool_calls")) {
      EXPECT_EQ(first_call(answer), std::make_pair(std::string(k.tool), std::string(k.args)));
    }
  }
  EXPECT_EQ(upstream_.request_count(), calls_before);
  EXPECT_EQ(gw->stop(), std::optional<int>(0)) << gw->log();
}

// `mine --apply` learns again the routes the gateway learned while
// serving, from their traces, which keep the question and not the rest of
// the request: a route keeps the runs of its constants its served turns
// taught (`unit: "celsius"` from the system text "Use celsius.", `days: 3`
// that no text wrote), and keeps being served without a model; a route
// only the miner learns takes the question's run for a constant its
// question writes, and one whose constant came from elsewhere waits for a
// served turn.
TEST_F(ServeLoopTest, MiningKeepsTheRunsOfTheRoutesItLearnsAgain) {
  const std::vector<ClientTool> tools = {
      {"get_weather", R"({"type":"object","properties":{"city":{"type":"string"},"unit":{"type":"string"},)"
                      R"("days":{"type":"integer"}},"required":["city"]})"}};
  auto with_system = [](const std::string& body, const char* system) {
    json::value v = json::parse(body);
    if (system != nullptr) {
      json::array& messages = v.at("messages").as_array();
      messages.insert(messages.begin(), json::object{{"role", "system"}, {"content", system}});
    }
    return json::serialize(v);
  };
  auto launch = [&](bool learning) {
    const std::string path = dir_ + (learning ? "/learning.yaml" : "/serving.yaml");
    write_file(path, "providers:\n  up: {kind: openai, base_url: '" + upstream_.base_url() +
                         "/v1', api_key_env: ZELPHGW_TEST_UPSTREAM_KEY}\n"
                         "models:\n  - {name: fast-1, provider: up, model: m-fast, tier: fast, context_window: 128000}\n"
                         "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n"
                         "  learned_routes: {enabled: " + std::string(learning ? "true" : "false") +
                         ", min_observations: 1}\n"
                         "store: {path: '" + dir_ + "/traces.db'}\n");
    ServeOptions o;
    o.config_path = path;
    o.log_path = dir_ + "/gateway.log";
    o.env["ZELPHGW_TEST_UPSTREAM_KEY"] = "sk-test";
    return std::make_unique<ServeProcess>(std::move(o));
  };
  struct Turn {
    const char* system;
    const char* question;
    const char* args;
  };
  // Served with learning off, then with it on: the first turns are only
  // logged, the others learned by the gateway too.
  const Turn learned[] = {
      {"Use celsius.", "Weather in Paris", R"({"city":"Paris","unit":"celsius"})"},
      {nullptr, "Forecast for Paris for three days", R"({"city":"Paris","days":3})"},
  };
  const Turn logged[] = {
      {nullptr, "Weather in Oslo in celsius", R"({"city":"Oslo","unit":"celsius"})"},
      {"Use celsius.", "Temperature of Oslo", R"({"city":"Oslo","unit":"celsius"})"},
  };
  int n = 0;
  for (const bool learning : {false, true}) {
    auto gw = launch(learning);
    HttpTestClient c(gw->port());
    for (const Turn& t : learning ? std::span<const Turn>(learned) : std::span<const Turn>(logged)) {
      SCOPED_TRACE(t.question);
      const std::string id = "call_" + std::to_string(++n);
      upstream_.push(tool_call_answer("get_weather", id, t.args));
      json::object first = ask(c, with_system(chat_question_body(t.question, tools), t.system));
      EXPECT_EQ(served_by(first), "fast-1");
      ask(c, with_system(chat_tool_result_body(t.question, tools, "get_weather", id, t.args, R"({"ok":true})"),
                         t.system));
    }
    ASSERT_EQ(gw->stop(), std::optional<int>(0)) << gw->log();
  }

  ProcessResult applied = run_zelphgw({"-c", dir_ + "/learning.yaml", "mine", "--apply", "--json"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(json::value_to<int64_t>(json::parse(applied.out).at("learned_from_logs")), 4) << applied.out;

  auto gw = launch(true);
  HttpTestClient c(gw->port());
  struct Case {
    const char* system;
    const char* question;
    const char* served_by;
    const char* args;
  } cases[] = {
      {"Use celsius.", "Weather in Madrid", "learned-route", R"({"city":"Madrid","unit":"celsius"})"},
      {nullptr, "Forecast for Madrid for three days", "learned-route", R"({"city":"Madrid","days":3})"},
      {nullptr, "Weather in Lima in celsius", "learned-route", R"({"city":"Lima","unit":"celsius"})"},
      {"Use celsius.", "Temperature of Lima", "fast-1", R"({"city":"Lima","unit":"celsius"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.question);
    const size_t before = upstream_.request_count();
    const bool model = std::string_view(k.served_by) == "fast-1";
    if (model) upstream_.push(tool_call_answer("get_weather", "call_m", k.args));
    json::object answer = ask(c, with_system(chat_question_body(k.question, tools), k.system));
    EXPECT_EQ(served_by(answer), k.served_by) << json::serialize(answer);
    EXPECT_EQ(first_call(answer), std::make_pair(std::string("get_weather"), std::string(k.args)));
    EXPECT_EQ(upstream_.request_count(), before + (model ? 1 : 0));
  }
  EXPECT_EQ(gw->stop(), std::optional<int>(0)) << gw->log();
}

TEST_F(MineLoopTest, CommandOutputs) {
  // Without a store: the error, nothing on standard output, status 1.
  const std::string bare = (dir_ = make_temp_dir()) + "/bare.yaml";
  write_file(bare, kModels);
  ProcessResult none = run_zelphgw({"-c", bare, "mine"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: no `store` configured: nothing to mine\n");

  // JSON on standard output ends with one line feed; the export line comes
  // first on standard error and its file is empty without shadow traces.
  const std::string rows = dir_ + "/rows.jsonl";
  write_file(rows, "stale");
  ProcessResult json = mine({"--json", "--export-decisions", rows});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "wrote 0 decision training rows to " + rows + "\n");
  EXPECT_EQ(json.out.substr(0, 2), "{\n");
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
  EXPECT_EQ(*read_text_file(rows), "");

  // The markdown report is followed by an empty line.
  ProcessResult md = mine({});
  ASSERT_EQ(md.status, 0) << md.err;
  EXPECT_EQ(md.out.substr(0, 35), "# zelphgw miner report (last 24 h)\n");
  EXPECT_EQ(md.out.substr(md.out.size() - 2), "\n\n");

  // A failing export stops the command before the report; so does a report
  // path in a missing directory. Each error names its file.
  auto missing_folder = [this](const std::string& file) {
    return "Error: writing " + dir_ + "/missing/" + file + "\n\nCaused by:\n    0: could not create a temporary file in " +
           dir_ + "/missing\n    1: No such file or directory (os error 2)\n";
  };
  ProcessResult bad_export = mine({"--export-decisions", dir_ + "/missing/rows.jsonl"});
  EXPECT_EQ(bad_export.status, 1);
  EXPECT_EQ(bad_export.out, "");
  EXPECT_EQ(bad_export.err, missing_folder("rows.jsonl"));
  ProcessResult bad_report = mine({"--report", dir_ + "/missing/report.md"});
  EXPECT_EQ(bad_report.status, 1);
  EXPECT_EQ(bad_report.err, missing_folder("report.md"));

  // Under --apply a persist that fails fails the command after the report,
  // with its cause in the error and no log line after the report (the
  // start's refusal of the path is said before it).
  const std::string path = dir_ + "/persist.yaml";
  std::string text = config_text(true);
  write_file(dir_ + "/plain", "");
  text.replace(text.find("min_observations: 1}"), 20,
               "min_observations: 1, persist_path: '" + dir_ + "/plain/routes.json'}");
  write_file(path, text);
  ProcessOptions warn;
  warn.env["ZELPHGW_LOG"] = "warn";
  ProcessResult persist = run_zelphgw({"-c", path, "mine", "--apply"}, warn);
  EXPECT_EQ(persist.status, 1);
  const size_t report = persist.out.find("# zelphgw miner report");
  ASSERT_NE(report, std::string::npos) << persist.out;
  EXPECT_NE(persist.out.substr(0, report).find("could not load learned routes"), std::string::npos) << persist.out;
  EXPECT_EQ(persist.out.substr(persist.out.size() - 2), "\n\n");
  EXPECT_EQ(persist.err, "Error: could not persist learned routes\n\nCaused by:\n    0: persisting learned routes to " +
                            dir_ + "/plain/routes.json\n    1: could not examine " + dir_ +
                            "/plain\n    2: Not a directory (os error 20)\n");
}

TEST_F(MineLoopTest, JsonReportAloneOnStandardOutputAndAFullOneFails) {
  // At the default log level, with and without --apply, and with learned
  // routes in the store, whose loading is logged: standard output holds the
  // JSON report alone (the log goes to standard error).
  ProcessOptions info;
  info.env["ZELPHGW_LOG"] = std::nullopt;
  for (int i = 0; i < 3; ++i) {
    for (bool apply : {false, true}) {
      SCOPED_TRACE(apply ? "--apply" : "dry");
      std::vector<std::string> args = {"--json"};
      if (apply) args.push_back("--apply");
      std::string path = dir_ + "/zelphgw.yaml";
      write_file(path, config_text(true));
      std::vector<std::string> all = {"-c", path, "mine"};
      all.insert(all.end(), args.begin(), args.end());
      ProcessResult r = run_zelphgw(all, info);
      ASSERT_EQ(r.status, 0) << r.err;
      boost::system::error_code ec;
      json::value v = json::parse(r.out, ec);
      EXPECT_FALSE(ec) << r.out;
      EXPECT_TRUE(v.is_object());
    }
  }

  // A report that standard output cannot take fails the command.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string path = dir_ + "/zelphgw.yaml";
  ProcessOptions quiet;
  quiet.env["ZELPHGW_LOG"] = "error";
  ProcessResult full =
      run_process("/bin/sh", {"-c", "exec \"$0\" -c \"$1\" mine --json > /dev/full", ZELPHGW_BIN, path}, quiet);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Error: could not write standard output\n\nCaused by:\n    No space left on device (os error 28)\n");
}

// The report quotes traced questions: it is written 0600 (over a file of
// this user's that was 0644 too), through a temporary file and a rename;
// standard output and a FIFO are written in place; another user's link in
// a folder others may write is not followed (it pointed at a file only root
// may read); a device that takes nothing fails the command; every failure
// names the path, a path of 100 KB briefly.
TEST_F(MineLoopTest, ReportIsWrittenOnlyWhereNoOtherUserCanRedirectIt) {
  dir_ = make_temp_dir();
  const std::string own = dir_ + "/own";
  std::filesystem::create_directories(own);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  const std::string report = own + "/report.md";
  write_file(report, "old");
  ASSERT_EQ(::chmod(report.c_str(), 0644), 0);
  ProcessResult written = mine({"--report", report});
  ASSERT_EQ(written.status, 0) << written.err;
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text_file(report)->substr(0, 22), "# zelphgw miner report");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(own), std::filesystem::directory_iterator()), 1);

  // Standard output (a pipe here) takes the report, then the summary line.
  ProcessResult out = mine({"--report", "/dev/stdout"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out.substr(0, 22), "# zelphgw miner report");
  EXPECT_NE(out.out.find("\nreport written to /dev/stdout: "), std::string::npos) << out.out;

  // Standard output sent to a file by the shell is written where the shell
  // left it: the summary line follows the report, neither cut nor
  // overwritten.
  const std::string redirected = own + "/redirected.md";
  ProcessResult to_file = run_process(
      "/bin/sh", {"-c", "exec \"$0\" -c \"$1\" mine --report /dev/stdout > \"$2\"", ZELPHGW_BIN,
                  dir_ + "/zelphgw.yaml", redirected});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  const std::string both = *read_text_file(redirected);
  EXPECT_EQ(both.substr(0, 22), "# zelphgw miner report");
  const size_t summary = both.find("report written to /dev/stdout: ");
  ASSERT_NE(summary, std::string::npos) << both;
  EXPECT_EQ(both.find('\n', summary), both.size() - 1) << both;
  EXPECT_EQ(both[summary - 1], '\n') << both;

  // A FIFO of the operator's is written in place for its reader.
  const std::string fifo = own + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string config = dir_ + "/zelphgw.yaml";
  ProcessResult piped = run_process(
      "/bin/sh", {"-c", "cat \"$2\" > \"$2.read\" & \"$0\" -c \"$1\" mine --report \"$2\" > /dev/null; s=$?; wait; exit $s",
                  ZELPHGW_BIN, config, fifo});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(read_text_file(fifo + ".read")->substr(0, 22), "# zelphgw miner report");
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  struct Failure {
    std::string path;
    std::string err_head;  // the error's first line
  } failures[] = {
      {"/dev/full", "Error: writing /dev/full\n"},
      {own + "/" + std::string(100000, 'r'), "Error: writing \"" + own + "/"},
  };
  for (const Failure& f : failures) {
    ProcessResult r = mine({"--report", f.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, f.err_head.size()), f.err_head) << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 1000u) << r.err.substr(0, 300);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string shared = dir_ + "/shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string secret = own + "/secret";
  write_file(secret, "root's own");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string link = shared + "/report.md";
  const char* link_c = link.c_str();
  const char* secret_c = secret.c_str();
  ASSERT_TRUE(as_user(65534, 65534, [&] { return ::symlink(secret_c, link_c) == 0; }));
  ProcessResult refused = mine({"--report", link});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: writing " + link + "\n\nCaused by:\n    " + link +
                             " is a symbolic link of " + uid_text(65534) + ", not of " + uid_text(0) + " or root, in " + shared +
                             ", which other users may write; it is not followed\n");
  EXPECT_EQ(*read_text_file(secret), "root's own");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The headline's share is over the answered requests, so its count is of
// those, with the failed ones named beside it rather than folded in.
TEST_F(MineLoopTest, HeadlineCountsTheRequestsItsShareIsOver) {
  dir_ = make_temp_dir();
  const std::string db = dir_ + "/traces.db";
  {
    auto store = TraceStore::open(db, 64);
    ASSERT_TRUE(store.ok());
  }
  {
    auto c = SqliteConnection::open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.ok());
    const int64_t now = system_clock().wall_ms();
    const char* rows[][2] = {{"rule:weather", "ok"}, {"fast-1", "error"}};
    int n = 0;
    for (const auto& [served_by, outcome] : rows) {
      auto st = c->prepare("INSERT INTO traces (id, ts_ms, surface, served_by, outcome, latency_ms) "
                           "VALUES (?1, ?2, 'complete', ?3, ?4, 5)");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind_text(1, "t" + std::to_string(++n)).ok());
      ASSERT_TRUE(st->bind_int64(2, now - 1000).ok());
      ASSERT_TRUE(st->bind_text(3, served_by).ok());
      ASSERT_TRUE(st->bind_text(4, outcome).ok());
      ASSERT_TRUE(st->step().ok());
    }
  }
  const std::string config = dir_ + "/headline.yaml";
  write_file(config, std::string(kModels) + "store: {path: '" + db + "'}\n");

  ProcessResult md = run_zelphgw({"-c", config, "mine"});
  ASSERT_EQ(md.status, 0) << md.err;
  EXPECT_NE(md.out.find("\n100.0% of 1 answered requests were answered without a model call; 1 failed requests are "
                        "not counted. p50 5 ms"),
            std::string::npos)
      << md.out;

  ProcessResult js = run_zelphgw({"-c", config, "mine", "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  json::value report = json::parse(js.out);
  EXPECT_EQ(report.at("traces").to_number<int64_t>(), 2);
  EXPECT_EQ(report.at("answered").to_number<int64_t>(), 1);
  EXPECT_EQ(report.at("failed").to_number<int64_t>(), 1);
  EXPECT_EQ(report.at("model_free_share").to_number<double>(), 1.0);

  const std::string report_path = dir_ + "/report.md";
  ProcessResult written = run_zelphgw({"-c", config, "mine", "--report", report_path});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out,
            "report written to " + report_path + ": 100.0% model-free over 1 answered requests (1 failed)\n");
}

TEST_F(MineLoopTest, StoreThatIsNotATraceStoreIsNamed) {
  dir_ = make_temp_dir();
  const std::string junk = dir_ + "/junk.db";
  write_file(junk, std::string(8192, 'z'));
  const std::string other = dir_ + "/other.db";
  {
    auto c = SqliteConnection::open(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec("CREATE TABLE traces (name TEXT, value INTEGER)").ok());
  }
  struct Case {
    std::string path;
    std::string cause;
  };
  for (const Case& c : {Case{junk, "file is not a database"}, Case{other, "no such column: ts_ms"}}) {
    SCOPED_TRACE(c.path);
    const std::string config = dir_ + "/bad-store.yaml";
    write_file(config, std::string(kModels) + "store: {path: '" + c.path + "'}\n");
    ProcessResult r = run_zelphgw({"-c", config, "mine"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: cannot open the trace store " + c.path + "\n\nCaused by:\n    " + c.cause + "\n");
  }
}

// `mine --apply` beside another writer of the store (as a running gateway
// is): the writer's one-row transactions, made with the gateway's busy
// time-out, all get in while the run prunes thousands of rows, and the
// run's own writes are stored.
TEST_F(MineLoopTest, ApplyBesideAnotherWriterLosesNothing) {
  dir_ = make_temp_dir();
  const std::string db = dir_ + "/traces.db";
  {
    auto store = TraceStore::open(db, 64);
    ASSERT_TRUE(store.ok());
  }
  const int64_t now = system_clock().wall_ms();
  constexpr int kOld = 6000;
  {
    auto c = SqliteConnection::open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec("BEGIN").ok());
    for (int i = 0; i < kOld; ++i) {
      auto st = c->prepare("INSERT INTO traces (id, ts_ms, surface, served_by, outcome) "
                           "VALUES (?1, ?2, 'complete', 'm', 'ok')");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind_text(1, "old" + std::to_string(i)).ok());
      ASSERT_TRUE(st->bind_int64(2, now - 40LL * 24 * 3600 * 1000 + i).ok());
      ASSERT_TRUE(st->step().ok());
    }
    ASSERT_TRUE(c->exec("COMMIT").ok());
  }

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<int> failed{0};
  std::string first_failure;
  std::thread writer([&] {
    auto c = SqliteConnection::open(db, SQLITE_OPEN_READWRITE);
    if (!c.ok() || !c->set_busy_timeout(5000).ok()) {
      ++failed;
      return;
    }
    for (int i = 0; !stop.load(); ++i) {
      auto st = c->prepare("INSERT INTO traces (id, ts_ms, surface, served_by, outcome) "
                           "VALUES (?1, ?2, 'complete', 'm', 'ok')");
      Result<bool> done = st.ok() ? Result<bool>(Error("unbound")) : Result<bool>(st.error());
      if (st.ok() && st->bind_text(1, "live" + std::to_string(i)).ok() &&
          st->bind_int64(2, system_clock().wall_ms()).ok()) {
        done = st->step();
      }
      if (done.ok()) {
        ++written;
      } else if (failed++ == 0) {
        first_failure = done.error().chain_text();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string config = dir_ + "/apply.yaml";
  write_file(config, std::string(kModels) + "store: {path: '" + db + "'}\n");
  ProcessResult r = run_zelphgw({"-c", config, "mine", "--apply", "--json"});
  stop = true;
  writer.join();

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_GT(written.load(), 0);
  json::value report = json::parse(r.out);
  EXPECT_EQ(report.at("pruned").to_number<int64_t>(), kOld);
  auto c = SqliteConnection::open(db, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(c.ok());
  auto st = c->prepare("SELECT COUNT(*) FROM traces WHERE id LIKE 'live%'");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), written.load());
  EXPECT_TRUE(kv_get(db, "tuning"));
  EXPECT_TRUE(kv_get(db, "learned_routes"));
}

}  // namespace
}  // namespace zelph::test
