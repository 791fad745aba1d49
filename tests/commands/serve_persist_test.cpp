// The routes file of `zelphgw serve` as a client sees it: a learn or an
// import is answered once its routes are in the file, a link to the file
// is followed rather than replaced, and a path that names something other
// than a regular file is never written. Through the binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "learn/route_memory.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/serve_process.hpp"
#include "util/os_error.hpp"

namespace zelph::test {
namespace {

namespace fs = std::filesystem;

const std::string kLearnBody =
    R"({"turns":[{"question":"What is the weather in \"Paris\"?","tool":"weather",)"
    R"("arguments":"{\"city\":\"Paris\"}"}]})";
const std::string kImportBody =
    R"({"routes":[{"shape":"imported in <text>","slot_types":["Text"],"tool":"weather",)"
    R"("args_template":"{\"city\":\"{{s0}}\"}","needs_analysis":false,"observations":1,"hits":1}]})";

class ServePersistTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    gateway_.reset();
    fs::remove_all(dir_);
  }

  // No model is ever called: learning and importing need none.
  ServeProcess& start(const std::string& persist_path, const std::string& more = "") {
    const std::string config = dir_ + "/zelphgw.yaml";
    write_file(config,
               "providers:\n  up: {kind: openai, base_url: 'http://127.0.0.1:9/v1'}\n"
               "models:\n  - {name: fast-1, provider: up, model: m, tier: fast, context_window: 128000}\n"
               "routing:\n  learned_routes: {enabled: true, min_observations: 1, persist_interval_secs: 3600, "
               "persist_path: '" + persist_path + "'" + more + "}\n");
    ServeOptions o;
    o.config_path = config;
    o.log_path = dir_ + "/gateway.log";
    gateway_ = std::make_unique<ServeProcess>(std::move(o));
    return *gateway_;
  }

  HttpReply post(const std::string& path, const std::string& body) {
    HttpTestClient c(gateway_->port());
    return c.request("POST", path, {{"content-type", "application/json"}}, body);
  }

  // The gateway's log once it holds `text` (lines are written by the
  // logging thread a moment after they are logged); gives up after 20 s.
  std::string log_with(const std::string& text) {
    std::string log = gateway_->log();
    for (int i = 0; i < 1000 && log.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = gateway_->log();
    }
    return log;
  }

  // The shapes stored in `file` right now (empty when it cannot be read).
  static std::vector<std::string> stored_shapes(const std::string& file) {
    std::vector<std::string> shapes;
    auto text = read_file_bytes(file);
    if (!text.ok()) return shapes;
    auto routes = RouteSnapshot::deserialize(*text);
    if (!routes.ok()) return shapes;
    for (const LearnedRoute& r : *routes) shapes.push_back(r.shape);
    return shapes;
  }

  // Names in `dir` that end in ".tmp": left-over temporary files.
  static std::vector<std::string> temp_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 4 && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<ServeProcess> gateway_;
};

// The answer comes once the routes are stored: the file read right after a
// 200 holds them, for a plain path and for a link to a file elsewhere, whose
// target receives them while the link stays a link.
TEST_F(ServePersistTest, TheFileHoldsTheRoutesWhenLearnAndImportAnswer) {
  fs::create_directories(dir_ + "/real");
  fs::create_symlink("real/routes.json", dir_ + "/linked.json");
  struct Case {
    const char* name;
    std::string configured;
    std::string written;
  } cases[] = {
      {"plain file", dir_ + "/routes.json", dir_ + "/routes.json"},
      {"link to a file not there yet", dir_ + "/linked.json", dir_ + "/real/routes.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.configured);
    HttpReply learned = post("/v1/learn", kLearnBody);
    ASSERT_EQ(learned.status, 200u) << learned.body;
    std::vector<std::string> shapes = stored_shapes(c.written);
    ASSERT_EQ(shapes.size(), 1u) << gateway_->log();

    HttpReply imported = post("/v1/routes/import", kImportBody);
    ASSERT_EQ(imported.status, 200u) << imported.body;
    shapes = stored_shapes(c.written);
    EXPECT_EQ(shapes.size(), 2u);
    EXPECT_NE(std::find(shapes.begin(), shapes.end(), "imported in <text>"), shapes.end());

    struct stat st {};
    ASSERT_EQ(::lstat(c.configured.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.configured != c.written);
    EXPECT_TRUE(temp_files(dir_).empty());
    EXPECT_TRUE(temp_files(dir_ + "/real").empty());
    gateway_.reset();
  }
}

// A FIFO or a directory at the configured path is never replaced or written
// into: the gateway starts (the start-up load refuses it without waiting on
// the FIFO), answers a learn with 200 and the routes in memory, says which
// path it refused, and leaves no temporary file behind.
TEST_F(ServePersistTest, APathThatIsNotARegularFileIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::string path;
    const char* kind;
  } cases[] = {
      {"FIFO", dir_ + "/routes.fifo", "a FIFO"},
      {"directory", dir_ + "/routes.d", "a directory"},
  };
  ASSERT_EQ(::mkfifo(cases[0].path.c_str(), 0600), 0);
  fs::create_directories(cases[1].path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.path);
    HttpReply learned = post("/v1/learn", kLearnBody);
    ASSERT_EQ(learned.status, 200u) << learned.body;
    EXPECT_NE(learned.body.find("\"routes\":1"), std::string::npos) << learned.body;
    const std::string refused = c.path + " is " + c.kind + ", not a regular file";
    const std::string log = log_with(refused);
    EXPECT_NE(log.find("could not persist learned routes"), std::string::npos) << log;
    EXPECT_NE(log.find(refused), std::string::npos) << log;

    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), std::string(c.kind) == "a FIFO");
    EXPECT_EQ(S_ISDIR(st.st_mode), std::string(c.kind) == "a directory");
    EXPECT_TRUE(temp_files(dir_).empty());
    gateway_.reset();
  }
  EXPECT_TRUE(fs::is_empty(cases[1].path));
}

// A start-up load over the bound says how many routes it read and how many
// the memory kept.
TEST_F(ServePersistTest, TheStartUpLoadSaysHowManyRoutesWereKept) {
  const std::string file = dir_ + "/routes.json";
  std::string text = R"({"routes":[)";
  for (int i = 0; i < 5; ++i) {
    if (i > 0) text += ',';
    text += R"({"shape":"shape )" + std::to_string(i) +
            R"( <text>","slot_types":["Text"],"tool":"t","args_template":"{}","needs_analysis":false,)"
            R"("observations":1,"hits":)" + std::to_string(i) + "}";
  }
  write_file(file, text + "]}");
  start(file, ", max_routes: 2");
  const std::string log = log_with("loaded learned routes");
  const size_t at = log.find("loaded learned routes");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("routes=5"), std::string::npos) << line;
  EXPECT_NE(line.find("kept=2"), std::string::npos) << line;
}

}  // namespace
}  // namespace zelph::test
