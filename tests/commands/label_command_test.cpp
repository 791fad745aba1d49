// The label command and its teacher in process, over the scripted provider:
// given labels wait for room in the store's queue, teacher labels on both
// paths, the progress line, the output file and the failures.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/label_command.hpp"
#include "commands/teacher_label.hpp"
#include "execution/route_fixture.hpp"
#include "learn/trace_support.hpp"
#include "planner/planner_prompt.hpp"
#include "store/sqlite.hpp"
#include "support/fault_vfs.hpp"
#include "util/log.hpp"

#include <sqlite3.h>

namespace zelph {
namespace {

using test::ScriptedReply;

// Planner section shared by the plan tests. Its 100 ms time-out is shorter than the 300 ms reply
// in PlanTeacherWaitsAtLeastFiveSecondsAndThenGivesUp, which shows that the teacher keeps a limit
// of its own. Requests to fast-1 reach the scripted provider as m-fast.
constexpr const char* kLabelPlanner =
    "planner:\n  enabled: true\n  model: fast-1\n  timeout_ms: 100\n  executor: {url: 'http://127.0.0.1:1'}\n"
    "  operations:\n"
    "    - {name: count_orders, description: Counts orders}\n"
    "    - {name: top_n, description: Best sellers, params: {n: {type: integer}}}\n";

// A file's whole content.
std::string slurp(std::FILE* f) {
  // The command wrote through this same stream, so its buffered bytes must be flushed and the
  // position moved back before reading. Afterwards the position is at the end again.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so a missing output file shows
// up as a failed comparison with the expected text.
std::string read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the command in process: label() covers the whole of run_label with its output caught in two
// temporary files, while teach() asks the teacher for a single question without an input file or a
// summary.
class LabelCommandTest : public test::RouteFixture {
 protected:
  void SetUp() override {
    // Files from tmpfile have no name to clean up: they are removed when TearDown closes them.
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
    test::RouteFixture::TearDown();
  }
  // A Router over the scripted provider with `prompts` loaded.
  std::shared_ptr<Router> with_prompts(const std::string& extra, PromptSet prompts) {
    // The extra text is appended to the configuration as it stands, so it has to hold complete
    // sections, such as store_section().
    auto c = parse_config(std::string(test::kModels) + test::kRouting + extra);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    // The router runs on the fixture's ioc, the same context on which label() runs the command,
    // and its provider p is the scripted one, so pushed replies and recorded requests can be
    // reached from the test.
    auto r = Router::create(std::move(c).value(), std::move(prompts), ProviderMap{{"p", provider}},
                            ioc.get_executor());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Each call writes the same in.jsonl, so a second call in a test replaces the first input. The
  // folder is made on first use; a test that puts dir_ into a path before calling this has to make
  // it itself.
  std::string input(const std::string& text) {
    if (dir_.empty()) dir_ = test::make_temp_dir();
    const std::string path = dir_ + "/in.jsonl";
    test::write_file(path, text);
    return path;
  }
  // The router is shared, not handed over, so a test can still look at its trace store after the
  // command ends. Failures come back as a Result with the error chain, where the binary would
  // print them and exit with a status.
  Result<void> label(std::shared_ptr<Router> router, cli::Label args, bool progress = false) {
    if (args.task.empty()) args.task = "plan";
    return test::run(ioc, run_label(std::move(router), std::move(args), OfflineOutput{out_, err_, progress}));
  }
  // Failures arrive here as errors with their own message; run_label turns the same failures into
  // the count of questions that gave no valid decision.
  Result<std::optional<std::string>> teach(Router& router, const std::string& task, const std::string& teacher,
                                           const std::string& question) {
    // The teacher's time-out and the scripted replies' delays pass in no
    // real time.
    return run_driven(label_with_teacher(router, task, teacher, question));
  }
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(LabelCommandTest, GivenLabelsWaitForRoomInAFullStoreQueue) {
  if (dir_.empty()) dir_ = test::make_temp_dir();
  // The configuration holds the database path, so dir_ must be set before this string is built.
  // The queue of 64 is what makes 300 rows too many to take at once.
  auto router = make("", "store: {path: '" + dir_ + "/traces.db', queue: 64}\n");
  std::string lines;
  // The line feed is a separate ordinary literal joined to the raw one, because inside a raw
  // string a backslash and an n would stay two characters.
  for (int i = 0; i < 300; ++i) lines += R"({"question":"question number )" + std::to_string(i) + R"(","label":"top_n"})" "\n";
  const std::string path = input(lines);
  // The writer takes nothing for a while: a queue of 64 would drop most of
  // the 300 rows if recording did not wait.
  router->trace_store->pause_writer();
  // label() blocks this thread until the command ends, and the command waits for room in the
  // queue, so the writer has to be resumed from another thread.
  std::thread resumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    router->trace_store->resume_writer();
  });
  // The fields are, in order, the input file, the concurrency, the output file, the task and the
  // teacher model.
  auto r = label(router, cli::Label{path, 4, std::nullopt, "plan", std::nullopt});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  resumer.join();
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(slurp(out_),
            "recorded 300 given labels; teacher labelled 0 ({}); 0 gave no valid decision\n"
            "next: zelphgw mine --apply   (trains the decision model from these labels)\n");
  EXPECT_EQ(rows(*router).size(), 300u);
  EXPECT_EQ(router->trace_store->dropped(), 0u);
}

TEST_F(LabelCommandTest, ALabelTheStoreDoesNotTakeFailsTheCommand) {
  auto router = make("", store_section());
  // The store object stays in the router, closed, so the command passes its check for a store and
  // fails only when it records. With one line that gives 1 of 1, followed by the store's reason as
  // the cause.
  router->trace_store->close();
  auto r = label(router, cli::Label{input("{\"question\":\"q\",\"label\":\"top_n\"}\n"), 1, std::nullopt, "plan",
                                    std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "could not record 1 of 1 labels: trace store is closed");
  EXPECT_EQ(slurp(out_), "");
}

// Rows the store queued but could not commit are not recorded: another
// process holding the write lock, or a full disk. The command fails with
// how many it lost and the store's reason, and prints no summary.
TEST_F(LabelCommandTest, LabelsTheStoreCouldNotCommitFailTheCommand) {
  // Installed before the loop because the full-disk pass opens its database through this VFS; the
  // locked pass uses a plain path.
  test::install_fault_vfs();
  const std::string lines = "{\"question\":\"a\",\"label\":\"top_n\"}\n"
                            "{\"question\":\"b\",\"label\":\"top_n\"}\n"
                            "{\"question\":\"c\",\"label\":\"count_orders\"}\n";
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "full disk");
    // slurp read from this stream in the previous pass, so it is repositioned before the command
    // may write to it again.
    std::rewind(out_);
    auto router = make("", store_section());
    const std::string db = dir_ + (locked ? "/locked.db" : "/full.db");
    TraceStoreOptions o;
    o.path = locked ? db : test::fault_vfs_uri(db);
    o.busy_timeout_ms = 20;  // a lock is given up at once
    auto store = TraceStore::open(o);
    ASSERT_TRUE(store.ok()) << store.error().chain_text();
    // Replaces the store that make() opened, so the command records into the database prepared for
    // this pass, with the short lock time-out.
    router->trace_store.emplace(std::move(store).value());

    // Declared outside the branch so that the connection, and with it the lock, lives until the
    // command has ended.
    std::optional<SqliteConnection> holder;
    if (locked) {
      // Opened without the create flag, so it relies on TraceStore::open having made the database
      // file already.
      auto c = SqliteConnection::open(db, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(c.ok());
      holder.emplace(std::move(c).value());
      // BEGIN EXCLUSIVE takes the lock at once instead of at the first write, so the store's
      // writer is sure to find the database locked.
      ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());
    } else {
      test::set_disk_full(true);
    }
    auto r = label(router, cli::Label{input(lines), 1, std::nullopt, "plan", std::nullopt});
    // The lock is released and the disk fault switched off before the first ASSERT on the result.
    // Reading the rows back needs the lock gone, and the fault switch belongs to no single store,
    // so it would otherwise reach beyond this pass.
    if (holder) {
      ASSERT_TRUE(holder->exec("COMMIT").ok());
    }
    test::set_disk_full(false);

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not record 3 of 3 labels");
    // These are SQLite's own texts for a busy and a full database: the count is the outer message
    // and the store's reason sits at the bottom of the chain.
    EXPECT_EQ(r.error().root_cause(), locked ? "database is locked" : "database or disk is full");
    EXPECT_EQ(slurp(out_), "");
    auto conn = open_store_readonly(db);
    ASSERT_TRUE(conn.ok());
    auto stored = query_traces(*conn, 0, -1);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->empty());
  }
}

// Without --out the labels need a store: without one the command fails
// before it reads the input (the file here does not even exist).
TEST_F(LabelCommandTest, WithoutAStoreToRecordInNothingIsRead) {
  if (dir_.empty()) dir_ = test::make_temp_dir();
  const std::string missing = dir_ + "/missing.jsonl";
  auto none = make();
  auto r = label(none, cli::Label{missing, 1, std::nullopt, "plan", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "no `store` configured: nothing to record labels in");

  // A store that could not be opened: its own reason. The parent of the
  // path is a regular file, which no user (root included) can create under.
  test::write_file(dir_ + "/plain", "x");
  auto unopened = make("", "store: {path: '" + dir_ + "/plain/traces.db'}\n");
  // A store that fails to open does not stop the router from being built; it only leaves
  // trace_store empty. The command therefore has to tell this case from a configuration without a
  // store, and does so by the message checked below.
  ASSERT_FALSE(unopened->trace_store);
  r = label(unopened, cli::Label{missing, 1, std::nullopt, "plan", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "opening the trace store " + dir_ + "/plain/traces.db");
  EXPECT_FALSE(r.error().causes().empty());
  EXPECT_EQ(slurp(out_), "");

  // With --out no store is needed.
  auto written = label(none, cli::Label{input("{\"question\":\"q\",\"label\":\"top_n\"}\n"), 1,
                                        dir_ + "/out.jsonl", "plan", std::nullopt});
  ASSERT_TRUE(written.ok()) << written.error().chain_text();
}

// A teacher that never answers says why, once per distinct reason.
TEST_F(LabelCommandTest, ATeacherThatNeverAnswersSaysWhyOncePerReason) {
  PromptSet two;
  two.prompts["a"].text = "A";
  two.prompts["b"].text = "B";
  // Two skills that are not always-on satisfy the check for enough skills, so the unknown model is
  // the failure that is reached.
  auto router = with_prompts("", two);
  if (dir_.empty()) dir_ = test::make_temp_dir();
  // The capture must exist before the command runs, as it only sees what is logged during its
  // lifetime.
  log::ScopedCapture cap("warn");
  auto r = label(router, cli::Label{input("{\"question\":\"q1\"}\n{\"question\":\"q2\"}\n{\"question\":\"q3\"}\n"),
                                    2, dir_ + "/out.jsonl", "skill", std::string("ghost")});
  // A teacher that fails does not fail the command. All three questions count as giving no valid
  // decision, and their shared reason is logged in one warning.
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_TRUE(slurp(out_).find("teacher labelled 0 ({}); 3 gave no valid decision\n") != std::string::npos);
  const auto warnings = cap.sink().find("teacher gave no label");
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].name, "reason");
  EXPECT_EQ(warnings[0].fields[0].value_text(), "\"unknown teacher model ghost\"");
}

// Six questions go to the teacher and three yield a label. A plan inside a wrapper object, or
// after some prose, is accepted; a parameter of the wrong type, a reply without JSON and a
// provider error are not.
TEST_F(LabelCommandTest, PlanTeacherLabelsRecordsAndShowsProgress) {
  auto router = make("", std::string(kLabelPlanner) + store_section());
  // Concurrency 1: the replies go to the questions in file order.
  provider->push("m-fast", ScriptedReply::text(R"({"plan":{"op":"top_n","params":{"n":5}}})"));
  // UNSUPPORTED is accepted although n is no integer, while the same kind of mistake under top_n,
  // in the next reply, costs the label.
  provider->push("m-fast", ScriptedReply::text(R"(Sure: {"op":"UNSUPPORTED","params":{"n":"many"}})"));
  provider->push("m-fast", ScriptedReply::text(R"({"op":"top_n","params":{"n":"five"}})"));
  provider->push("m-fast", ScriptedReply::text("no plan here"));
  provider->push("m-fast", ScriptedReply::error(ProviderError::Kind::Rejected, "nope"));
  provider->push("m-fast", ScriptedReply::text(R"({"op":"count_orders","params":{}})"));
  // A label that is null or a number counts as no label, so those questions go to the teacher. The
  // given tool label is recorded in a plan run, the given skill label is not, and the last two
  // lines are passed over without an error.
  const std::string path = input(
      "{\"question\":\"top 5 products\",\"cache_key\":\"tenant-1\"}\n"
      "{\"question\":\"why is the sky blue\"}\n"
      "{\"question\":\"top five\",\"label\":null}\n"
      "{\"question\":\"what now\",\"label\":3}\n"
      "{\"question\":\"anything\"}\n"
      "{\"question\":\"how many orders\"}\n"
      "{\"question\":\"given tool\",\"label\":\"lookup\",\"task\":\"tool\"}\n"
      "{\"question\":\"given skill\",\"label\":\"billing\",\"task\":\"skill\"}\n"
      "{\"question\":7,\"label\":\"x\"}\n"
      "[\"not an object\"]\n");
  auto r = label(router, cli::Label{path, 1, std::nullopt, "plan", std::nullopt}, true);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(slurp(out_),
            "recorded 1 given labels; teacher labelled 3 ({\"UNSUPPORTED\": 1, \"count_orders\": 1, \"top_n\": 1}); "
            "3 gave no valid decision\n"
            "next: zelphgw mine --apply   (trains the decision model from these labels)\n");
  const std::string progress = slurp(err_);
  // The first total is 1 and the last is 6: the total grows while the input is still being read.
  // Each update starts with a carriage return to overwrite the line, and only the last ends with a
  // line feed.
  EXPECT_EQ(progress.rfind("\rteacher labels: 0 of 1", 0), 0u) << progress;
  EXPECT_TRUE(progress.ends_with("\rteacher labels: 6 of 6\n")) << progress;

  // The teacher is asked for a decision only, under the plan schema.
  const auto requests = provider->requests("m-fast");
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].stable_system, build_planner_prompt(router->plan_catalog->operations));
  EXPECT_FALSE(requests[0].system);
  EXPECT_EQ(requests[0].max_tokens, 400u);
  EXPECT_FALSE(requests[0].temperature);
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].content, "top 5 products");
  ASSERT_TRUE(requests[0].response_format);
  const auto& format = requests[0].response_format->as_object();
  EXPECT_EQ(format.at("type"), "json_schema");
  EXPECT_EQ(format.at("json_schema").at("name"), "plan");
  EXPECT_EQ(format.at("json_schema").at("schema"), build_plan_schema(router->plan_catalog->operations));
  EXPECT_EQ(format.at("json_schema").at("strict"), true);

  std::map<std::string, std::string> by_label;
  std::map<std::string, uint64_t> scopes;
  for (const TraceRow& row : rows(*router)) {
    by_label[row.tool.value_or("")] = row.surface;
    scopes[row.tool.value_or("")] = row.scope;
    EXPECT_FALSE(row.question) << "label rows keep only the shape";
  }
  EXPECT_EQ(by_label, (std::map<std::string, std::string>{{"UNSUPPORTED", "label:plan"},
                                                         {"count_orders", "label:plan"},
                                                         {"lookup", "label:tool"},
                                                         {"top_n", "label:plan"}}));
  // The expected scope is computed from a request built by hand with the same question and cache
  // key, which shows that a plan row's scope takes the key in.
  RouteRequest keyed;
  keyed.messages.push_back(ChatMessage::user("top 5 products"));
  keyed.cache_key = "tenant-1";
  EXPECT_EQ(scopes["top_n"], request_scope(keyed));
  EXPECT_NE(scopes["top_n"], scopes["count_orders"]);
}

TEST_F(LabelCommandTest, OutFileListsGivenRowsFirstAndRecordsNothing) {
  auto router = make("", std::string(kLabelPlanner) + store_section());
  provider->push("m-fast", ScriptedReply::text(R"({"op":"count_orders","params":{}})"));
  // The question without a label comes first in the input and last in the output, because given
  // rows are written ahead of those the teacher labels.
  const std::string path =
      input("{\"question\":\"how many orders\"}\n{\"question\":\"Größe \\\"x\\\"\",\"label\":\"top_n\"}\n");
  const std::string out = dir_ + "/labelled.jsonl";
  auto r = label(router, cli::Label{path, 4, out, "plan", std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(read_path(out),
            "{\"question\":\"Größe \\\"x\\\"\",\"label\":\"top_n\",\"task\":\"plan\"}\n"
            "{\"question\":\"how many orders\",\"label\":\"count_orders\",\"task\":\"plan\"}\n");
  EXPECT_EQ(slurp(out_), "wrote 2 labelled questions to " + out +
                             " (1 given, none recorded for training)\n"
                             "recorded 1 given labels; teacher labelled 1 ({\"count_orders\": 1}); 0 gave no valid "
                             "decision\n"
                             "next: zelphgw mine --apply   (trains the decision model from these labels)\n");
  // A store is configured here, yet with an output file not even the given label goes into it.
  EXPECT_TRUE(rows(*router).empty());

  // Nothing to label: the file holds one line feed.
  auto empty = label(router, cli::Label{input("\n  \n"), 4, out, "plan", std::nullopt});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(read_path(out), "\n");
}

TEST_F(LabelCommandTest, PlanTeacherWaitsAtLeastFiveSecondsAndThenGivesUp) {
  // planner.timeout_ms is 100, but the teacher still waits for a reply that
  // takes 300 ms.
  auto router = make("", kLabelPlanner);
  provider->push("m-fast", ScriptedReply::text(R"({"op":"count_orders","params":{}})", std::chrono::milliseconds(300)));
  // For the plan task the teacher argument has no effect: the model comes from planner.model, so a
  // name that no model has still works.
  auto late = teach(*router, "plan", "ignored", "how many orders");
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(late.value(), std::optional<std::string>("count_orders"));

  provider->push("m-fast", ScriptedReply::text("{}", std::chrono::milliseconds(7000)));
  // Time is read from the driven clock. A limit of 5 s falls between the bounds of 4900 and 6900
  // ms, while waiting for the whole 7000 ms reply would exceed the upper one.
  const MonoTime started = test::DrivenClock::now();
  auto timed_out = teach(*router, "plan", "ignored", "how many orders");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "teacher timed out");
  EXPECT_GE(test::DrivenClock::now() - started, std::chrono::milliseconds(4900));
  EXPECT_LT(test::DrivenClock::now() - started, std::chrono::milliseconds(6900));
}

TEST_F(LabelCommandTest, TeacherFailuresBeforeAnyCall) {
  auto no_planner = make();
  auto r = teach(*no_planner, "plan", "fast-1", "q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no planner configured");

  // The teacher argument names a model that exists, and the call still fails, because the plan
  // task looks up planner.model, here ghost.
  auto missing = make("", "planner:\n  model: ghost\n  executor: {url: 'http://127.0.0.1:1'}\n");
  r = teach(*missing, "plan", "fast-1", "q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "planner model missing");

  PromptSet two;
  two.prompts["a"].text = "A";
  two.prompts["b"].text = "B";
  auto skills = with_prompts("", two);
  r = teach(*skills, "skill", "ghost", "q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown teacher model ghost");

  PromptSet one;
  one.prompts["a"].text = "A";
  one.prompts["b"].text = "B";
  // Always-on skills are not offered as a choice, so these two prompts leave one candidate, which
  // is too few.
  one.prompts["b"].meta.always = true;
  auto single = with_prompts("", one);
  r = teach(*single, "skill", "fast-1", "q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "skill labelling needs at least two skills that are not always-on");
  // Checked once at the end for all four cases: none of them reached the provider.
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(LabelCommandTest, SkillTeacherPromptSchemaAndLabels) {
  PromptSet prompts;
  // Runs of spaces, line feeds and tabs become single spaces in the teacher's prompt, and the 310
  // characters of billing are cut to 300. The always-on skill house does not appear in it.
  prompts.prompts["travel"].text = "Plan   trips,\n\tbook  flights.";
  prompts.prompts["billing"].text = std::string(310, 'b');
  prompts.prompts["house"].text = "Always here.";
  prompts.prompts["house"].meta.always = true;
  auto router = with_prompts(store_section(), prompts);
  // JSON inside a code fence is accepted, none becomes the label NO_SKILL, and Travel fails
  // because names are compared with their case.
  provider->push("m-bal", ScriptedReply::text("```json\n{\"skill\":\"travel\"}\n```"));
  provider->push("m-bal", ScriptedReply::text("{\"skill\":\"none\"}"));
  provider->push("m-bal", ScriptedReply::text("{\"skill\":\"Travel\"}"));
  // Of the two given lines only the one with task skill is recorded; a given label without a task
  // does not count in a skill run.
  const std::string path = input(
      "{\"question\":\"fly me to Rome\",\"cache_key\":\"k\"}\n{\"question\":\"hello\"}\n{\"question\":\"x y\"}\n"
      "{\"question\":\"given\",\"label\":\"billing\"}\n"
      "{\"question\":\"given skill\",\"label\":\"billing\",\"task\":\"skill\"}\n");
  auto r = label(router, cli::Label{path, 1, std::nullopt, "skill", std::string("bal-1")});
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(slurp(out_),
            "recorded 1 given labels; teacher labelled 2 ({\"NO_SKILL\": 1, \"travel\": 1}); 1 gave no valid "
            "decision\n"
            "next: zelphgw mine --apply   (trains the decision model from these labels)\n");

  const auto requests = provider->requests("m-bal");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].stable_system,
            "You route a user's question to the skill whose instructions are needed to answer it.\n"
            "Skills:\n"
            "- billing: " + std::string(300, 'b') + "\n"
            "- travel: Plan trips, book flights.\n"
            "- none: no skill applies.\n"
            "Answer with exactly one skill name.");
  EXPECT_EQ(requests[0].max_tokens, 60u);
  // Comparing the serialized text also fixes the order of the keys and of the enum, where none
  // comes after the skills.
  EXPECT_EQ(boost::json::serialize(*requests[0].response_format),
            R"({"type":"json_schema","json_schema":{"name":"skill","schema":{"type":"object","properties":)"
            R"({"skill":{"type":"string","enum":["billing","travel","none"]}},"required":["skill"],)"
            R"("additionalProperties":false},"strict":true}})");

  std::map<std::string, uint64_t> scopes;
  for (const TraceRow& row : rows(*router)) {
    EXPECT_EQ(row.surface, "label:skill");
    scopes[row.tool.value_or("")] = row.scope;
  }
  EXPECT_EQ(scopes.size(), 3u);
  // The skill path leaves the cache key out of the row's scope.
  RouteRequest bare;
  // Built without a cache key although the input line had one. Equal scopes show that the key was
  // left out, the opposite of the plan path.
  bare.messages.push_back(ChatMessage::user("fly me to Rome"));
  EXPECT_EQ(scopes["travel"], request_scope(bare));
}

}  // namespace
}  // namespace zelph
