// The Router's native model slots: start-up training, reload, export and
// summaries.
#include <gtest/gtest.h>

#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "native/prediction.hpp"
#include "router/native_reload.hpp"
#include "router/router.hpp"
#include "store/sqlite.hpp"
#include "support/process.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

// Builds a model with one default weight entry per label. The tests tell models apart by their
// labels, and trained_at_ms decides which of two sources is newer.
NativeModel model_at(std::vector<std::string> labels, int64_t trained_at_ms, uint64_t trained_on = 2) {
  NativeModel m;
  m.labels = std::move(labels);
  m.weights.resize(m.labels.size());
  m.trained_on = trained_on;
  m.trained_at_ms = trained_at_ms;
  return m;
}

// Gives each test its own directory, io_context and routers. The io_context does not run by
// itself, so a coroutine spawned on it moves only when the test polls or runs it.
class NativeSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  void TearDown() override {
    // The order matters: dropping the last references lets the trace stores shut down, the bounded
    // waits give their writers time to finish, and only then is the directory with their databases
    // removed.
    routers_.clear();
    for (auto& f : writers_) f.wait_for(10s);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The extra text follows the models list, so it must consist of whole top-level sections.
  static Config config(const std::string& extra_yaml) {
    std::string text =
        "providers:\n  p:\n    kind: openai\n"
        "models:\n  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n" +
        extra_yaml;
    auto c = parse_config(text);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    return std::move(c).value();
  }

  std::shared_ptr<Router> make(Config c, PromptSet prompts = {}) {
    auto r = Router::create(std::move(c), std::move(prompts), {}, ioc_.get_executor());
    EXPECT_TRUE(r.ok());
    // The future is taken while the router is alive, since TearDown needs it after the router and
    // its store are gone.
    if (r.ok() && (*r)->trace_store) writers_.push_back((*r)->trace_store->writer_exited());
    routers_.push_back(*r);
    return std::move(r).value();
  }

  // Replaces the whole models file, so a model left out of the map is no longer found there.
  void write_models(const std::map<std::string, NativeModel>& models) {
    ModelsFile f;
    f.exported_at_ms = 1;
    f.models = models;
    test::write_file(path("models.json"), write_models_file(f));
  }

  boost::asio::io_context ioc_;
  std::string dir_;
  std::vector<std::shared_ptr<Router>> routers_;
  std::vector<std::shared_future<void>> writers_;
};

TEST_F(NativeSlotsTest, StartUpTrainsTheSkillModelFromPromptExamples) {
  PromptSet prompts;
  prompts.prompts["billing"].meta.examples = {"why was i charged twice", "refund my last invoice",
                                              "update my card details"};
  prompts.prompts["support"].meta.examples = {"the app crashes on start", "i cannot log in"};
  prompts.prompts["plain"].text = "no examples here";
  auto r = make(config(""), prompts);
  std::shared_ptr<const NativeModel> skill = r->skill_model.get();
  ASSERT_TRUE(skill);
  // "plain" has no examples and so gives no label. The other two prompts bring 3 + 2 = 5 training
  // examples.
  EXPECT_EQ(skill->labels, (std::vector<std::string>{"billing", "support"}));
  EXPECT_EQ(skill->trained_on, 5u);
  EXPECT_FALSE(skill->holdout_accuracy);
  auto p = predict_native(*skill, "refund my invoice", skill->labels);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->option, "billing");
  EXPECT_FALSE(r->tool_model.present());
  EXPECT_FALSE(r->plan_model.present());
}

// Both prompts have examples that could be trained on, but the labels x and y show that the model
// from the file took the slot.
TEST_F(NativeSlotsTest, StoredSkillModelIsLoadedInsteadOfTraining) {
  write_models({{"skill", model_at({"x", "y"}, 10)}});
  PromptSet prompts;
  prompts.prompts["a"].meta.examples = {"one"};
  prompts.prompts["b"].meta.examples = {"two"};
  auto r = make(config("decisions: {models_file: '" + path("models.json") + "'}\n"), prompts);
  ASSERT_TRUE(r->skill_model.present());
  EXPECT_EQ(r->skill_model.get()->labels, (std::vector<std::string>{"x", "y"}));
}

TEST_F(NativeSlotsTest, ReloadInstallsWhatLoadsAndNeverEmptiesASlot) {
  log::ScopedCapture cap("trace");
  // With neither a store nor a models file there is nothing to read, which is no fault: both flags
  // are false and nothing is logged.
  auto bare = make(config(""));
  NativeReload none = bare->reload_native_models();
  EXPECT_FALSE(none.plan);
  EXPECT_FALSE(none.tool);
  EXPECT_TRUE(cap.sink().records().empty());

  const std::string db = path("traces.db");
  auto r = make(config("store: {path: '" + db + "'}\ndecisions: {models_file: '" + path("models.json") + "'}\n"));
  ASSERT_TRUE(r->trace_store);
  EXPECT_FALSE(r->plan_model.present());

  // Only a skill model: installed, both flags false.
  write_models({{"skill", model_at({"s1", "s2"}, 1)}});
  NativeReload only_skill = r->reload_native_models();
  EXPECT_FALSE(only_skill.plan);
  EXPECT_FALSE(only_skill.tool);
  ASSERT_TRUE(r->skill_model.present());

  // A plan from the store and a newer tool from the file.
  r->trace_store->put_kv("native:plan", write_native_model(model_at({"op1", "UNSUPPORTED"}, 100)));
  r->trace_store->put_kv("native:tool", write_native_model(model_at({"old_tool", "NO_TOOL"}, 100)));
  // Both kv values must be stored before the reload reads them.
  r->trace_store->flush();
  // For the tool the file's 200 beats the store's 100. The plan is only in the store and is taken
  // from there.
  write_models({{"tool", model_at({"new_tool", "NO_TOOL"}, 200)}});
  NativeReload both = r->reload_native_models();
  EXPECT_TRUE(both.plan);
  EXPECT_TRUE(both.tool);
  EXPECT_EQ(r->plan_model.get()->labels[0], "op1");
  EXPECT_EQ(r->tool_model.get()->labels[0], "new_tool");
  // The skill model stays when nothing is found for it.
  EXPECT_EQ(r->skill_model.get()->labels[0], "s1");

  // A broken file: three warnings, the store's copies load, nothing is emptied.
  test::write_file(path("models.json"), "{");
  // Drops the records of the earlier steps, so that the count below covers this reload alone.
  cap.sink().clear();
  NativeReload after_break = r->reload_native_models();
  EXPECT_TRUE(after_break.plan);
  EXPECT_TRUE(after_break.tool);
  size_t warnings = 0;
  for (const log::Record& rec : cap.sink().records())
    if (rec.level == log::Level::Warn && rec.message.rfind("decisions.models_file ", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 3u);
  // The store's tool from 100 replaces the installed one from 200: the sources are compared with
  // each other, not with the model in place.
  EXPECT_EQ(r->tool_model.get()->labels[0], "old_tool");
  EXPECT_EQ(r->skill_model.get()->labels[0], "s1");

  // A model with other labels replaces the current one entirely.
  write_models({{"plan", model_at({"other", "ops", "UNSUPPORTED"}, 500)}});
  r->reload_native_models();
  EXPECT_EQ(r->plan_model.get()->labels.size(), 3u);
}

// An empty slot is a null in the summary but is left out of the export. The summary carries no
// training time, while the export holds the full model and compares equal to the one installed.
TEST_F(NativeSlotsTest, SummaryAndExportShowTheModelsInPlace) {
  auto r = make(config(""));
  EXPECT_EQ(write_json(r->native_models_summary()), R"({"plan":null,"tool":null,"skill":null})");
  ModelsFile none = r->export_models();
  EXPECT_TRUE(none.models.empty());
  EXPECT_EQ(none.format, "zelphgw-models/1");
  EXPECT_GT(none.exported_at_ms, 0u);

  NativeModel plan = model_at({"op", "UNSUPPORTED"}, 3, 12);
  plan.holdout_accuracy = 0.5;
  r->plan_model.replace(plan);
  EXPECT_EQ(write_json(r->native_models_summary()),
            R"({"plan":{"labels":["op","UNSUPPORTED"],"trained_on":12,"holdout_accuracy":0.5,)"
            R"("recommended_threshold":null},"tool":null,"skill":null})");
  ModelsFile one = r->export_models();
  ASSERT_EQ(one.models.size(), 1u);
  EXPECT_EQ(one.models.at("plan"), plan);
}

// A reload asked for while a slow one runs is not answered with that one's
// result, read before the models file was replaced: it reloads again once
// the slow one has ended. The slow one has read the file and waits for the
// kv reads, which a lock of the test's holds up.
TEST_F(NativeSlotsTest, AReloadDuringASlowOneInstallsTheNewModels) {
  const std::vector<std::string> before = {"old-a", "old-b"};
  const std::vector<std::string> after = {"new-a", "new-b"};
  write_models({{"plan", model_at(before, 100)}});
  const std::string db = path("traces.db");
  auto r = make(config("store: {path: '" + db + "'}\ndecisions: {models_file: '" + path("models.json") + "'}\n"));
  ASSERT_TRUE(r->plan_model.present());
  ASSERT_EQ(r->plan_model.get()->labels, before);

  // Only the test's lock stands in the kv reads' way.
  r->trace_store->close();
  // A second connection to the store's own file, so that its lock shuts out the reload's reads.
  auto opened = SqliteConnection::open(db, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(opened.ok());
  std::optional<SqliteConnection> holder(std::move(opened).value());
  // Lets the statements below wait up to five seconds for a lock instead of failing at once.
  ASSERT_TRUE(holder->set_busy_timeout(5000).ok());
  // In WAL mode BEGIN EXCLUSIVE alone still lets other connections read; the exclusive locking
  // mode keeps readers out too.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE").ok());
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // This event comes when a file opened only for reading is closed, so it marks the end of the
  // read. The watch must be set before the reload starts, or the event could be missed.
  ASSERT_GE(::inotify_add_watch(watch, path("models.json").c_str(), IN_CLOSE_NOWRITE), 0);
  std::future<NativeReload> slow = boost::asio::co_spawn(ioc_, reload_native_models_shared(r), boost::asio::use_future);
  // Runs what is ready and returns, so the coroutine starts without the test waiting for its end.
  ioc_.poll();
  pollfd read_done{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&read_done, 1, 30000), 1);  // the slow reload has read the old file
  ::close(watch);

  write_models({{"plan", model_at(after, 200)}});
  std::future<NativeReload> late = boost::asio::co_spawn(ioc_, reload_native_models_shared(r), boost::asio::use_future);
  ioc_.poll();  // the late reload waits for the slow one
  // Closing the connection rolls its transaction back and frees the lock, so the slow reload can
  // go on.
  holder.reset();

  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // One limit of 60 seconds covers both futures. The context stops when it runs out of work and
  // would then run nothing more, hence the restart before each short run.
  for (std::future<NativeReload>* f : {&slow, &late}) {
    while (f->wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
      ioc_.restart();
      ioc_.run_one_for(10ms);
    }
    ASSERT_EQ(f->wait_for(0s), std::future_status::ready);
  }
  EXPECT_TRUE(slow.get().plan);
  EXPECT_TRUE(late.get().plan);
  // The slow reload read the old labels, so the new ones can only come from a second read of the
  // file.
  EXPECT_EQ(r->plan_model.get()->labels, after);
}

}  // namespace
}  // namespace zelph
