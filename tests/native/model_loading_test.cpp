/*
 * Checks how a native model is chosen between a record in the trace store's kv entries and an
 * entry in a models file named by the config. The fixture builds both sources in a temporary
 * directory, and the tests tell by the labels which copy came back. Log output is captured around
 * the loads, so both the expected warnings and the expected silence are checked. The fixture owns
 * the store, and teardown has to close it before the directory goes.
 */
#include "native/model_loading.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "store/trace_store.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

NativeModel model_at(std::vector<std::string> labels, int64_t trained_at_ms) {
  NativeModel m;
  m.labels = std::move(labels);
  // The size is read from m.labels because the parameter was moved from just above and may now be
  // empty.
  m.weights.resize(m.labels.size());
  m.trained_on = 2;
  m.trained_at_ms = trained_at_ms;
  return m;
}

class LoadNativeModelTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  // The order matters: the store is closed first, then its writers get up to 10 seconds each to
  // finish, and only then are the files removed. Removing them earlier could pull the database
  // from under a writer. The limit keeps a stuck writer from hanging the test.
  void TearDown() override {
    store_.reset();
    for (auto& f : writers_) f.wait_for(10s);
    std::filesystem::remove_all(dir_);
  }

  // A store holding the given kv entries, committed.
  const TraceStore* store_with(const std::vector<std::pair<std::string, std::string>>& kv) {
    auto store = TraceStore::open(dir_ + "/traces.db", 100);
    EXPECT_TRUE(store.ok());
    store_.emplace(std::move(store).value());
    for (const auto& [k, v] : kv) store_->put_kv(k, v);
    store_->flush();
    // Taken while the store is alive, since TearDown waits on it after the store is gone.
    writers_.push_back(store_->writer_exited());
    // The fixture keeps ownership; the pointer is valid until TearDown or another call replaces
    // the store.
    return &*store_;
  }

  // Each call writes to the same path, so a config returned earlier then refers to the new text.
  Config config_with_file(const std::string& text) {
    const std::string path = file_path();
    test::write_file(path, text);
    Config c;
    c.decisions.emplace();
    c.decisions->models_file = path;
    return c;
  }
  std::string file_path() const { return dir_ + "/models.json"; }

  // Keys are bare task names such as "plan", while kv keys carry the "native:" prefix.
  static std::string file_of(const std::map<std::string, NativeModel>& models) {
    ModelsFile f;
    f.exported_at_ms = 1;
    f.models = models;
    return write_models_file(f);
  }

  std::string dir_;
  std::optional<TraceStore> store_;
  std::vector<std::shared_future<void>> writers_;
};

TEST_F(LoadNativeModelTest, NothingConfiguredGivesNothingAndLogsNothing) {
  log::ScopedCapture cap("trace");
  EXPECT_FALSE(load_native_model(nullptr, Config{}, "native:plan"));
  Config no_file;
  no_file.decisions.emplace();
  EXPECT_FALSE(load_native_model(nullptr, no_file, "native:plan"));
  EXPECT_TRUE(cap.sink().records().empty());
}

// The file copy wins only when trained strictly later than the kv copy.
TEST_F(LoadNativeModelTest, NewerCopyWinsAndTiesGoToTheStore) {
  struct Case {
    int64_t kv_at, file_at;
    bool file_wins;
  };
  // An equal time, 100 and 100, stays with the store. In the last case -4 is later than -5, so the
  // file wins; a loader that treated times below zero as zero would see a tie and pick the kv
  // copy.
  const Case cases[] = {{100, 200, true}, {200, 100, false}, {100, 100, false}, {-5, -4, true}};
  const TraceStore* store = store_with({});
  for (const Case& c : cases) {
    store_->put_kv("native:plan", write_native_model(model_at({"kv_a", "kv_b"}, c.kv_at)));
    store_->flush();
    Config cfg = config_with_file(file_of({{"plan", model_at({"file_a", "file_b"}, c.file_at)}}));
    auto m = load_native_model(store, cfg, "native:plan");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->labels[0], c.file_wins ? "file_a" : "kv_a") << c.kv_at << " vs " << c.file_at;
    // model_at sets no index, so it has to be there after loading whichever copy won.
    EXPECT_TRUE(m->index);
  }
}

TEST_F(LoadNativeModelTest, OneSourceSuffices) {
  const TraceStore* store = store_with({{"native:tool", write_native_model(model_at({"t1", "t2"}, 5))},
                                        {"native:skill", "not a model"}});
  auto kv_only = load_native_model(store, Config{}, "native:tool");
  ASSERT_TRUE(kv_only);
  EXPECT_EQ(kv_only->labels, (std::vector<std::string>{"t1", "t2"}));

  // An unreadable kv record counts as absent, with a warning as for a bad
  // models file; the file stands in.
  Config cfg = config_with_file(file_of({{"skill", model_at({"s1", "s2"}, 1)}}));
  {
    // The inner block ends this capture before the next begins, so its one warning is not counted
    // in the later check for silence.
    log::ScopedCapture cap("trace");
    auto from_file = load_native_model(store, cfg, "native:skill");
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->labels, (std::vector<std::string>{"s1", "s2"}));
    const auto records = cap.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "zelphgw::router");
    // rfind with position 0 matches only at the start, so this is a prefix test; the reason after
    // it is left open.
    EXPECT_EQ(records[0].message.rfind("trace store native:skill: ", 0), 0u) << records[0].message;
  }
  log::ScopedCapture cap("trace");
  // A file without the task's entry gives no copy and no message.
  EXPECT_FALSE(load_native_model(nullptr, cfg, "native:plan"));
  // Every leading "native:" is removed to find the entry.
  EXPECT_TRUE(load_native_model(nullptr, cfg, "native:native:skill"));
  EXPECT_TRUE(cap.sink().records().empty());
}

// The three tasks come from one read of the file; a file that cannot be read
// still warns once per task.
TEST_F(LoadNativeModelTest, AllThreeTasksFromOneFile) {
  // The file has no "tool" entry, so that model comes back empty without a warning, while the
  // other two load.
  Config cfg = config_with_file(file_of({{"plan", model_at({"p1", "p2"}, 1)}, {"skill", model_at({"s1", "s2"}, 1)}}));
  {
    log::ScopedCapture cap("trace");
    NativeModels all = load_native_models(nullptr, cfg);
    ASSERT_TRUE(all.plan);
    EXPECT_EQ(all.plan->labels[0], "p1");
    EXPECT_FALSE(all.tool);
    ASSERT_TRUE(all.skill);
    EXPECT_EQ(all.skill->labels[0], "s1");
    EXPECT_TRUE(cap.sink().records().empty());
  }
  log::ScopedCapture cap("trace");
  // The last argument is the size limit in bytes. The same valid file is now refused for its
  // length, and with no store to fall back on, all three models are empty.
  NativeModels none = load_native_models(nullptr, cfg, 10);
  EXPECT_FALSE(none.plan || none.tool || none.skill);
  const auto records = cap.sink().records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.message, "decisions.models_file " + file_path() + ": file is larger than 10 bytes");
  }
}

TEST_F(LoadNativeModelTest, BadModelsFileWarnsAndTheStoreCopyStands) {
  const TraceStore* store = store_with({{"native:plan", write_native_model(model_at({"kv_a", "kv_b"}, 1))}});
  // The text is normally the file's content, but "/dev/zero", "fifo" and "dir" are keywords that
  // make the loop put something other than a regular file at the path.
  struct Case {
    std::string text;  // empty: no file at all
    std::string error_start;
  };
  const Case cases[] = {
      {"", "No such file or directory"},
      {R"({"format":"zelphgw-models/9","exported_at_ms":1,"models":{}})",
       "unsupported models file format zelphgw-models/9"},
      {"{not json", "key must be a string"},
      // Never read: a device that never ends, a pipe, a directory.
      {"/dev/zero", "not a regular file"},
      {"fifo", "not a regular file"},
      {"dir", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    Config cfg = config_with_file(c.text);
    std::string path = file_path();
    if (c.text.empty()) std::filesystem::remove(path);
    // Both the config and the local path change, because the expected message prefix is built from
    // the path.
    if (c.text == "/dev/zero") cfg.decisions->models_file = path = c.text;
    if (c.text == "fifo" || c.text == "dir") {
      // config_with_file has just created a regular file here, and mkfifo and mkdir fail when the
      // path exists.
      std::filesystem::remove(path);
      ASSERT_EQ(c.text == "fifo" ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
    }
    log::ScopedCapture cap("trace");
    auto m = load_native_model(store, cfg, "native:plan");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->labels[0], "kv_a");
    const auto records = cap.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "zelphgw::router");
    const std::string prefix = "decisions.models_file " + path + ": ";
    EXPECT_EQ(records[0].message.substr(0, prefix.size()), prefix) << records[0].message;
    EXPECT_NE(records[0].message.find(c.error_start), std::string::npos) << records[0].message;
    // The next turn writes a regular file to this path, which would block on a pipe without a
    // reader and fail on a directory.
    if (c.text == "fifo" || c.text == "dir") std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace zelph
