// Learning and the route memory endpoints with learned routes at work: what
// the learning step and the snapshot reader decide shows in the answers.
// Needs the learning step and the snapshot reader; the name ends in
// ".pending" so the test build does not pick it up before they are merged.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "server/admin_fixture.hpp"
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
  auto warns = cap.sink().find("could not persist learned routes");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  ASSERT_EQ(warns[0].fields.size(), 1u);
  EXPECT_EQ(warns[0].fields[0].name, "error");
}

TEST_F(LearnedRoutesEndpointsTest, LearnedRoutesArePersisted) {
  const std::string file = temp_path("routes.json");
  start_learning(", persist_path: '" + file + "'");
  ok_json(post("/v1/learn", "{\"turns\":[" + turn("Paris") + "]}"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(LearnedRoutesEndpointsTest, AnExportImportedIntoTheSameGatewayDoublesHits) {
  start_learning();
  json::value first = ok_json(post("/v1/routes/import", "{\"routes\":[" + route("weather in <text>", 2, 3) + "]}"));
  EXPECT_EQ(first.at("imported"), 1);
  const std::string exported = get("/v1/routes/export").body;
  json::value again = ok_json(post("/v1/routes/import", exported));
  EXPECT_EQ(again.at("imported"), 0);
  EXPECT_EQ(again.at("stats").at("routes"), 1);
  json::value listed = routes();
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].at("observations"), 2);
  EXPECT_EQ(listed.as_array()[0].at("hits"), 6);
}

TEST_F(LearnedRoutesEndpointsTest, TwoRoutesOfOneKeyImportOnce) {
  start_learning();
  json::value v = ok_json(post("/v1/routes/import", "[[" + route("weather in <text>", 2, 3) + "," +
                                                        route("weather in <text>", 5, 1) + "]]"));
  EXPECT_EQ(v.at("imported"), 1);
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
    EXPECT_EQ(o.at("scope"), 0);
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
