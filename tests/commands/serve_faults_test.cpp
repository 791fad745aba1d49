// The gateway binary under faults of what it depends on, served to real
// HTTP clients: an upstream that hangs or breaks off, a store whose disk
// cannot be written, and a gateway killed outright under load and started
// again on the same store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "learn/route_memory.hpp"
#include "store/sqlite.hpp"
#include "store/trace_store.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/openai_bodies.hpp"
#include "support/process.hpp"
#include "support/serve_process.hpp"
#include "util/os_error.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zelph::test {
namespace {

using namespace std::chrono_literals;

const std::vector<ClientTool> kWeather = {
    {"get_weather", R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},)"
                    R"("required":["city"]})"}};

std::string chat_body(const std::string& question, bool stream = false) {
  return chat_question_body(question, {}, stream);
}

HttpReply post(HttpTestClient& c, const std::string& body) {
  return c.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
}

class ServeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    gateway_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One OpenAI-style model on the fake upstream, a short model time-out,
  // `routing` lines and `extra` sections. A failed model cools down for a
  // second unless `cooldown` is off.
  std::string config(const std::string& routing = "", const std::string& extra = "", bool cooldown = true) const {
    return "providers:\n  up: {kind: openai, base_url: '" + upstream_.base_url() +
           "/v1', api_key_env: ZELPHGW_TEST_UPSTREAM_KEY}\n"
           "models:\n  - {name: fast-1, provider: up, model: m-fast, tier: fast, context_window: 128000, "
           "timeout_secs: 2}\n"
           "routing:\n  error_cooldown_secs: " + (cooldown ? "1" : "0") + "\n  confidence: {on_ambiguous: ignore}\n"
           "  weak_retrieval: {action: ignore}\n" +
           routing + extra;
  }

  ServeProcess& start(const std::string& config_text) {
    const std::string path = dir_ + "/zelphgw.yaml";
    write_file(path, config_text);
    ServeOptions o;
    o.config_path = path;
    o.log_path = dir_ + "/gateway.log";
    o.env["ZELPHGW_TEST_UPSTREAM_KEY"] = "sk-test";
    gateway_ = std::make_unique<ServeProcess>(std::move(o));
    return *gateway_;
  }

  // Polls until a plain question is answered with 200 (a model that failed
  // may be cooling down for a second).
  bool answers_again(uint16_t port) {
    return FakeUpstream::wait_until(
        [&] {
          try {
            HttpTestClient c(port);
            return post(c, chat_body("Which river flows through Paris?")).status == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        60s);
  }

  std::vector<std::string> column(const std::string& db, const std::string& sql) const {
    auto c = SqliteConnection::open(db, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c.ok());
    std::vector<std::string> out;
    if (!c.ok()) return out;
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return out;
    while (true) {
      auto row = st->step();
      if (!row.ok() || !*row) break;
      out.emplace_back(st->column_bytes(0));
    }
    return out;
  }

  FakeUpstream upstream_{2};
  std::string dir_;
  std::unique_ptr<ServeProcess> gateway_;
};

// Each way an upstream can fail ends the client's request with an error
// (or an error event in a stream) within the model's time-out, and the
// gateway answers normally afterwards.
TEST_F(ServeFaultTest, UpstreamThatHangsOrBreaksOffEndsTheClientsRequestInTime) {
  ServeProcess& gw = start(config());
  ASSERT_TRUE(answers_again(gw.port())) << gw.log();

  CannedResponse hang_before_headers = CannedResponse::json(200, "{}");
  hang_before_headers.delay_before_headers = 120s;
  CannedResponse hang_mid_body = CannedResponse::json(200, R"({"id":"x","choices":[)");
  hang_mid_body.content_length = 1000;
  hang_mid_body.end = CannedResponse::End::Hang;
  CannedResponse cut_mid_body = CannedResponse::json(200, R"({"id":"x","choices":[)");
  cut_mid_body.content_length = 1000;
  cut_mid_body.end = CannedResponse::End::Cut;
  CannedResponse stream_hangs = CannedResponse::sse(
      {R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hel"}}]})"});
  stream_hangs.end = CannedResponse::End::Hang;
  CannedResponse stream_cut = stream_hangs;
  stream_cut.end = CannedResponse::End::Cut;

  struct Case {
    const char* name;
    CannedResponse upstream;
    bool stream;
  };
  std::vector<Case> cases = {{"hang before headers", hang_before_headers, false},
                             {"hang mid-body", hang_mid_body, false},
                             {"reset mid-body", cut_mid_body, false},
                             {"stream hangs", stream_hangs, true},
                             {"stream reset", stream_cut, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.push(c.upstream);
    HttpTestClient client(gw.port());
    const auto started = std::chrono::steady_clock::now();
    if (!c.stream) {
      // The client's own wait gives up after ten seconds: an answer at all
      // shows that the two-second model time-out held.
      HttpReply r = post(client, chat_body("Tell me about trains in " + std::string(c.name)));
      EXPECT_GE(r.status, 500u) << r.body;
      EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
    } else {
      client.send(request_text("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                               chat_body("Tell me about trains in " + std::string(c.name), true)));
      HttpReply head = client.read_head();
      std::string events;
      if (head.status == 200) {
        while (auto chunk = client.read_chunk()) events += *chunk;
        EXPECT_NE(events.find("error"), std::string::npos) << events;
        EXPECT_EQ(events.find("[DONE]"), std::string::npos) << events;
      } else {
        EXPECT_GE(head.status, 500u);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(answers_again(gw.port())) << gw.log();
  }
  EXPECT_TRUE(gw.running());
}

// A thousand requests whose upstream breaks off (no cool-down, so each one
// reaches the upstream) leave the gateway with the descriptors it had before.
// A provider without its key fails every request the same way until the
// gateway is configured again: `serve` says so at start, the answer says a
// retry will not help, on both roads, as it does when the upstream refuses
// the key, and nothing is sent upstream.
TEST_F(ServeFaultTest, AMissingProviderKeyIsNotWorthARetry) {
  ServeProcess& gw = start("providers:\n  an: {kind: anthropic, base_url: '" + upstream_.base_url() +
                           "', api_key_env: ZELPHGW_TEST_ABSENT_KEY}\n"
                           "models:\n  - {name: claude-1, provider: an, model: c-1, tier: fast, "
                           "context_window: 128000}\n"
                           "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n");
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "complete");
    HttpTestClient c(gw.port());
    HttpReply r = post(c, chat_body("Which river flows through Paris?", stream));
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_NE(r.body.find("missing API key: set ZELPHGW_TEST_ABSENT_KEY"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("x-should-retry"), "false");
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
  // Said at start, before the first request fails (the log reaches its file
  // a moment after it is written).
  const std::string warned = "providers.an.api_key_env names an unset variable: every call to its models fails "
                             "(missing API key)";
  const std::string log = gw.log_with({warned, "listening on"}, 30s);
  EXPECT_NE(log.find(warned), std::string::npos) << log;
  EXPECT_LT(log.find(warned), log.find("listening on")) << log;
}

TEST_F(ServeFaultTest, ManyBrokenUpstreamAnswersLeakNoDescriptor) {
  ServeProcess& gw = start(config("", "", false));
  ASSERT_TRUE(answers_again(gw.port())) << gw.log();
  const int before = gw.open_descriptors();
  ASSERT_GT(before, 0);

  CannedResponse cut = CannedResponse::json(200, R"({"id":"x","choices":[)");
  cut.content_length = 1000;
  cut.end = CannedResponse::End::Cut;
  upstream_.set_default(cut);
  const size_t upstream_before = upstream_.request_count();
  // One client, one request after the other: each reaches the upstream
  // (concurrent failures could briefly cool the model down for each other).
  int errors = 0;
  int unexpected = 0;
  {
    HttpTestClient c(gw.port());
    for (int i = 0; i < 1000; ++i) {
      HttpReply r = post(c, chat_body("Question " + std::to_string(i) + " about ferries"));
      ++(r.status >= 500 ? errors : unexpected);
    }
  }
  EXPECT_EQ(errors, 1000);
  EXPECT_EQ(unexpected, 0);
  EXPECT_GE(upstream_.request_count() - upstream_before, 1000u);
  upstream_.set_default(std::nullopt);
  ASSERT_TRUE(answers_again(gw.port())) << gw.log();
  // A few pooled upstream connections may stay open; anything that grows
  // with the number of failures would be far above this.
  EXPECT_TRUE(FakeUpstream::wait_until([&] { return gw.open_descriptors() <= before + 8; }, 60s))
      << before << " descriptors before, " << gw.open_descriptors() << " after";
}

// A store the gateway may not write (an existing store in a read-only
// directory, a read-only store file, a new store in a read-only directory)
// is refused at start with the warning; the gateway answers without it, and
// the store keeps what it held. Run as an unprivileged user, since
// permissions do not bind root.
// A descriptor limit far below what max_in_flight asks for, many keep-alive
// clients and an upstream that takes its time: the gateway says at start
// that it cut requests in flight, answers every request (or sheds it as
// overloaded), never blames the model for its own shortage, and the model
// answers right after the load although a cooldown would last ten minutes.
// Both upstream engines: the plain one, and libcurl (which sends everything
// once a proxy is configured; no_proxy sends this upstream's directly).
TEST_F(ServeFaultTest, ShortDescriptorLimitUnderLoadNeverCoolsTheModelDown) {
  ReceivedRequest asked;
  asked.method = "POST";
  asked.target = "/v1/chat/completions";
  asked.body = chat_body("Which river flows through Paris?");
  CannedResponse slow = default_response(asked);
  slow.delay_before_headers = 300ms;
  upstream_.set_default(slow);

  std::string cfg = config();
  cfg.replace(cfg.find("error_cooldown_secs: 1"), std::string("error_cooldown_secs: 1").size(),
              "error_cooldown_secs: 600");
  const std::string path = dir_ + "/zelphgw.yaml";
  write_file(path, cfg);
  struct Engine {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Engine engines[] = {
      {"plain HTTP/1.1", {}},
      {"libcurl", {{"http_proxy", "http://127.0.0.1:9"}, {"no_proxy", "127.0.0.1"}}},
  };
  for (const Engine& engine : engines) {
    SCOPED_TRACE(engine.name);
    ServeOptions o;
    o.config_path = path;
    o.log_path = dir_ + "/gateway-" + std::to_string(&engine - engines) + ".log";
    o.env = engine.env;
    o.env["ZELPHGW_TEST_UPSTREAM_KEY"] = "sk-test";
    o.descriptor_limit = 256;
    gateway_.reset();
    gateway_ = std::make_unique<ServeProcess>(std::move(o));
    const uint16_t port = gateway_->port();

    std::mutex mu;
    std::map<unsigned, size_t> statuses;
    size_t unexpected = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < 120; ++i) {
      clients.emplace_back([&, i] {
        std::unique_ptr<HttpTestClient> c;
        int answered = 0;
        // A connection closed while idle (to make room at the cap) is opened again.
        for (int tries = 0; answered < 3 && tries < 30; ++tries) {
          try {
            if (!c) c = std::make_unique<HttpTestClient>(port);
            HttpReply r = post(*c, chat_body("Which river flows through Paris? " + std::to_string(i)));
            ++answered;
            std::lock_guard lock(mu);
            ++statuses[r.status];
            if (r.status != 200 && !(r.status == 503 && r.body.find("\"overloaded\"") != std::string::npos)) {
              ++unexpected;
            }
          } catch (const std::exception&) {
            c.reset();
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(unexpected, 0u) << gateway_->log();
    EXPECT_GT(statuses[200], 0u);

    HttpTestClient after(port);
    EXPECT_EQ(post(after, chat_body("Which river flows through Paris?")).status, 200) << gateway_->log();
    const std::string log = gateway_->log_with({"descriptor limit too low for server.max_in_flight"});
    EXPECT_NE(log.find("descriptor limit too low for server.max_in_flight"), std::string::npos) << log;
    EXPECT_EQ(log.find("provider error"), std::string::npos) << log;
  }
}

TEST_F(ServeFaultTest, StoreThatCannotBeWrittenLeavesTheGatewayAnsweringWithoutIt) {
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  // A whole store with one row, so that opening it needs no write.
  const std::string seeded = dir_ + "/seed.db";
  {
    auto store = TraceStore::open(seeded, 0);
    ASSERT_TRUE(store.ok());
    TraceRow row;
    row.id = "kept";
    row.surface = "complete";
    store->record(row);
    ASSERT_TRUE(store->close());
  }
  struct Case {
    const char* name;
    std::string db;
    bool file_writable;  // for the gateway's user
    bool dir_writable;
  };
  for (const Case& c : std::vector<Case>{{"existing store, read-only directory", dir_ + "/a/traces.db", true, false},
                                         {"read-only store file", dir_ + "/b/traces.db", false, true},
                                         {"new store, read-only directory", dir_ + "/c/traces.db", true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string sub = std::filesystem::path(c.db).parent_path().string();
    std::filesystem::create_directory(sub);
    const bool existing = !std::string(c.name).starts_with("new");
    if (existing) std::filesystem::copy_file(seeded, c.db);
    const uid_t user = root ? kNobody : geteuid();
    if (root) {
      ASSERT_EQ(chown(sub.c_str(), c.dir_writable ? kNobody : 0, 0), 0);
      if (existing) {
        ASSERT_EQ(chown(c.db.c_str(), c.file_writable ? kNobody : 0, 0), 0);
      }
    }
    std::filesystem::permissions(sub, std::filesystem::perms(c.dir_writable ? 0755 : 0555));
    if (existing) std::filesystem::permissions(c.db, std::filesystem::perms(c.file_writable ? 0644 : 0444));

    const std::string path = dir_ + "/zelphgw.yaml";
    write_file(path, config("", "store: {path: '" + c.db + "'}\n"));
    ServeOptions o;
    o.config_path = path;
    o.log_path = sub + ".log";
    o.env["ZELPHGW_TEST_UPSTREAM_KEY"] = "sk-test";
    if (root) {
      o.uid = user;
      o.gid = kNobody;
    }
    std::unique_ptr<ServeProcess> gw;
    try {
      gw = std::make_unique<ServeProcess>(std::move(o));
    } catch (const std::exception& e) {
      if (root) GTEST_SKIP() << "cannot run the gateway as an unprivileged user here: " << e.what();
      throw;
    }
    ASSERT_TRUE(answers_again(gw->port())) << gw->log();
    const std::string log = gw->log_with({"trace store unavailable; continuing without it"}, 60s);
    EXPECT_NE(log.find("trace store unavailable; continuing without it"), std::string::npos) << log;
    HttpTestClient client(gw->port());
    HttpReply traces = client.request("GET", "/v1/traces");
    EXPECT_EQ(traces.status, 404u) << traces.body;
    EXPECT_EQ(gw->stop(), std::optional<int>(0)) << gw->log();
    std::filesystem::permissions(sub, std::filesystem::perms(0755));
    if (existing) {
      EXPECT_EQ(column(c.db, "SELECT id FROM traces"), std::vector<std::string>{"kept"});
      EXPECT_EQ(column(c.db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    } else {
      EXPECT_FALSE(std::filesystem::exists(c.db));
    }
  }
}

// A value of a mebibyte where a number belongs is refused with an answer of
// a few KiB that still names the field: an error quotes a client's value by
// its head and length, on Chat Completions, Responses and the import.
TEST_F(ServeFaultTest, AMebibyteWhereANumberBelongsIsAnsweredBriefly) {
  ServeProcess& gw = start(config("  learned_routes: {enabled: true}\n"));
  const std::string big = "\"" + std::string(1 << 20, '7') + "\"";
  struct Case {
    const char* path;
    std::string body;
    unsigned status;
    const char* names;
  } cases[] = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"temperature":)" + big + "}", 422,
       "temperature"},
      {"/v1/responses", R"({"input":"hi","temperature":)" + big + "}", 422, "temperature"},
      {"/v1/routes/import",
       R"({"routes":[{"shape":"s","slot_types":[],"tool":"t","args_template":"{}","needs_analysis":false,)"
       R"("observations":)" + big + R"(,"hits":1}]})",
       400, "expected u"},
      {"/v1/routes/import",
       R"({"routes":[{"shape":"s","slot_types":[],"tool":"t","args_template":"{}","needs_analysis":false,)"
       R"("template_context":[{"kind":)" + big + R"(,"text":"x"}]}]})",
       400, "unknown variant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpTestClient client(gw.port());
    HttpReply r = client.request("POST", c.path, {{"content-type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 500);
    EXPECT_LT(r.body.size(), 4096u) << r.body.substr(0, 500);
    EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body.substr(0, 500);
    EXPECT_NE(r.body.find("(1048576 bytes)"), std::string::npos) << r.body.substr(0, 500);
  }
}

// The gateway killed at an arbitrary moment while clients are served and
// routes are learned: the store passes the integrity check, the route
// snapshot is either absent or whole, and a gateway started on the same
// files answers and keeps writing.
TEST_F(ServeFaultTest, KilledUnderLoadRestartsOnASoundStoreAndSnapshot) {
  const std::string db = dir_ + "/traces.db";
  const std::string snapshot = dir_ + "/routes.json";
  const std::string text = config("  learned_routes: {enabled: true, min_observations: 1, persist_interval_secs: 5, "
                                  "persist_path: '" + snapshot + "'}\n",
                                  "store: {path: '" + db + "'}\n");
  upstream_.set_default(tool_call_answer("get_weather", "call_w", R"({"city":"Paris","days":3})"));
  std::mt19937 rng(777);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<std::filesystem::file_time_type> snapshot_before;
    if (std::filesystem::exists(snapshot)) snapshot_before = std::filesystem::last_write_time(snapshot);
    ServeProcess& gw = start(text);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
      clients.emplace_back([&, t] {
        int i = 0;
        while (!stop.load()) {
          try {
            HttpTestClient c(gw.port());
            while (!stop.load()) {
              const std::string q = "Weather in Paris for " + std::to_string(t * 100000 + ++i) + " days";
              HttpReply first = post(c, chat_question_body(q, kWeather));
              if (first.status != 200) continue;
              HttpReply second = post(c, chat_tool_result_body(q, kWeather, "get_weather", "call_w",
                                                               R"({"city":"Paris","days":3})", R"({"temp":21})"));
              if (second.status == 200) answered++;
            }
          } catch (const std::exception&) {
            std::this_thread::sleep_for(10ms);  // the gateway is gone; the loop ends with `stop`
          }
        }
      });
    }
    // Round 0 is killed while the first rows are written; round 1 once
    // its own periodic persist has replaced the snapshot.
    ASSERT_TRUE(FakeUpstream::wait_until([&] { return answered.load() >= 20; }, 60s)) << gw.log();
    if (round == 1) {
      ASSERT_TRUE(FakeUpstream::wait_until(
          [&] {
            std::error_code ec;
            auto t = std::filesystem::last_write_time(snapshot, ec);
            return !ec && (!snapshot_before || t != *snapshot_before);
          },
          60s))
          << gw.log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    gw.kill_hard();
    stop = true;
    for (auto& t : clients) t.join();

    EXPECT_EQ(column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> killed_count = column(db, "SELECT count(*) FROM traces");
    ASSERT_EQ(killed_count.size(), 1u);
    if (std::filesystem::exists(snapshot)) {
      auto bytes = read_text_file(snapshot);
      ASSERT_TRUE(bytes.ok());
      auto routes = RouteSnapshot::deserialize(*bytes);
      EXPECT_TRUE(routes.ok()) << (routes.ok() ? "" : routes.error().chain_text()) << "\n" << *bytes;
    } else {
      EXPECT_EQ(round, 0) << "no snapshot although one was written";
    }

    // Started again on the same files: it answers, with the store in use.
    ServeProcess& again = start(text);
    ASSERT_TRUE(answers_again(again.port())) << again.log();
    EXPECT_EQ(again.stop(), std::optional<int>(0)) << again.log();
    // Read once it has ended, when everything it logged is in the file.
    EXPECT_EQ(again.log().find("trace store unavailable"), std::string::npos) << again.log();
    EXPECT_GT(std::stoll(column(db, "SELECT count(*) FROM traces").at(0)), std::stoll(killed_count[0]));
    EXPECT_EQ(column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// POSIX locks a process holds on the file with inode `ino` (from
// /proc/locks: "1: POSIX  ADVISORY  READ 1234 08:01:5678 128 128").
int posix_locks_of(pid_t pid, ino_t ino) {
  std::ifstream in("/proc/locks");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string at, kind, advisory, mode, holder, device;
    fields >> at >> kind;
    if (kind == "->") fields >> kind;  // a waiter's line
    fields >> advisory >> mode >> holder >> device;
    if (kind != "POSIX" || holder != std::to_string(pid)) continue;
    const size_t colon = device.rfind(':');
    if (colon != std::string::npos && device.substr(colon + 1) == std::to_string(ino)) ++n;
  }
  return n;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t listed_traces(const HttpReply& r) {
  size_t n = 0;
  for (size_t at = r.body.find("\"ts_ms\""); at != std::string::npos; at = r.body.find("\"ts_ms\"", at + 1)) ++n;
  return n;
}

// What reads the store beside a serving gateway, in its own process or in
// the gateway's (every reading endpoint, the kv reads of start), leaves the
// gateway its locks on the store and its side files: SQLite's locks belong
// to the process, and closing any other descriptor of those files would drop
// them, after which a reader's close deletes the -wal under the writer and
// the rows it acknowledged since are lost at the next crash.
TEST_F(ServeFaultTest, ReadersBesideTheGatewayLeaveItsLocksAndEveryRow) {
  const std::string db = dir_ + "/traces.db";
  const std::string text = config("  learned_routes: {enabled: true, min_observations: 1, persist_path: '" + dir_ +
                                      "/routes.json'}\n",
                                  "store: {path: '" + db + "'}\n");
  ServeProcess& gw = start(text);
  const std::string config_path = dir_ + "/zelphgw.yaml";
  size_t asked = 0;
  auto ask = [&](int n) {
    HttpTestClient c(gw.port());
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(post(c, chat_body("Which river flows through city " + std::to_string(++asked) + "?")).status, 200);
    }
  };
  // Rows the gateway acknowledges: what its own reader lists, once every
  // answer so far has its row there.
  size_t acknowledged = 0;
  auto listed = [&](size_t want) {
    return FakeUpstream::wait_until(
        [&] {
          HttpTestClient c(gw.port());
          HttpReply r = c.request("GET", "/v1/traces?since_ms=0&limit=1000&all=1");
          acknowledged = r.status == 200 ? listed_traces(r) : 0;
          return acknowledged >= want;
        },
        30s);
  };
  auto holds_its_locks = [&](const std::string& after) {
    SCOPED_TRACE("after " + after);
    EXPECT_GE(posix_locks_of(gw.pid(), inode_of(db)), 1) << "no lock on " << db;
    EXPECT_GE(posix_locks_of(gw.pid(), inode_of(db + "-shm")), 1) << "no lock on " << db << "-shm";
    EXPECT_TRUE(std::filesystem::exists(db + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(db + "-shm"));
    HttpTestClient c(gw.port());
    HttpReply r = c.request("GET", "/v1/traces?since_ms=0&limit=1000&all=1");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_GE(listed_traces(r), acknowledged) << r.body;
  };

  ask(3);
  ASSERT_TRUE(listed(3)) << gw.log();
  holds_its_locks("start, three answers and a reading endpoint");

  struct Reader {
    std::string name;
    std::function<void()> read;
  };
  const std::vector<Reader> readers = {
      {"mine", [&] { EXPECT_EQ(run_zelphgw({"-c", config_path, "mine"}).status, 0); }},
      {"mine --apply", [&] { EXPECT_EQ(run_zelphgw({"-c", config_path, "mine", "--apply"}).status, 0); }},
      {"a plain SQLite read",
       [&] { EXPECT_GE(std::stoull(column(db, "SELECT count(*) FROM traces").at(0)), acknowledged); }},
  };
  for (const Reader& reader : readers) {
    reader.read();
    holds_its_locks(reader.name);
    ask(2);
    ASSERT_TRUE(listed(asked)) << gw.log();
  }

  // Every row the gateway acknowledged is in the store after a crash.
  gw.kill_hard();
  EXPECT_GE(acknowledged, asked);
  EXPECT_GE(std::stoull(column(db, "SELECT count(*) FROM traces").at(0)), acknowledged);
  EXPECT_EQ(column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace zelph::test
