// Learning and the route memory endpoints with learned routes at work: what
// the learning step and the snapshot reader decide shows in the answers.
// Needs the learning step and the snapshot reader; the name ends in
// ".pending" so the test build does not pick it up before they are merged.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "execution/route_persist.hpp"
#include "learn/persist.hpp"
#include "learn/route_memory.hpp"
#include "store/store_reader.hpp"
#include "store/trace_store.hpp"

#include "server/learn_endpoint.hpp"
#include "server/admin_fixture.hpp"
#include "support/fault_vfs.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

namespace json = boost::json;
using test::error_body;

class LearnedRoutesEndpointsTest : public test::AdminEndpointsTest {
 protected:
  // Learned routes on, served from their first observation; `more` adds
  // keys to the learned_routes section.
  void start_learning(const std::string& more = "") {
    routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1" + more + "}\n";
    start();
  }
  json::value routes() { return ok_json(get("/v1/routes")).at("routes"); }
  // Waits until the work that requests left running (staged learning, the
  // persists after a learn or an import) has ended; false after 20 s.
  bool background_done() {
    for (int i = 0; i < 2000; ++i) {
      if (router_->background_tasks.running() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// A learnable turn whose quoted city feeds the tool's one argument.
std::string turn(const std::string& city, const std::string& lead = "What is the weather in") {
  return R"({"question":")" + lead + R"( \")" + city + R"(\"?","tool":"weather","arguments":"{\"city\":\")" + city +
         R"(\"}"})";
}

// A route object with the required keys; `more` adds members.
std::string route(const std::string& shape, uint64_t observations, uint64_t hits, const std::string& more = "") {
  return R"({"shape":")" + shape + R"(","slot_types":["Text"],"tool":"weather","args_template":"{\"city\":\"{{s0}}\"}",)" +
         R"("needs_analysis":false,"observations":)" + std::to_string(observations) +
         R"(,"hits":)" + std::to_string(hits) + more + "}";
}

std::string lower_word(size_t i) {
  std::string w;
  w.push_back(static_cast<char>('a' + i / 26));
  w.push_back(static_cast<char>('a' + i % 26));
  return w;
}

TEST_F(LearnedRoutesEndpointsTest, TurnsOfOneShapeAreListedOnce) {
  start_learning();
  json::value v = ok_json(post("/v1/learn", "{\"turns\":[" + turn("Paris") + "," + turn("Rome") + "]}"));
  EXPECT_EQ(v.at("learned"), 2);
  EXPECT_EQ(v.at("skipped"), 0);
  EXPECT_EQ(v.at("shapes").as_array().size(), 1u);
  EXPECT_EQ(v.at("stats").at("routes"), 1);
  EXPECT_EQ(v.at("stats").at("learned"), 2);
  json::value stats = ok_json(get("/v1/stats"));
  EXPECT_EQ(stats.at("learned_routes").at("routes"), 1);
  EXPECT_EQ(stats.at("learned_routes").at("learned"), 2);
}

TEST_F(LearnedRoutesEndpointsTest, ReadingRulesOfLearnableTurns) {
  start_learning();
  const std::string good = turn("Paris");
  // The arguments as an object, null tags, a null flag: skipped; the same
  // turn without them, with an unknown key, or with "question" given twice
  // (the later one counts): learned.
  json::value v = ok_json(post(
      "/v1/learn",
      R"({"turns":[)"
      R"({"question":"What is the weather in \"Paris\"?","tool":"weather","arguments":{"city":"Paris"}},)"
      R"({"question":"What is the weather in \"Paris\"?","tool":"weather","arguments":"{\"city\":\"Paris\"}","tags":null},)"
      R"({"question":"What is the weather in \"Paris\"?","tool":"weather","arguments":"{\"city\":\"Paris\"}","needs_analysis":null},)"
      R"({"question":"What is the weather in \"Paris\"?","tool":"weather","arguments":"{\"city\":\"Paris\"}","extra":1},)"
      R"({"question":"no slot at all","tool":"weather","arguments":"{\"city\":\"Rome\"}","question":"What is the weather in \"Rome\"?"},)"
      R"(["What is the weather in \"Oslo\"?","weather","{\"city\":\"Oslo\"}"]]})"));
  EXPECT_EQ(v.at("learned"), 3);
  EXPECT_EQ(v.at("skipped"), 3);
}

// The answer only counts skipped turns; the log names each one and why, for
// an unreadable turn, an unlearnable one and one the memory declines.
TEST_F(LearnedRoutesEndpointsTest, EachSkippedTurnIsLoggedWithItsReason) {
  start_learning();
  log::ScopedCapture cap("info");
  json::value v = ok_json(post(
      "/v1/learn",
      R"({"turns":[)" + turn("Paris") + "," +
          R"({"question":"q","tool":"weather","arguments":{"city":"Paris"}},)"
          R"({"question":"What is the weather in \"Rome\"?","tool":"weather","arguments":"{\"code\":\"import os\"}"},)"
          R"({"question":"no slot at all","tool":"weather","arguments":"{\"city\":\"Rome\"}"}]})"));
  EXPECT_EQ(v.at("learned"), 1);
  EXPECT_EQ(v.at("skipped"), 3);
  auto skipped = cap.sink().find("learn turn skipped");
  ASSERT_EQ(skipped.size(), 3u);
  const std::string expected_turns[] = {"1", "2", "3"};
  for (size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(skipped[i].level, log::Level::Info);
    ASSERT_EQ(skipped[i].fields.size(), 2u);
    EXPECT_EQ(skipped[i].fields[0].name, "turn");
    EXPECT_EQ(skipped[i].fields[0].value_text(), expected_turns[i]);
    EXPECT_EQ(skipped[i].fields[1].name, "why");
    EXPECT_NE(skipped[i].fields[1].value_text(), "\"\"") << i;
  }
  EXPECT_EQ(skipped[2].fields[1].value_text(),
            "\"no slot of the question (date, code, number, quoted text, capitalised name, vocab entry) fills an "
            "argument\"");
}

// A call of many bad turns logs the first few and counts the rest in one line.
TEST_F(LearnedRoutesEndpointsTest, SkippedTurnsPastTheFirstFewAreCountedInOneLine) {
  start_learning();
  log::ScopedCapture cap("info");
  std::string body = R"({"turns":[)";
  for (int i = 0; i < 100; ++i) body += std::string(i ? "," : "") + R"({"question":"q","tool":"weather"})";
  body += "]}";
  json::value v = ok_json(post("/v1/learn", body));
  EXPECT_EQ(v.at("skipped"), 100);
  EXPECT_EQ(cap.sink().find("learn turn skipped").size(), kLoggedSkippedTurns);
  auto rest = cap.sink().find("learn turns skipped beyond those logged");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].fields[0].value_text(), "100");
  EXPECT_EQ(rest[0].fields[1].value_text(), std::to_string(100 - kLoggedSkippedTurns));
}

TEST_F(LearnedRoutesEndpointsTest, AtMostFiftyShapesAreListed) {
  start_learning(", max_routes: 1000");
  std::string body = R"({"turns":[)";
  for (size_t i = 0; i < 60; ++i) {
    if (i > 0) body += ',';
    body += turn("Paris", "weather report " + lower_word(i) + " for");
  }
  json::value v = ok_json(post("/v1/learn", body + "]}"));
  EXPECT_EQ(v.at("learned"), 60);
  EXPECT_EQ(v.at("shapes").as_array().size(), 50u);
}

TEST_F(LearnedRoutesEndpointsTest, APersistFailureIsLoggedAndTheAnswerStands) {
  const std::string blocker = temp_path("file");
  test::write_file(blocker, "x");  // a file where a directory would be needed
  start_learning(", persist_path: '" + blocker + "/routes.json'");
  log::ScopedCapture cap("warn");
  json::value v = ok_json(post("/v1/learn", "{\"turns\":[" + turn("Paris") + "]}"));
  EXPECT_EQ(v.at("learned"), 1);
  EXPECT_EQ(routes().as_array().size(), 1u);
  ok_json(post("/v1/routes/import", "{\"routes\":[" + route("weather in <text>", 1, 1) + "]}"));
  // The persists run after the answers; two that overlap are written as one.
  ASSERT_TRUE(background_done());
  auto warns = cap.sink().find("could not persist learned routes");
  ASSERT_GE(warns.size(), 1u);
  ASSERT_LE(warns.size(), 2u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  ASSERT_EQ(warns[0].fields.size(), 1u);
  EXPECT_EQ(warns[0].fields[0].name, "error");
}

std::string read_all(const std::string& path);

// The answer comes once the routes are in the file: read at once after it,
// the file holds them.
TEST_F(LearnedRoutesEndpointsTest, LearnedAndImportedRoutesArePersistedBeforeTheAnswer) {
  const std::string file = temp_path("routes.json");
  start_learning(", persist_path: '" + file + "'");
  ok_json(post("/v1/learn", "{\"turns\":[" + turn("Paris") + "]}"));
  auto stored = RouteSnapshot::deserialize(read_all(file));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->size(), 1u);
  ok_json(post("/v1/routes/import", "{\"routes\":[" + route("weather in <text>", 1, 1) + "]}"));
  stored = RouteSnapshot::deserialize(read_all(file));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->size(), 2u);
}

TEST_F(LearnedRoutesEndpointsTest, AnExportImportedIntoTheSameGatewayDoublesHits) {
  start_learning();
  json::value first = ok_json(post("/v1/routes/import", "{\"routes\":[" + route("weather in <text>", 2, 3) + "]}"));
  EXPECT_EQ(first.at("imported"), 1);
  const std::string exported = get("/v1/routes/export").body;
  json::value again = ok_json(post("/v1/routes/import", exported));
  // Merged into the route held: it is the memory's from the body.
  EXPECT_EQ(again.at("imported"), 1);
  EXPECT_EQ(again.at("dropped"), 0);
  EXPECT_EQ(again.at("stats").at("routes"), 1);
  json::value listed = routes();
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].at("observations"), 2);
  EXPECT_EQ(listed.as_array()[0].at("hits"), 6);
}

// A second gateway of the same configuration, for a test that moves routes
// from the fixture's gateway to another one.
class OtherGateway : public LearnedRoutesEndpointsTest {
 public:
  void TestBody() override {}
  using LearnedRoutesEndpointsTest::fake_;
  using LearnedRoutesEndpointsTest::get;
  using LearnedRoutesEndpointsTest::ok_json;
  using LearnedRoutesEndpointsTest::post;
  using LearnedRoutesEndpointsTest::start_learning;
  using LearnedRoutesEndpointsTest::TearDown;
};

// A route's scope is mostly past 2^53, which JSON readers that hold numbers
// as doubles (jq, JavaScript) round: the endpoints write it as the string
// of its digits, and the import takes that, the number a routes file holds,
// and refuses what names no scope. Imported into another gateway either
// way, the route is served there without a model.
TEST_F(LearnedRoutesEndpointsTest, AnExportIsServedByAnotherGatewayWithItsScopeAsDigitsOrNumber) {
  start_learning();
  const std::string taught = turn("Paris");
  ok_json(post("/v1/learn", "{\"turns\":[" + taught.substr(0, taught.size() - 1) + R"(,"tool_names":["weather"]}]})"));
  const std::vector<LearnedRoute> held = router_->route_memory.snapshot_routes();
  ASSERT_EQ(held.size(), 1u);
  const uint64_t scope = held[0].scope;
  ASSERT_GT(scope, uint64_t{1} << 53) << "the case needs a scope that a double does not hold";
  const std::string digits = std::to_string(scope);

  const std::string exported = get("/v1/routes/export").body;
  ASSERT_EQ(json::parse(exported).at("routes").at(0).at("scope"), digits.c_str());
  EXPECT_EQ(json::parse(get("/v1/routes").body).at("routes").at(0).at("scope"), digits.c_str());
  const std::string quoted = "\"scope\":\"" + digits + "\"";
  ASSERT_NE(exported.find(quoted), std::string::npos) << exported;
  auto with_scope = [&](const std::string& value) {
    std::string body = exported;
    body.replace(body.find(quoted), quoted.size(), "\"scope\":" + value);
    return body;
  };

  const std::string chat =
      R"({"model":"auto","messages":[{"role":"user","content":"What is the weather in \"Oslo\"?"}],)"
      R"("tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"}}}]})";
  for (const std::string& body : {exported, with_scope(digits)}) {
    OtherGateway other;
    other.start_learning();
    json::value imported = other.ok_json(other.post("/v1/routes/import", body));
    EXPECT_EQ(imported.at("imported"), 1) << body;
    json::value answer = other.ok_json(other.post("/v1/chat/completions", chat));
    EXPECT_EQ(answer.at("zelphgw").at("model"), "learned-route") << answer;
    const json::value& call = answer.at("choices").at(0).at("message").at("tool_calls").at(0).at("function");
    EXPECT_EQ(call.at("name"), "weather");
    EXPECT_EQ(call.at("arguments"), R"({"city":"Oslo"})");
    EXPECT_EQ(other.fake_.request_count(), 0u);
    // Its own export writes the digits again.
    EXPECT_NE(other.get("/v1/routes/export").body.find(quoted), std::string::npos);
    other.TearDown();
  }

  // What names no u64 is refused, naming the value; nothing is merged.
  struct Refused {
    std::string value;
    std::string message;
  } refused[] = {
      {"\"1107035262309536037x\"", "invalid value: string \"1107035262309536037x\", expected u64 or a string of its decimal digits"},
      {"\"-1\"", "invalid value: string \"-1\", expected u64 or a string of its decimal digits"},
      {"\"\"", "invalid value: string \"\", expected u64 or a string of its decimal digits"},
      {"\"18446744073709551616\"",
       "invalid value: string \"18446744073709551616\", expected u64 or a string of its decimal digits"},
      {"\" 7\"", "invalid value: string \" 7\", expected u64 or a string of its decimal digits"},
      {"1.1070352623095360e19", "invalid type: floating point `1.107035262309536e19`, expected u64 or a string of its decimal digits"},
      {"true", "invalid type: boolean `true`, expected u64 or a string of its decimal digits"},
  };
  OtherGateway other;
  other.start_learning();
  for (const Refused& c : refused) {
    test::HttpReply r = other.post("/v1/routes/import", with_scope(c.value));
    EXPECT_EQ(r.status, 400u) << c.value;
    EXPECT_EQ(r.body, error_body(400, "invalid_request_error", c.message)) << c.value;
  }
  EXPECT_EQ(json::parse(other.get("/v1/routes").body).at("routes").as_array().size(), 0u);
  other.TearDown();
}

TEST_F(LearnedRoutesEndpointsTest, TwoRoutesOfOneKeyImportOnce) {
  start_learning();
  json::value v = ok_json(post("/v1/routes/import", "[[" + route("weather in <text>", 2, 3) + "," +
                                                        route("weather in <text>", 5, 1) + "]]"));
  EXPECT_EQ(v.at("imported"), 2);
  EXPECT_EQ(v.at("dropped"), 0);
  json::value listed = routes();
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].at("observations"), 5);
  EXPECT_EQ(listed.as_array()[0].at("hits"), 4);
}

TEST_F(LearnedRoutesEndpointsTest, ARouteThatCannotBeReadFailsTheWholeBody) {
  start_learning();
  const std::string without_hits = R"({"shape":"b <text>","slot_types":["Text"],"tool":"t","args_template":"{}",)"
                                   R"("needs_analysis":false,"observations":1})";
  test::HttpReply r =
      post("/v1/routes/import", "{\"routes\":[" + route("a <text>", 1, 1) + "," + without_hits + "]}");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "missing field `hits`"));
  EXPECT_TRUE(routes().as_array().empty());

  // A bad route near the end of a long body, and a body cut short after
  // its routes: nothing of either is merged.
  std::string body = "{\"routes\":[";
  for (int i = 0; i < 300; ++i) body += route("r" + std::to_string(i) + " <text>", 1, 1) + ",";
  r = post("/v1/routes/import", body + without_hits + "]}");
  EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "missing field `hits`"));
  r = post("/v1/routes/import", body.substr(0, body.size() - 1) + "]");
  EXPECT_EQ(r.status, 400u);
  EXPECT_NE(r.body.find("Failed to parse the request body as JSON: EOF while parsing an object at line 1 column"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(routes().as_array().empty());

  // The route is read before the array's length is looked at.
  r = post("/v1/routes/import", R"([[{"shape":"x"}],1])");
  EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "missing field `slot_types`"));
  r = post("/v1/routes/import", R"({"routes":[{"shape":"x","slot_types":["Word"]}]})");
  EXPECT_EQ(r.status, 400u);
}

TEST_F(LearnedRoutesEndpointsTest, TheListingGoesByHitsMostFirst) {
  start_learning();
  ok_json(post("/v1/routes/import", "{\"routes\":[" + route("a <text>", 1, 5) + "," + route("b <text>", 1, 9) + "," +
                                        route("c <text>", 1, 5) + "]}"));
  std::vector<std::string> exported;
  const json::value exported_body = ok_json(get("/v1/routes/export"));
  for (const json::value& r : exported_body.at("routes").as_array()) {
    if (r.at("hits") == 5) exported.emplace_back(r.at("shape").as_string());
  }
  const json::value listed_routes = routes();
  const json::array& listed = listed_routes.as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].at("shape"), "b <text>");
  EXPECT_EQ(std::vector<std::string>({std::string(listed[1].at("shape").as_string()),
                                      std::string(listed[2].at("shape").as_string())}),
            exported);
}

TEST_F(LearnedRoutesEndpointsTest, ImportedRoutesKeepQuarantineAndTakeDefaults) {
  start_learning();
  ok_json(post("/v1/routes/import",
               "{\"routes\":[" + route("a <text>", 1, 1, R"(,"quarantined":true,"quarantine_reason":"3 error results against 0 clean")") +
                   "," + route("b <text>", 1, 1) + "]}"));
  const json::value listed = routes();
  ASSERT_EQ(listed.as_array().size(), 2u);
  for (const json::value& r : listed.as_array()) {
    const json::object& o = r.as_object();
    EXPECT_TRUE(o.at("answer_template").is_null());
    EXPECT_FALSE(o.contains("vector"));
    EXPECT_EQ(o.at("scope"), "0");
    EXPECT_EQ(o.at("successes"), 0);
    EXPECT_EQ(o.at("failures"), 0);
    if (o.at("shape") == "a <text>") {
      EXPECT_EQ(o.at("quarantined"), true);
      EXPECT_EQ(o.at("quarantine_reason"), "3 error results against 0 clean");
    } else {
      EXPECT_EQ(o.at("quarantined"), false);
      EXPECT_FALSE(o.contains("quarantine_reason"));
    }
  }
}

}  // namespace
}  // namespace zelph

namespace zelph {
namespace {

namespace json = boost::json;

class RouteMemoryLimitsTest : public LearnedRoutesEndpointsTest {};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An import keeps the memory to max_routes, the routes with the fewest hits
// going first, and the trimmed memory is what gets persisted.
TEST_F(RouteMemoryLimitsTest, AnImportIsTrimmedToMaxRoutes) {
  const std::string file = temp_path("routes.json");
  start_learning(", max_routes: 2, persist_path: '" + file + "'");
  std::string body = "{\"routes\":[";
  for (int i = 1; i <= 4; ++i) {
    if (i > 1) body += ',';
    body += route("weather " + std::to_string(i) + " in <text>", 1, static_cast<uint64_t>(i));
  }
  json::value v = ok_json(post("/v1/routes/import", body + "]}"));
  EXPECT_EQ(v.at("stats").at("routes"), 2);
  // Every route of the body is counted once: held, or trimmed away.
  EXPECT_EQ(v.at("imported"), 2);
  EXPECT_EQ(v.at("dropped"), 2);
  json::array listed = routes().as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("shape"), "weather 4 in <text>");
  EXPECT_EQ(listed[1].at("shape"), "weather 3 in <text>");
  ASSERT_TRUE(background_done());
  auto stored = RouteSnapshot::deserialize(read_all(file));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->size(), 2u);
}

// A request that times out has changed nothing: a 504 of an import leaves
// none of its routes, a 200 all of them, so a client's retry after a 504
// counts the hits once. The persists (a file that must be synced) no longer
// hold the answer.
TEST_F(RouteMemoryLimitsTest, A504LeavesNothingApplied) {
  const std::string file = temp_path("routes.json");
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1, max_routes: 100000, persist_path: '" +
                   file + "'}\n";
  start("server:\n  request_timeout_ms: 1\n");
  // Ten thousand turns are never read and prepared within 1 ms.
  std::string turns = R"({"turns":[)";
  for (int i = 0; i < 10000; ++i) turns += (i > 0 ? "," : "") + turn("Paris");
  EXPECT_EQ(post("/v1/learn", turns + "]}").status, 504u);

  std::vector<unsigned> statuses;
  for (int r = 0; r < 6; ++r) {
    std::string body = "{\"routes\":[";
    for (int i = 0; i < 50 * (r + 1); ++i) {
      if (i > 0) body += ',';
      body += route("round " + std::to_string(r) + " n" + std::to_string(i) + " <text>", 1, 1);
    }
    // A 504 may close the connection: each request has its own.
    client_ = std::make_unique<test::HttpTestClient>(server_->port());
    statuses.push_back(post("/v1/routes/import", body + "]}").status);
  }
  ASSERT_TRUE(background_done());
  EXPECT_EQ(router_->route_memory.stats().learned, 0u);
  std::vector<size_t> held(statuses.size(), 0);
  for (const LearnedRoute& r : router_->route_memory.snapshot_routes()) {
    EXPECT_EQ(r.hits, 1u) << r.shape;
    const size_t round = static_cast<size_t>(r.shape[6] - '0');
    ASSERT_LT(round, held.size()) << r.shape;
    ++held[round];
  }
  for (size_t r = 0; r < statuses.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(statuses[r] == 200u || statuses[r] == 504u) << statuses[r];
    EXPECT_EQ(held[r], statuses[r] == 200u ? 50 * (r + 1) : 0u);
  }
}

// `mine --apply` beside a running gateway: what the miner writes into the
// routes file (a quarantine mark, a route it learned) is folded in by the
// gateway's next persist, stays in the file and is honoured.
TEST_F(RouteMemoryLimitsTest, WhatTheMinerWroteSurvivesTheGatewaysNextPersist) {
  const std::string file = temp_path("routes.json");
  start_learning(", persist_path: '" + file + "'");
  ok_json(post("/v1/learn", "{\"turns\":[" + turn("Paris") + "]}"));
  ASSERT_TRUE(background_done());
  // The miner's own process: it read the file, marks the route, learns one
  // more, and persists.
  auto stored = RouteSnapshot::deserialize(read_all(file));
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  const std::string shape = stored->at(0).shape;
  const uint64_t scope = stored->at(0).scope;
  const std::string question = "What is the weather in \"Rome\"?";
  ASSERT_TRUE(router_->route_memory.match_request(scope, question).has_value());
  ManualClock clock;
  LearnedRouteSettings settings;
  settings.max_routes = 100;
  LearnedRouteMemory miner(settings, clock);
  miner.merge_routes(std::move(stored).value());
  ASSERT_EQ(miner.quarantine_shape(shape, "miner: 3 errors vs 0 clean"), 1u);
  LearnedRoute mined = miner.snapshot_routes()[0];
  mined.shape = "forecast for <text>";
  mined.quarantined = false;
  mined.quarantine_reason.reset();
  miner.merge_routes({mined});
  ASSERT_TRUE(write_snapshot_file(file, miner.snapshot_text()).ok());

  // The gateway goes on learning and persists.
  ok_json(post("/v1/learn", "{\"turns\":[" + turn("Oslo", "Is it cold in") + "]}"));
  ASSERT_TRUE(background_done());
  auto after = RouteSnapshot::deserialize(read_all(file));
  ASSERT_TRUE(after.ok());
  bool marked = false, kept = false;
  for (const LearnedRoute& r : *after) {
    if (r.shape == shape) marked = r.quarantined && r.quarantine_reason == "miner: 3 errors vs 0 clean";
    if (r.shape == "forecast for <text>") kept = true;
  }
  EXPECT_TRUE(marked);
  EXPECT_TRUE(kept);
  EXPECT_EQ(after->size(), 3u);
  // Honoured: the marked route is no longer served; a second persist keeps
  // the mark.
  EXPECT_FALSE(router_->route_memory.match_request(scope, question).has_value());
  ASSERT_TRUE(persist_learned_routes(*router_).ok());
  after = RouteSnapshot::deserialize(read_all(file));
  ASSERT_TRUE(after.ok());
  for (const LearnedRoute& r : *after) {
    if (r.shape == shape) {
      EXPECT_TRUE(r.quarantined);
    }
  }
}

}  // namespace
}  // namespace zelph


namespace zelph {
namespace {

// The same with the trace store as the only place routes are kept: the
// miner's kv value is folded in by the gateway's next persist.
TEST_F(RouteMemoryLimitsTest, WhatTheMinerStoredInTheKvTableSurvives) {
  const std::string db = temp_path("traces.db");
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start("store:\n  path: '" + db + "'\n");
  ok_json(post("/v1/learn", "{\"turns\":[" + turn("Paris") + "]}"));
  ASSERT_TRUE(background_done());
  std::optional<std::string> text = kv_get(db, "learned_routes");
  ASSERT_TRUE(text.has_value());
  auto stored = RouteSnapshot::deserialize(*text);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  LearnedRoute marked = stored->at(0);
  marked.quarantined = true;
  marked.quarantine_reason = "miner: 2 errors vs 0 clean";
  {
    auto miner = TraceStore::open(db, 100);
    ASSERT_TRUE(miner.ok());
    miner->put_kv("learned_routes", RouteSnapshot::serialize({marked}));
    miner->flush();
  }
  ok_json(post("/v1/learn", "{\"turns\":[" + turn("Oslo", "Is it cold in") + "]}"));
  ASSERT_TRUE(background_done());
  auto after = RouteSnapshot::deserialize(kv_get(db, "learned_routes").value_or(""));
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 2u);
  for (const LearnedRoute& r : *after) {
    if (r.shape == marked.shape) {
      EXPECT_TRUE(r.quarantined);
      EXPECT_EQ(r.quarantine_reason, "miner: 2 errors vs 0 clean");
    }
  }
  EXPECT_FALSE(router_->route_memory.match_request(marked.scope, "What is the weather in \"Rome\"?").has_value());
}

// With a persist file, the answer says what the next start reads: a trace
// store that cannot take its copy (a full disk) leaves the learn and the
// import "persisted" with the routes in the file, and the copy that failed
// is a warning.
TEST_F(RouteMemoryLimitsTest, APersistFileStoredIsPersistedWhenTheStoresCopyFails) {
  test::install_fault_vfs();
  const std::string file = temp_path("routes.json");
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1, persist_path: '" + file + "'}\n";
  start("store:\n  path: '" + test::fault_vfs_uri(temp_path("traces.db")) + "'\n");
  ASSERT_TRUE(router_->trace_store.has_value());
  log::ScopedCapture cap("warn");
  test::set_disk_full(true);
  const json::value learned = ok_json(post("/v1/learn", "{\"turns\":[" + turn("Paris") + "]}"));
  const json::value imported =
      ok_json(post("/v1/routes/import", "{\"routes\":[" + route("weather in <text>", 1, 1) + "]}"));
  test::set_disk_full(false);
  for (const json::value* v : {&learned, &imported}) {
    EXPECT_EQ(v->at("persisted"), true) << json::serialize(*v);
    EXPECT_EQ(v->as_object().if_contains("persist_error"), nullptr) << json::serialize(*v);
  }
  auto stored = RouteSnapshot::deserialize(read_all(file));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_GE(cap.sink().find("could not copy learned routes to the trace store; the persist file holds them").size(),
            2u);
  EXPECT_TRUE(cap.sink().find("could not persist learned routes").empty());
}

}  // namespace
}  // namespace zelph
