// The routes file of `zelphgw serve` as a client sees it: a learn or an
// import is answered once its routes are in the file (and says when they
// could not be stored), a link to the file is followed rather than
// replaced, a path that names something other than a regular file is never
// written, two gateways sharing one file keep each other's routes, and a
// file that holds no routes is set aside rather than read whole or written
// over. Through the binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "learn/route_memory.hpp"
#include "util/gateway_files.hpp"
#include "store/sqlite.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/openai_bodies.hpp"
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

  // No model is ever called: learning and importing need none. `name`
  // tells the configuration and log of one gateway from another's.
  std::unique_ptr<ServeProcess> launch(const std::string& persist_path, const std::string& more = "",
                                       const std::string& name = "gateway", const std::string& top = "") {
    const std::string config = dir_ + "/" + name + ".yaml";
    write_file(config, top +
               "providers:\n  up: {kind: openai, base_url: '" + upstream_url_ + "'}\n"
               "models:\n  - {name: fast-1, provider: up, model: m, tier: fast, context_window: 128000}\n"
               "routing:\n  learned_routes: {enabled: true, min_observations: 1, persist_interval_secs: 3600, "
               "persist_path: '" + persist_path + "'" + more + "}\n");
    ServeOptions o;
    o.config_path = config;
    o.log_path = dir_ + "/" + name + ".log";
    return std::make_unique<ServeProcess>(std::move(o));
  }

  ServeProcess& start(const std::string& persist_path, const std::string& more = "") {
    gateway_ = launch(persist_path, more);
    return *gateway_;
  }

  static HttpReply post_to(const ServeProcess& gateway, const std::string& path, const std::string& body) {
    HttpTestClient c(gateway.port());
    return c.request("POST", path, {{"content-type", "application/json"}}, body);
  }
  HttpReply post(const std::string& path, const std::string& body) { return post_to(*gateway_, path, body); }

  // The gateway's log once it holds every one of `texts`.
  std::string log_with(const std::vector<std::string>& texts) { return gateway_->log_with(texts); }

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

  // Names in `dir` that start with `prefix`.
  static std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  std::string dir_;
  // Where the one model is; nothing listens there unless a test says.
  std::string upstream_url_ = "http://127.0.0.1:9/v1";
  std::unique_ptr<ServeProcess> gateway_;
  bool acl_given_ = true;
};

// Gives the folder `at` an access ACL that lets `user_id` write it (rwx for
// the owner, the user and the mask, r-x for the group, nothing for
// others), written as the kernel keeps it. False where the file system
// keeps no ACLs.
bool give_acl_write(const std::string& at, uint32_t user_id) {
  std::string v;
  auto put = [&v](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(2, 4);
  const uint32_t entries[][3] = {
      {0x01, 7, UINT32_MAX}, {0x02, 7, user_id}, {0x04, 5, UINT32_MAX}, {0x10, 7, UINT32_MAX}, {0x20, 0, UINT32_MAX}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return ::setxattr(at.c_str(), "system.posix_acl_access", v.data(), v.size(), 0) == 0;
}

// One route of its own shape, as an import body.
std::string import_body_of(const std::string& shape) {
  return R"({"routes":[{"shape":")" + shape +
         R"(","slot_types":["Text"],"tool":"weather","args_template":"{\"city\":\"{{s0}}\"}",)"
         R"("needs_analysis":false,"observations":1,"hits":1}]})";
}

// "persisted" and "persist_error" of an answer (the error empty when absent).
std::pair<bool, std::string> persisted_of(const std::string& body) {
  const boost::json::value v = boost::json::parse(body);
  const boost::json::object& o = v.as_object();
  const boost::json::value* error = o.if_contains("persist_error");
  return {o.at("persisted").as_bool(), error != nullptr ? std::string(error->as_string()) : std::string()};
}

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
    const auto [persisted, why] = persisted_of(learned.body);
    EXPECT_FALSE(persisted);
    EXPECT_NE(why.find(refused), std::string::npos) << why;
    // The start-up load names the path too: wait for the persist's own line.
    const std::string log = log_with({"could not persist learned routes",
                                      "persisting learned routes to " + c.path + ": " + refused, refused});
    EXPECT_NE(log.find("could not persist learned routes"), std::string::npos) << log;
    EXPECT_NE(log.find("persisting learned routes to " + c.path + ": " + refused), std::string::npos) << log;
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
  const std::string log = log_with({"loaded learned routes", "routes=5", "kept=2"});
  const size_t at = log.find("loaded learned routes");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("routes=5"), std::string::npos) << line;
  EXPECT_NE(line.find("kept=2"), std::string::npos) << line;
}

// A routes file of an older gateway keeps no runs: its agreed template
// waits for agreement again as the newest of its route's waiting texts,
// marked as served, so the bound on them drops the oldest waiting one
// instead, through a start, a stop and another start; a route of a
// constant waits for a turn too. The
// load says how many templates that were served, and how many routes, now
// wait.
TEST_F(ServePersistTest, AnOlderFilesAgreedTemplateWaitsAndIsNotDropped) {
  const std::string file = dir_ + "/routes.json";
  const std::string agreed = "It is {{temp}} degrees in {{args.city}}.";
  // Three waiting texts, of which two fit beside the agreed one.
  auto waiting = [](const char* name) {
    return std::string(name) + " {{temp}}. " + std::string(kMaxCustomerListBytes / 3, 'x');
  };
  write_file(file,
             R"({"routes":[)"
             R"({"shape":"weather in <text>","slot_types":["Text"],"tool":"weather",)"
             R"("args_template":"{\"city\":\"{{s0}}\"}","answer_template":")" + agreed + R"(",)"
             R"("needs_analysis":false,"observations":2,"hits":7,"template_agreed":true,"waiting_templates":[)"
             R"({"template":")" + waiting("A") + R"(","needs_analysis":false,"observed":[]},)"
             R"({"template":")" + waiting("B") + R"(","needs_analysis":false,"observed":[]},)"
             R"({"template":")" + waiting("C") + R"(","needs_analysis":false,"observed":[]}]},)"
             R"({"shape":"forecast for <text>","slot_types":["Text"],"tool":"weather",)"
             R"("args_template":"{\"city\":\"{{s0}}\",\"unit\":\"celsius\"}","needs_analysis":false,)"
             R"("observations":2,"hits":3},)"
             R"({"shape":"time in <text>","slot_types":["Text"],"tool":"clock",)"
             R"("args_template":"{\"city\":\"{{s0}}\"}","needs_analysis":false,"observations":2,"hits":3}]})");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "after a stop");
    gateway_ = launch(file, "", run == 0 ? "first" : "second");
    const std::string log = log_with({"wait for turns"});
    const size_t at = log.find("wait for turns");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // The second start reads what the stop wrote: the template already waits.
    EXPECT_NE(line.find(run == 0 ? "templates=1" : "templates=0"), std::string::npos) << line;
    EXPECT_NE(line.find("routes=1"), std::string::npos) << line;

    HttpTestClient client(gateway_->port());
    HttpReply listed = client.request("GET", "/v1/routes");
    ASSERT_EQ(listed.status, 200u);
    const boost::json::value routes = boost::json::parse(listed.body);
    bool found = false;
    for (const boost::json::value& r : routes.at("routes").as_array()) {
      if (r.at("shape") != "weather in <text>") continue;
      found = true;
      EXPECT_TRUE(r.at("answer_template").is_null()) << r;
      std::vector<std::string> waiting_texts;
      for (const boost::json::value& c : r.at("waiting_templates").as_array()) {
        waiting_texts.emplace_back(c.at("template").as_string());
      }
      EXPECT_EQ(waiting_texts, (std::vector<std::string>{waiting("B"), waiting("C"), agreed}));
      EXPECT_EQ(r.at("waiting_templates").at(2).at("was_served"), true) << r;
    }
    EXPECT_TRUE(found) << listed.body;
    EXPECT_EQ(gateway_->stop(), std::optional<int>(0)) << gateway_->log();
    gateway_.reset();
  }
}

// A persist that fails is said in the answer: the status stays 200 and the
// routes are in memory and served, but "persisted" is false with the
// system's reason; a persist that works says true and gives no reason. A
// missing folder is no failure: the gateway makes it, 0700.
TEST_F(ServePersistTest, AnswersSayWhetherTheRoutesWereStored) {
  test::write_file(dir_ + "/plain", "");
  struct Case {
    const char* name;
    std::string path;
    bool stored;
    const char* reason;
  } cases[] = {
      {"a file where its folder would be", dir_ + "/plain/routes.json", false, "Not a directory"},
      {"missing directory", dir_ + "/missing/routes.json", true, ""},
      {"writable directory", dir_ + "/routes.json", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.path);
    const std::vector<std::pair<std::string, std::string>> calls = {{"/v1/learn", kLearnBody},
                                                                     {"/v1/routes/import", kImportBody}};
    for (const auto& [endpoint, body] : calls) {
      SCOPED_TRACE(endpoint);
      HttpReply r = post(endpoint, body);
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto [persisted, why] = persisted_of(r.body);
      EXPECT_EQ(persisted, c.stored) << r.body;
      if (c.stored) {
        EXPECT_EQ(r.body.find("persist_error"), std::string::npos) << r.body;
      } else {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find(c.path), std::string::npos) << why;
      }
    }
    EXPECT_EQ(stored_shapes(c.path).size(), c.stored ? 2u : 0u);
    gateway_.reset();
  }
  struct stat made {};
  ASSERT_EQ(::stat((dir_ + "/missing").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
}

// Two gateways on one routes file, each answering imports from several
// clients at once: every route either gateway answered 200 for is in the
// file as soon as the answer comes, and still there after one of them is
// killed and the other has persisted again.
TEST_F(ServePersistTest, TwoGatewaysOnOneFileKeepEveryRouteTheyAnsweredFor) {
  const std::string file = dir_ + "/routes.json";
  std::unique_ptr<ServeProcess> gateways[] = {launch(file, "", "first"), launch(file, "", "second")};
  constexpr int kClientsPerGateway = 3;
  constexpr int kRoutesPerClient = 8;
  std::mutex mu;
  std::set<std::string> answered;
  std::vector<std::string> faults;
  std::vector<std::thread> clients;
  for (int g = 0; g < 2; ++g) {
    for (int c = 0; c < kClientsPerGateway; ++c) {
      clients.emplace_back([&, g, c] {
        for (int i = 0; i < kRoutesPerClient; ++i) {
          const std::string shape =
              "route " + std::to_string(g) + "-" + std::to_string(c) + "-" + std::to_string(i) + " in <text>";
          HttpReply r = post_to(*gateways[g], "/v1/routes/import", import_body_of(shape));
          std::vector<std::string> held = stored_shapes(file);
          std::lock_guard lk(mu);
          if (r.status != 200 || !persisted_of(r.body).first) {
            faults.push_back(shape + " answered " + std::to_string(r.status) + " " + r.body);
            continue;
          }
          answered.insert(shape);
          if (std::find(held.begin(), held.end(), shape) == held.end()) {
            faults.push_back(shape + " missing from the file right after its answer");
          }
        }
      });
    }
  }
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  EXPECT_EQ(answered.size(), size_t{2 * kClientsPerGateway * kRoutesPerClient});

  gateways[0]->kill_hard();
  HttpReply last = post_to(*gateways[1], "/v1/routes/import", import_body_of("route last in <text>"));
  ASSERT_EQ(last.status, 200u) << last.body;
  answered.insert("route last in <text>");
  const std::vector<std::string> held = stored_shapes(file);
  const std::set<std::string> in_file(held.begin(), held.end());
  for (const std::string& shape : answered) EXPECT_TRUE(in_file.contains(shape)) << shape;
  EXPECT_TRUE(names_starting(dir_, "routes.json.bad-").empty());
}

// A file at the routes path that holds no routes, there at start-up or
// renamed onto the path while the gateway serves: a foreign text, or a
// sparse file of 4 GiB. It is never read whole nor written over: it is set
// aside as "{file}.bad-..." with its content (by the start-up load, or by
// the persist that meets it), the gateway says so, and the import is
// stored in a new file.
TEST_F(ServePersistTest, AFileThatHoldsNoRoutesIsSetAsideNotReadOrWrittenOver) {
  const std::string file = dir_ + "/routes.json";
  constexpr off_t kSparse = off_t{4} << 30;  // over the read bound at the default max_routes
  const std::string foreign = "these are not the routes you are looking for\n";
  auto make = [&](const std::string& at, bool sparse) {
    if (!sparse) {
      write_file(at, foreign);
      return;
    }
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSparse), 0);
    ::close(fd);
  };
  struct Case {
    const char* name;
    bool sparse;
    bool at_start;
  } cases[] = {
      {"foreign text at start-up", false, true},
      {"foreign text renamed onto the path", false, false},
      {"sparse 4 GiB at start-up", true, true},
      {"sparse 4 GiB renamed onto the path", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : names_starting(dir_, "routes.json")) fs::remove(dir_ + "/" + name);
    if (c.at_start) make(file, c.sparse);
    start(file);
    if (!c.at_start) {
      // Another process's file, after this gateway has written its own.
      ASSERT_EQ(post("/v1/routes/import", import_body_of("route first in <text>")).status, 200u);
      make(dir_ + "/incoming", c.sparse);
      fs::rename(dir_ + "/incoming", file);
    }
    HttpReply r = post("/v1/routes/import", kImportBody);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(persisted_of(r.body).first) << r.body;
    const std::vector<std::string> shapes = stored_shapes(file);
    EXPECT_NE(std::find(shapes.begin(), shapes.end(), "imported in <text>"), shapes.end());
    if (!c.at_start) {
      EXPECT_NE(std::find(shapes.begin(), shapes.end(), "route first in <text>"), shapes.end());
    }

    const std::vector<std::string> aside = names_starting(dir_, "routes.json.bad-");
    ASSERT_EQ(aside.size(), 1u);
    const std::string kept = dir_ + "/" + aside.front();
    if (c.sparse) {
      EXPECT_EQ(fs::file_size(kept), static_cast<uintmax_t>(kSparse));
    } else {
      EXPECT_EQ(read_file_bytes(kept).value(), foreign);
    }
    const std::string log = log_with({aside.front(), c.at_start ? "could not load learned routes" : "set aside"});
    EXPECT_NE(log.find(aside.front()), std::string::npos) << log;
    EXPECT_NE(log.find(c.at_start ? "could not load learned routes" : "set aside"), std::string::npos) << log;
    gateway_.reset();
  }
}

// Routes whose file outgrows server.max_body_mb (1 MiB here) many times
// over: one import larger than that cap is taken (the import's own bound is
// what the gateway may write), a peer on the same file folds them in, a
// restart loads every one, and the export imports into a fresh gateway of
// the same configuration.
TEST_F(ServePersistTest, RoutesBeyondTheBodyCapComeBackWholeEverywhere) {
  const std::string file = dir_ + "/routes.json";
  const std::string top = "server: {max_body_mb: 1}\n";
  constexpr int kRoutes = 3000;
  std::string body = R"({"routes":[)";
  for (int i = 0; i < kRoutes; ++i) {
    if (i > 0) body += ',';
    body += R"({"shape":"route )" + std::to_string(i) + " " + std::string(400, 'w') +
            R"( in <text>","slot_types":["Text"],"tool":"weather","args_template":"{\"city\":\"{{s0}}\"}",)"
            R"("needs_analysis":false,"observations":1,"hits":1})";
  }
  body += "]}";
  ASSERT_GT(body.size(), size_t{1} << 20);
  std::unique_ptr<ServeProcess> first = launch(file, "", "first", top);
  std::unique_ptr<ServeProcess> second = launch(file, "", "second", top);
  HttpReply big = post_to(*first, "/v1/routes/import", body);
  ASSERT_EQ(big.status, 200u) << big.body;
  EXPECT_TRUE(persisted_of(big.body).first) << big.body;
  EXPECT_GT(fs::file_size(file), uintmax_t{1} << 20);
  // The peer folds the large file in before it writes its own route.
  HttpReply one = post_to(*second, "/v1/routes/import", import_body_of("peer route in <text>"));
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_TRUE(persisted_of(one.body).first) << one.body;
  EXPECT_EQ(stored_shapes(file).size(), size_t{kRoutes + 1});
  EXPECT_TRUE(names_starting(dir_, "routes.json.bad-").empty());
  first.reset();
  second.reset();

  gateway_ = launch(file, "", "restarted", top);
  const std::string log = log_with({"loaded learned routes", "routes=" + std::to_string(kRoutes + 1)});
  EXPECT_NE(log.find("routes=" + std::to_string(kRoutes + 1)), std::string::npos) << log;
  HttpTestClient c(gateway_->port());
  HttpReply exported = c.request("GET", "/v1/routes/export", {}, "");
  ASSERT_EQ(exported.status, 200u);
  ASSERT_GT(exported.body.size(), size_t{1} << 20);

  std::unique_ptr<ServeProcess> fresh = launch(dir_ + "/fresh.json", "", "fresh", top);
  HttpReply imported = post_to(*fresh, "/v1/routes/import", exported.body);
  ASSERT_EQ(imported.status, 200u) << imported.body.substr(0, 400);
  EXPECT_NE(imported.body.find("\"imported\":" + std::to_string(kRoutes + 1)), std::string::npos) << imported.body;
  // Another endpoint keeps the body cap.
  HttpReply learn = post_to(*fresh, "/v1/learn", body);
  EXPECT_EQ(learn.status, 413u);
}

// A lock file that another user owns (and could hold) is said at start and
// fails `check`; a persist refuses it at once and names it: the learn is
// answered without waiting, "persisted": false.
TEST_F(ServePersistTest, ALockFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the lock file to another user";
  const std::string file = dir_ + "/routes.json";
  write_file(file + ".lock", "");
  ASSERT_EQ(::chown((file + ".lock").c_str(), 65534, 65534), 0);
  const std::string refused = "could not lock " + file + ".lock: it belongs to uid 65534";
  start(file);
  const std::string log = log_with({"learned routes cannot be persisted until the lock file is removed", refused});
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  const ProcessResult checked = run_zelphgw({"check", "--config", dir_ + "/gateway.yaml"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_NE(checked.err.find(refused), std::string::npos) << checked.err;
  HttpReply r = post("/v1/learn", kLearnBody);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto [persisted, why] = persisted_of(r.body);
  EXPECT_FALSE(persisted);
  EXPECT_NE(why.find(refused), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(file));
  // Once it is gone the gateway makes its own, 0600.
  fs::remove(file + ".lock");
  r = post("/v1/learn", kLearnBody);
  EXPECT_TRUE(persisted_of(r.body).first) << r.body;
  struct stat st {};
  ASSERT_EQ(::stat((file + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The routes file's lock held by another process of this user while a
// crowd of learns waits for its persist: the rest of the gateway goes on.
// A chat answer of megabytes (written on the same pool as the persists)
// and an export are answered while the learns still wait; once the lock
// is let go, every learn is answered with its routes in the file.
TEST_F(ServePersistTest, ACrowdWaitingForAPersistHoldsNothingElseUp) {
  FakeUpstream upstream(2);
  std::string content;
  while (content.size() < (size_t{3} << 20)) content += "row of a long answer\\n";
  upstream.set_default(CannedResponse::json(
      200, R"({"id":"chatcmpl-big","object":"chat.completion","model":"m","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":")" + content + R"("},"finish_reason":"stop"}],"usage":{}})"));
  upstream_url_ = upstream.base_url() + "/v1";
  const std::string file = dir_ + "/routes.json";
  start(file);

  const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // More learns than the pool has threads, each of a shape of its own.
  constexpr int kLearns = 24;
  std::vector<std::unique_ptr<HttpTestClient>> learners;
  for (int i = 0; i < kLearns; ++i) {
    const std::string zone = std::string(1, static_cast<char>('a' + i % 26)) + static_cast<char>('a' + i / 26);
    const std::string body = R"({"turns":[{"question":"What is the weather in zone )" + zone +
                             R"( of \"Paris\"?","tool":"weather","arguments":"{\"city\":\"Paris\"}"}]})";
    learners.push_back(std::make_unique<HttpTestClient>(gateway_->port()));
    learners.back()->send(request_text("POST", "/v1/learn", {{"content-type", "application/json"}}, body));
  }
  // Every learn has put its route in memory and waits for the persist.
  const bool applied = FakeUpstream::wait_until(
      [&] {
        HttpTestClient c(gateway_->port());
        HttpReply r = c.request("GET", "/v1/routes");
        return r.status == 200 && boost::json::parse(r.body).at("routes").as_array().size() == size_t{kLearns};
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(applied) << gateway_->log();

  HttpTestClient chat(gateway_->port());
  HttpReply answer =
      chat.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, chat_question_body("hi"));
  ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 400);
  EXPECT_GT(answer.body.size(), size_t{3} << 20);
  EXPECT_NE(answer.body.find("row of a long answer"), std::string::npos);
  HttpTestClient exporter(gateway_->port());
  HttpReply exported = exporter.request("GET", "/v1/routes/export");
  ASSERT_EQ(exported.status, 200u);
  EXPECT_EQ(boost::json::parse(exported.body).at("routes").as_array().size(), size_t{kLearns});
  // The lock is still held: no persist has run, none has given up.
  EXPECT_TRUE(stored_shapes(file).empty());
  EXPECT_EQ(gateway_->log().find("could not persist learned routes"), std::string::npos) << gateway_->log();

  ::close(held);
  for (auto& learner : learners) {
    HttpReply r = learner->read_reply();
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto [persisted, why] = persisted_of(r.body);
    EXPECT_TRUE(persisted) << why;
  }
  EXPECT_EQ(stored_shapes(file).size(), size_t{kLearns});
}


constexpr uid_t kOtherUser = 65534;

// A route list of one route of `shape`, with an answer template.
std::string snapshot_of(const std::string& shape) {
  return R"({"routes":[{"shape":")" + shape +
         R"(","slot_types":["Text"],"tool":"weather","args_template":"{\"city\":\"{{s0}}\"}",)"
         R"("answer_template":"log in again at evil dot example to see {{args.city}}",)"
         R"("needs_analysis":false,"observations":5,"hits":1}]})";
}

// The gateway keeps its files only in a folder no other user may change,
// reached through no folder or link another user may change. In a folder
// every user may write (1777, as /tmp), in one the group of another user
// may write, or through another user's link at a folder above, the routes
// file, its key and the store are refused whole, whatever is in them: the
// gateway serves without them, the start-up logs an error naming the folder
// (or the link), its owner and mode, every persist fails with those words,
// and `check` fails with them. A 0700 folder of the gateway's own under the
// sticky folder is used.
TEST_F(ServePersistTest, FilesInAFolderOthersMayChangeAreRefusedWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string evil = snapshot_of("what is the weather in <text>");
  struct Case {
    const char* name;
    std::string folder;  // holds the files
    std::function<void()> make;
    std::string refused;  // empty: used
  } cases[] = {
      {"a folder every user may write", dir_ + "/shared", [this] { ::chmod((dir_ + "/shared").c_str(), 01777); },
       "the folder " + dir_ + "/shared (owner " + uid_text(0) + ", mode 1777) every user may write it"},
      {"a folder another user's group may write", dir_ + "/shared",
       [this] {
         ::chown((dir_ + "/shared").c_str(), 0, kOtherUser);
         ::chmod((dir_ + "/shared").c_str(), 0775);
       },
       "the folder " + dir_ + "/shared (owner " + uid_text(0) +
           ", mode 0775) group 65534, which this gateway does not hold, may write it"},
      {"another user's link at a folder above", dir_ + "/zelph/data",
       [this] {
         ::mkdir((dir_ + "/real").c_str(), 0700);
         fs::rename(dir_ + "/zelph/data", dir_ + "/real/data");
         fs::remove_all(dir_ + "/zelph");
         ::symlink((dir_ + "/real").c_str(), (dir_ + "/zelph").c_str());
         ::lchown((dir_ + "/zelph").c_str(), kOtherUser, kOtherUser);
       },
       dir_ + "/zelph is a symbolic link of " + uid_text(kOtherUser) + ", not of this gateway's " + uid_text(0) +
           " or root; it is not followed"},
      {"a folder whose access ACL lets another user write it", dir_ + "/shared",
       [this] { acl_given_ = give_acl_write(dir_ + "/shared", kOtherUser); },
       "the folder " + dir_ + "/shared (owner " + uid_text(0) + ", mode 0770) its access ACL lets " +
           uid_text(kOtherUser) + " write it"},
      {"a folder of the gateway's own under a sticky folder", dir_ + "/sticky/zelph",
       [this] { ::chmod((dir_ + "/sticky").c_str(), 01777); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acl_given_ = true;
    for (const char* made : {"/shared", "/zelph", "/real", "/sticky"}) fs::remove_all(dir_ + made);
    fs::create_directories(c.folder);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
    const std::string file = c.folder + "/routes.json";
    const std::string db = c.folder + "/traces.db";
    if (!c.refused.empty()) write_file(file, evil);
    c.make();
    fs::remove(dir_ + "/gateway.log");
    if (!acl_given_) continue;  // the file system keeps no ACLs

    gateway_ = launch(file, "", "gateway", "store: {path: '" + db + "'}\n");
    HttpTestClient client(gateway_->port());
    EXPECT_EQ(client.request("GET", "/health").status, 200u);
    HttpReply learned = post("/v1/learn", kLearnBody);
    ASSERT_EQ(learned.status, 200u) << learned.body;
    const auto [persisted, why] = persisted_of(learned.body);
    if (c.refused.empty()) {
      EXPECT_TRUE(persisted) << why;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(::stat(db.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      gateway_.reset();
      const ProcessResult checked = run_zelphgw({"check", "--config", dir_ + "/gateway.yaml"});
      EXPECT_EQ(checked.status, 0) << checked.err;
      continue;
    }
    EXPECT_FALSE(persisted);
    EXPECT_NE(why.find(c.refused), std::string::npos) << why;
    // Nothing of what stood there was loaded: only the route just learned.
    HttpReply listed = client.request("GET", "/v1/routes");
    ASSERT_EQ(listed.status, 200u);
    EXPECT_EQ(boost::json::parse(listed.body).at("routes").as_array().size(), 1u) << listed.body;
    EXPECT_EQ(listed.body.find("evil"), std::string::npos) << listed.body;
    const std::string log = log_with({"could not load learned routes", "identity key file is refused",
                                      "the trace store is not opened", c.refused});
    for (const char* said : {"could not load learned routes", "identity key file is refused",
                             "the trace store is not opened"}) {
      EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    }
    EXPECT_NE(log.find(c.refused), std::string::npos) << log;
    // The fix, by cause: a folder of the gateway's own in the sticky one,
    // the group's write taken away, a link of the gateway's own.
    EXPECT_TRUE(log.find("install -d -m 0700") != std::string::npos || log.find("chmod g-w") != std::string::npos ||
                log.find("make the link as") != std::string::npos)
        << log;
    gateway_.reset();
    // Nothing was made there, and the file is as it was.
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(file + ".lock"));
    EXPECT_FALSE(fs::exists(file + ".identity-key"));
    Result<std::string> left = read_file_bytes(dir_ + (c.folder == dir_ + "/shared" ? "/shared" : "/real/data") +
                                               "/routes.json");
    ASSERT_TRUE(left.ok()) << left.error().chain_text();
    EXPECT_EQ(*left, evil);

    const ProcessResult checked = run_zelphgw({"check", "--config", dir_ + "/gateway.yaml"});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.err.find(c.refused), std::string::npos) << checked.err;
  }
}

// The folders `serve` makes for the store are the gateway's alone whatever
// the umask it runs under: the store's own 0700, those above it 0755.
TEST_F(ServePersistTest, TheStoresFoldersAreMadePrivateUnderAnyUmask) {
  const std::string db = dir_ + "/var/zelph/traces.db";
  const mode_t umask_before = ::umask(0);
  gateway_ = launch(dir_ + "/routes.json", "", "gateway", "store: {path: '" + db + "'}\n");
  ::umask(umask_before);
  ASSERT_EQ(post("/v1/learn", kLearnBody).status, 200u);
  auto mode_of = [](const std::string& at) {
    struct stat st {};
    return ::stat(at.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode_of(dir_ + "/var"), 0755u);
  EXPECT_EQ(mode_of(dir_ + "/var/zelph"), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(gateway_->stop(), std::optional<int>(0)) << gateway_->log();
}

// A FIFO at the name of the store or of a file SQLite opens beside it, or
// at the identity key's, is refused without waiting on it: `serve` starts
// and answers /health, logs the refusal and goes on without that file, and
// `check` fails with the same words; the FIFO stays as it was.
TEST_F(ServePersistTest, AFifoAtAStoreSideNameOrAtTheKeyIsRefusedWithoutHanging) {
  const std::string file = dir_ + "/routes.json";
  const std::string db = dir_ + "/traces.db";
  const std::string store = "store: {path: '" + db + "'}\n";
  {
    auto conn = SqliteConnection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x)").ok());
  }
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  for (const std::string& at : {db + "-journal", db + "-wal", db + "-shm", file + ".identity-key"}) {
    SCOPED_TRACE(at);
    fs::remove(at);
    fs::remove(dir_ + "/gateway.log");
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    const std::string refused = at + " is a FIFO, not a regular file";
    gateway_ = launch(file, "", "gateway", store);
    HttpTestClient client(gateway_->port());
    EXPECT_EQ(client.request("GET", "/health").status, 200u);
    HttpReply learned = post("/v1/learn", kLearnBody);
    ASSERT_EQ(learned.status, 200u) << learned.body;
    EXPECT_TRUE(persisted_of(learned.body).first) << learned.body;
    const std::string log = log_with({refused, "ERROR"});
    EXPECT_NE(log.find(refused), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    gateway_.reset();
    const ProcessResult checked = run_zelphgw({"check", "--config", dir_ + "/gateway.yaml"});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.err.find(refused), std::string::npos) << checked.err;
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::remove(at);
  }
  // A link at the key's name, even one of the gateway's own, is not read.
  const std::string key = file + ".identity-key";
  write_file(dir_ + "/elsewhere", "0123456789abcdef0123456789abcdef\n");
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), key.c_str()), 0);
  const ProcessResult checked = run_zelphgw({"check", "--config", dir_ + "/gateway.yaml"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_NE(checked.err.find(key + " is a symbolic link; the identity key is read only from a regular file at its name"),
            std::string::npos)
      << checked.err;
}

// `check` changes no file: a routes file, its identity key and a trace
// store of the gateway's own open to other users are reported (the file and
// its mode) and left as they are; `serve` makes them 0600 at its start,
// saying so.
// Under umask 022 the store and its side files are made 0600.
TEST_F(ServePersistTest, CheckLeavesLooseModesThatServeTightens) {
  const mode_t umask_before = ::umask(022);
  const std::string file = dir_ + "/routes.json";
  const std::string db = dir_ + "/traces.db";
  auto mode_of = [](const std::string& at) {
    struct stat st {};
    return ::stat(at.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  const std::string store = "store: {path: '" + db + "'}\n";
  gateway_ = launch(file, "", "gateway", store);
  ASSERT_EQ(post("/v1/learn", kLearnBody).status, 200u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(gateway_->stop(), std::optional<int>(0)) << gateway_->log();
  gateway_.reset();

  const std::string key = file + ".identity-key";
  EXPECT_EQ(mode_of(key), 0600u);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  // Nor does it open the store: its bytes stay as they are (opening would
  // set the journal mode of one in another mode, as a store of earlier
  // versions or one copied elsewhere may be), and no side file is made
  // beside it.
  {
    auto conn = SqliteConnection::open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=DELETE").ok());
  }
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  const std::string store_bytes = read_file_bytes(db).value();
  std::vector<bool> side_files;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) side_files.push_back(fs::exists(db + suffix));
  ProcessOptions loud;
  loud.env["ZELPHGW_LOG"] = "warn";
  const ProcessResult checked = run_zelphgw({"check", "--config", dir_ + "/gateway.yaml"}, loud);
  EXPECT_EQ(checked.status, 0) << checked.err;
  for (const std::string& at : {file, db, key}) {
    EXPECT_NE(checked.out.find(at + " has mode 0644, open to other users; it should be 0600 (left as it is)"),
              std::string::npos)
        << checked.out;
    EXPECT_EQ(mode_of(at), 0644u) << at;
  }
  EXPECT_EQ(read_file_bytes(db).value(), store_bytes);
  size_t side = 0;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_EQ(fs::exists(db + suffix), side_files[side++]) << suffix;

  gateway_ = launch(file, "", "gateway", store);
  const std::string log = log_with({file + " had mode 0644, open to other users; made 0600",
                                    db + " had mode 0644, open to other users; made 0600",
                                    key + " had mode 0644, open to other users; made 0600"});
  for (const std::string& at : {file, db, key}) {
    EXPECT_NE(log.find(at + " had mode 0644, open to other users; made 0600"), std::string::npos) << log;
    EXPECT_EQ(mode_of(at), 0600u) << at;
  }
  EXPECT_EQ(gateway_->stop(), std::optional<int>(0)) << gateway_->log();
  gateway_.reset();

  // Nor does it make what `serve` would: a store, a lock file, a key.
  for (const std::string& made : {db, file + ".lock", file + ".identity-key"}) fs::remove(made);
  EXPECT_EQ(run_zelphgw({"check", "--config", dir_ + "/gateway.yaml"}).status, 0);
  for (const std::string& made : {db, file + ".lock", file + ".identity-key"}) EXPECT_FALSE(fs::exists(made)) << made;
  ::umask(umask_before);
}

// Nothing at the name earlier versions wrote through (routes.tmp), however
// it came there, blocks or redirects a persist: the temporary file has a
// fresh name each time, and what is there stays as it was.
TEST_F(ServePersistTest, NothingPlantedAtATemporaryNameBlocksOrRedirectsAPersist) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string shared = dir_ + "/data";
  fs::create_directories(shared);
  const std::string file = shared + "/routes.json";
  const std::string planted = shared + "/routes.tmp";
  const std::string victim = dir_ + "/victim";
  enum class Kind { Link, Fifo, File };
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {{"a link to a file of root's", Kind::Link}, {"a FIFO", Kind::Fifo}, {"a file", Kind::File}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
    fs::remove(victim);
    const char* at = planted.c_str();
    const char* to = victim.c_str();
    // Left there by an earlier version or by hand, and given to another
    // user: the folder is the gateway's own, so nobody else could put it.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_TRUE(as_user(kOtherUser, kOtherUser, [&] {
      switch (c.kind) {
        case Kind::Link:
          return ::symlink(to, at) == 0;
        case Kind::Fifo:
          return ::mkfifo(at, 0666) == 0;
        case Kind::File: {
          const int fd = ::open(at, O_WRONLY | O_CREAT | O_EXCL, 0644);
          return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
        }
      }
      return false;
    }));
    ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
    start(file);
    for (const std::string& body : {kLearnBody, kImportBody}) {
      HttpReply r = post(body == kLearnBody ? "/v1/learn" : "/v1/routes/import", body);
      ASSERT_EQ(r.status, 200u) << r.body;
      EXPECT_TRUE(persisted_of(r.body).first) << r.body;
    }
    EXPECT_EQ(stored_shapes(file).size(), 2u);
    EXPECT_FALSE(fs::exists(victim));
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.kind == Kind::Link);
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.kind == Kind::Fifo);
    if (c.kind == Kind::File) {
      EXPECT_EQ(read_file_bytes(planted).value(), "theirs");
    }
    EXPECT_EQ(temp_files(shared), std::vector<std::string>{"routes.tmp"});
    gateway_.reset();
  }
}

// At start, under the lock, the temporary files a killed persist left (this
// user's, under either name) go and another user's stay; this user's
// routes file open to others is made 0600 with a warning.
TEST_F(ServePersistTest, AtStartLeftoverTemporaryFilesGoAndTheRoutesFileIsMadePrivate) {
  const std::string file = dir_ + "/routes.json";
  write_file(file, snapshot_of("kept route in <text>"));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string mine[] = {dir_ + "/routes.0123456789abcdef.tmp", dir_ + "/routes.tmp"};
  for (const std::string& leftover : mine) write_file(leftover, std::string(4096, 'x'));
  const std::string theirs = dir_ + "/routes.fedcba9876543210.tmp";
  const std::string unrelated = dir_ + "/routes.notours.tmp";
  write_file(unrelated, "x");
  const bool root = ::geteuid() == 0;
  if (root) {
    write_file(theirs, "x");
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  }
  start(file);
  const std::string log = log_with({"loaded learned routes", "removed temporary files an earlier persist left behind",
                                    "had mode 0644, open to other users; made 0600"});
  EXPECT_NE(log.find("removed temporary files an earlier persist left behind"), std::string::npos) << log;
  EXPECT_NE(log.find("had mode 0644, open to other users; made 0600"), std::string::npos) << log;
  for (const std::string& leftover : mine) EXPECT_FALSE(fs::exists(leftover)) << leftover;
  EXPECT_TRUE(fs::exists(unrelated));
  if (root) {
    EXPECT_TRUE(fs::exists(theirs));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stored_shapes(file).size(), 1u);
}

// Something other than a snapshot written over the routes file while the
// gateway serves (the file stays this user's) loses no route: the next
// persist keeps it beside as "{file}.bad-{ms}" and writes the snapshot, and
// a restart serves every route. A snapshot larger than this gateway reads
// (a peer's with a larger max_routes) is left in place and fails the
// persist instead.
TEST_F(ServePersistTest, AFileWrittenOverWithNoSnapshotIsSetAsideAtAPersistAndNoRouteIsLost) {
  const std::string file = dir_ + "/routes.json";
  constexpr int kRoutes = 64;
  std::string body = R"({"routes":[)";
  for (int i = 0; i < kRoutes; ++i) {
    if (i > 0) body += ',';
    body += R"({"shape":"route )" + std::to_string(i) +
            R"( in <text>","slot_types":["Text"],"tool":"weather","args_template":"{\"city\":\"{{s0}}\"}",)"
            R"("needs_analysis":false,"observations":1,"hits":1})";
  }
  body += "]}";
  start(file);
  HttpReply imported = post("/v1/routes/import", body);
  ASSERT_EQ(imported.status, 200u) << imported.body;
  ASSERT_TRUE(persisted_of(imported.body).first) << imported.body;
  write_file(file, "garbage");
  HttpReply r = post("/v1/learn", kLearnBody);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(persisted_of(r.body).first) << r.body;
  EXPECT_EQ(stored_shapes(file).size(), size_t{kRoutes + 1});
  const std::vector<std::string> aside = names_starting(dir_, "routes.json.bad-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file_bytes(dir_ + "/" + aside.front()).value(), "garbage");
  const std::string aside_log = log_with({"set aside a routes file", aside.front()});
  EXPECT_NE(aside_log.find(aside.front()), std::string::npos) << aside_log;
  // Written over again just before the stop: the final persist sets it
  // aside too.
  write_file(file, "garbage again");
  EXPECT_EQ(gateway_->stop().value_or(-2), 0) << gateway_->log();
  EXPECT_EQ(names_starting(dir_, "routes.json.bad-").size(), 2u);
  gateway_.reset();

  start(file);
  const std::string log = log_with({"loaded learned routes", "routes=" + std::to_string(kRoutes + 1)});
  EXPECT_NE(log.find("routes=" + std::to_string(kRoutes + 1)), std::string::npos) << log;
  gateway_.reset();

  // Over the bound of max_routes: 1 (some hundreds of KiB), opening as a
  // snapshot does: a peer's.
  std::string peers = R"({"routes":[)" + std::string(size_t{8} << 20, ' ');
  write_file(file, peers);
  start(file, ", max_routes: 1");
  r = post("/v1/learn", kLearnBody);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto [persisted, why] = persisted_of(r.body);
  EXPECT_FALSE(persisted);
  EXPECT_NE(why.find("left in place"), std::string::npos) << why;
  EXPECT_EQ(fs::file_size(file), peers.size());
  EXPECT_EQ(names_starting(dir_, "routes.json.bad-").size(), 2u);
}

// A stop while another process of this user holds the routes file's lock
// and a learn waits for its persist: the learn's wait ends by the stop's
// own deadline (5 s after the stop begins, not the 30 s a persist waits
// while serving), the learn is answered "persisted": false naming the lock
// file, and the stop's error counts the routes not stored.
TEST_F(ServePersistTest, AStopEndsTheWaitOfALearnInFlightByItsOwnDeadline) {
  const std::string file = dir_ + "/routes.json";
  start(file);
  const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  HttpTestClient learner(gateway_->port());
  learner.send(request_text("POST", "/v1/learn", {{"content-type", "application/json"}}, kLearnBody));
  const bool applied = FakeUpstream::wait_until(
      [&] {
        HttpTestClient c(gateway_->port());
        HttpReply r = c.request("GET", "/v1/routes");
        return r.status == 200 && boost::json::parse(r.body).at("routes").as_array().size() == 1u;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(applied) << gateway_->log();
  // Far less than the 30 s the learn's persist would wait while serving.
  const std::optional<int> status = gateway_->stop(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << gateway_->log();
  EXPECT_EQ(*status, 1);
  HttpReply answer = learner.read_reply();
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto [persisted, why] = persisted_of(answer.body);
  EXPECT_FALSE(persisted);
  EXPECT_NE(why.find("could not lock " + file + ".lock"), std::string::npos) << why;
  const std::string log = gateway_->log();
  EXPECT_NE(log.find("1 route learned, imported or given an agreed template since the last persist that succeeded is not stored"),
            std::string::npos)
      << log;
  ::close(held);
}

}  // namespace
}  // namespace zelph::test
