// Route snapshots: the compact writer, the endpoint form, the strict reader
// with its messages, merging, ordering, and the crash-safe file write.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "learn/answer_template.hpp"
#include "learn/persist.hpp"
#include "learn/route_memory.hpp"
#include "support/process.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/os_error.hpp"

namespace zelph {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

LearnedRoute full_route() {
  LearnedRoute r;
  r.shape = "weather in <text> for <num> days";
  r.slot_types = {SlotType::Text, SlotType::Num};
  r.tool = "get_weather";
  r.args_template = R"({"city":"{{s0}}","days":"{{s1}}"})";
  r.answer_template = "It is {{temp}} in \"{{args.city}}\"\n";
  r.needs_analysis = true;
  r.observations = 3;
  r.hits = kMax;
  r.vector = std::vector<float>{0.1f, -2.5f, 1e-7f};
  r.scope = kMax;
  r.successes = 4;
  r.failures = 5;
  r.quarantined = true;
  r.quarantine_reason = "5 error results against 4 clean";
  return r;
}

LearnedRoute bare_route(std::string shape, uint64_t scope = 7) {
  LearnedRoute r;
  r.shape = std::move(shape);
  r.slot_types = {SlotType::Date};
  r.tool = "t";
  r.args_template = "{}";
  r.scope = scope;
  return r;
}

std::string error_of(std::string_view text) {
  auto r = RouteSnapshot::deserialize(text);
  return r.ok() ? "<ok>" : r.error().message();
}

// A source that gives a text `piece` bytes at a time, and counts what it gave.
class PieceSource : public SnapshotSource {
 public:
  PieceSource(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min({n, piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  size_t given() const { return at_; }

 private:
  std::string text_;
  size_t piece_;
  size_t at_ = 0;
};

// Read a few bytes at a time, so that every token is cut somewhere.
std::string error_of_pieces(std::string_view text) {
  for (size_t piece : {1, 3, 7}) {
    PieceSource source{std::string(text), piece};
    auto r = RouteSnapshot::read_stream(source);
    const std::string got = r.ok() ? "<ok>" : r.error().message();
    if (got != error_of(text)) return got + " (pieces of " + std::to_string(piece) + ")";
  }
  return error_of(text);
}

std::string error_of_value(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = RouteSnapshot::deserialize_value(*v);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(RouteSnapshot, WritesCompactTextAndReadsItBack) {
  const std::string text = RouteSnapshot::serialize({full_route(), bare_route("b")});
  EXPECT_EQ(text,
            R"({"routes":[{"shape":"weather in <text> for <num> days","slot_types":["Text","Num"],"tool":"get_weather",)"
            R"("args_template":"{\"city\":\"{{s0}}\",\"days\":\"{{s1}}\"}",)"
            R"("answer_template":"It is {{temp}} in \"{{args.city}}\"\n","needs_analysis":true,"observations":3,)"
            R"("hits":18446744073709551615,"vector":[0.1,-2.5,1e-7],"scope":18446744073709551615,"successes":4,)"
            R"("failures":5,"quarantined":true,"quarantine_reason":"5 error results against 4 clean"},)"
            R"({"shape":"b","slot_types":["Date"],"tool":"t","args_template":"{}","answer_template":null,)"
            R"("needs_analysis":false,"observations":0,"hits":0,"scope":7,"successes":0,"failures":0,"quarantined":false}]})");
  auto back = RouteSnapshot::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  const LearnedRoute& r = (*back)[0];
  const LearnedRoute want = full_route();
  EXPECT_EQ(r.shape, want.shape);
  EXPECT_EQ(r.slot_types, want.slot_types);
  EXPECT_EQ(r.args_template, want.args_template);
  EXPECT_EQ(r.answer_template, want.answer_template);
  EXPECT_EQ(r.hits, kMax);
  EXPECT_EQ(r.scope, kMax);
  EXPECT_EQ(r.vector, want.vector);
  EXPECT_EQ(r.quarantine_reason, want.quarantine_reason);
  EXPECT_FALSE((*back)[1].answer_template);
  EXPECT_FALSE((*back)[1].vector);
  EXPECT_EQ(RouteSnapshot::serialize(*back), text);
  EXPECT_EQ(RouteSnapshot::serialize({}), R"({"routes":[]})");
}

TEST(RouteSnapshot, EndpointFormWritesVectorComponentsInTheirOwnShortestForm) {
  std::vector<boost::json::value> values = LearnedRoute::serialize({full_route()});
  ASSERT_EQ(values.size(), 1u);
  const std::string text = write_json(values[0]);
  EXPECT_NE(text.find(R"("vector":[0.1,-2.5,1e-7])"), std::string::npos) << text;
  // The scope as its digits, past what a double holds; the stored text
  // keeps the number.
  EXPECT_NE(text.find(R"("scope":"18446744073709551615")"), std::string::npos) << text;
  std::string appended;
  RouteSnapshot::append_endpoint_route(appended, full_route());
  EXPECT_NE(appended.find(R"("vector":[0.1,-2.5,1e-7],"scope":"18446744073709551615","successes")"),
            std::string::npos)
      << appended;
  EXPECT_NE(RouteSnapshot::serialize({full_route()}).find(R"("scope":18446744073709551615,)"), std::string::npos);
  // Both forms read back to the same 32-bit values and the same scope.
  boost::json::value snapshot = boost::json::object{{"routes", boost::json::array(values.begin(), values.end())}};
  auto back = RouteSnapshot::deserialize_value(snapshot);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)[0].vector, full_route().vector);
  EXPECT_EQ((*back)[0].scope, kMax);
}

TEST(RouteSnapshot, ReaderDefaultsAndAlternativeForms) {
  auto r = RouteSnapshot::deserialize(
      R"( {"x":[1,{}],"routes":[{"shape":"s","slot_types":[{"Code":null},"Num"],"tool":"t","args_template":"{}",)"
      R"("needs_analysis":false,"observations":1,"hits":2,"extra":{"k":null},"vector":null}]} )");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].slot_types, (std::vector<SlotType>{SlotType::Code, SlotType::Num}));
  EXPECT_EQ((*r)[0].scope, 0u);
  EXPECT_FALSE((*r)[0].quarantined);
  EXPECT_NE(RouteSnapshot::serialize(*r).find(R"("scope":0,"successes":0,"failures":0,"quarantined":false})"),
            std::string::npos);

  // A snapshot as an array holding the routes; a route as its values.
  auto positional = RouteSnapshot::deserialize(R"([[["s",["Date"],"t","{}",null,true,1,2]]])");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_TRUE((*positional)[0].needs_analysis);
  auto all14 = RouteSnapshot::deserialize(R"([[["s",["Date"],"t","{}","a",false,1,2,[0.5],9,3,4,true,"why"]]])");
  ASSERT_TRUE(all14.ok()) << all14.error().message();
  EXPECT_EQ((*all14)[0].quarantine_reason, "why");
  EXPECT_EQ((*all14)[0].scope, 9u);

  // A scope as the string of its digits, as the route endpoints write it,
  // in either form; written back as the number.
  auto digits = RouteSnapshot::deserialize(
      R"({"routes":[{"shape":"s","slot_types":[],"tool":"t","args_template":"{}","needs_analysis":false,)"
      R"("observations":1,"hits":2,"scope":"18446744073709551615"},["s",[],"t","{}",null,false,1,2,null,"0"]]})");
  ASSERT_TRUE(digits.ok()) << digits.error().message();
  EXPECT_EQ((*digits)[0].scope, kMax);
  EXPECT_EQ((*digits)[1].scope, 0u);
  EXPECT_NE(RouteSnapshot::serialize(*digits).find(R"("scope":18446744073709551615,)"), std::string::npos);
}

// A stored or imported route keeps a template only within the bounds of a
// learned one; the route itself is read.
TEST(RouteSnapshot, TemplatePastItsBoundsIsDropped) {
  std::string many;
  for (size_t i = 0; i <= kMaxTemplatePlaceholders; ++i) many += "{{a}}";
  for (const std::string& tmpl : {std::string(kMaxTemplateBytes + 1, 'x'), many}) {
    const std::string text = R"({"routes":[{"shape":"s","slot_types":["Num"],"tool":"t","args_template":"{}",)"
                             R"("answer_template":")" + tmpl + R"(","needs_analysis":false,"observations":1,"hits":0}]})";
    for (bool over_value : {false, true}) {
      auto r = over_value ? RouteSnapshot::deserialize_value(*parse_json(text)) : RouteSnapshot::deserialize(text);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_FALSE((*r)[0].answer_template);
      EXPECT_EQ((*r)[0].tool, "t");
    }
  }
  auto kept = RouteSnapshot::deserialize(R"([[["s",["Num"],"t","{}","{{a}} ok",false,1,2]]])");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)[0].answer_template, "{{a}} ok");
}

TEST(RouteSnapshot, ReaderErrorsNameThePosition) {
  const std::string route = R"({"shape":"s","slot_types":["Date"],"tool":"t","args_template":"{}",)"
                            R"("needs_analysis":false,"observations":1,"hits":2)";
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `routes` at line 1 column 2"},
      {R"({"routes":[],"routes":[]})", "duplicate field `routes` at line 1 column 21"},
      {"7", "invalid type: integer `7`, expected struct RouteSnapshot at line 1 column 1"},
      {R"({"routes":[7]})", "invalid type: integer `7`, expected struct LearnedRoute at line 1 column 12"},
      {R"({"routes":[{"tool":"t"}]})", "missing field `shape` at line 1 column 23"},
      {R"({"routes":[{"shape":"s","shape":"s"}]})", "duplicate field `shape` at line 1 column 31"},
      {R"({"routes":[)" + route + R"(,"hits":3}]})", "duplicate field `hits` at line 1 column 133"},
      {R"({"routes":[{"shape":"s","slot_types":["date"]}]})",
       "unknown variant `date`, expected one of `Date`, `Code`, `Num`, `Text` at line 1 column 44"},
      {R"({"routes":[{"observations":2.0}]})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 30"},
      {R"({"routes":[{"hits":-1}]})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"routes":[{"scope":null}]})",
       "invalid type: null, expected u64 or a string of its decimal digits at line 1 column 24"},
      {R"({"routes":[{"scope":"0x10"}]})",
       "invalid value: string \"0x10\", expected u64 or a string of its decimal digits at line 1 column 26"},
      {R"({"routes":[{"vector":[1,null]}]})", "invalid type: null, expected f32 at line 1 column 28"},
      {R"({"routes":[)" + route + "}]}\n x", "trailing characters at line 2 column 2"},
      {"[]", "invalid length 0, expected struct RouteSnapshot with 1 element at line 1 column 2"},
      {R"([[["s",["Date"],"t"]]])", "invalid length 3, expected struct LearnedRoute with 14 elements at line 1 column 20"},
      {R"([[],[]])", "trailing characters at line 1 column 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.want) << c.text;
    EXPECT_EQ(error_of_pieces(c.text), c.want) << c.text;
  }
}

// The file form is read a window at a time: routes and values cut anywhere
// by the pieces read the same as the whole text, positions counted over
// the whole input (lines included).
TEST(RouteSnapshot, ReadInPiecesReadsAsTheWholeText) {
  const std::string text = "{\"x\": [1, {\"deep\": \"\\u00e9\\\"\"}],\n \"routes\":\n[" +
                           RouteSnapshot::serialize({full_route(), bare_route("b")}).substr(11);
  for (size_t piece : {1, 2, 5, 64}) {
    PieceSource source(text, piece);
    auto r = RouteSnapshot::read_stream(source);
    ASSERT_TRUE(r.ok()) << piece << ": " << r.error().message();
    EXPECT_EQ(RouteSnapshot::serialize(*r), RouteSnapshot::serialize({full_route(), bare_route("b")}));
  }
  const std::string one = RouteSnapshot::serialize({bare_route("a")});
  const std::string bad = "{\"routes\":[\n" + one.substr(11, one.size() - 13) + "\n,  {\"shape\":\"s\"}]}";
  EXPECT_EQ(error_of_pieces(bad), "missing field `slot_types` at line 3 column 16");
}

// A file that holds no snapshot is refused at its first bytes, whatever its
// length; one that is a snapshot at first and turns bad is refused where it
// does, having held about one route's text at a time.
TEST(RouteSnapshot, ANonSnapshotIsKnownByItsFirstBytes) {
  PieceSource garbage(std::string(size_t{64} << 20, 'x'), size_t{1} << 30);
  auto r = RouteSnapshot::read_stream(garbage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "expected value at line 1 column 1");
  EXPECT_LE(garbage.given(), size_t{1} << 20);

  std::string bad_end = RouteSnapshot::serialize(std::vector<LearnedRoute>(200, full_route()));
  bad_end.insert(bad_end.size() - 2, ",7");
  PieceSource turning(bad_end, 4096);
  r = RouteSnapshot::read_stream(turning);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("invalid type: integer `7`, expected struct LearnedRoute at line 1 column ", 0), 0u)
      << r.error().message();

  // One value longer than any route within the bounds ends the read.
  PieceSource huge("{\"routes\":[],\"x\":\"" + std::string(kMaxRouteReadBytes + 10, 'a') + "\"}", size_t{1} << 20);
  r = RouteSnapshot::read_stream(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("a route or value of more than"), std::string::npos) << r.error().message();
  EXPECT_LE(huge.given(), kMaxRouteReadBytes + (size_t{2} << 20));
}

// The export writes routes with the endpoint writer; that is the text the
// route endpoints' JSON values give, and the snapshot's but for the scope.
TEST(RouteSnapshot, SnapshotRouteTextIsTheEndpointForm) {
  for (const LearnedRoute& r : {full_route(), bare_route("b")}) {
    std::string text;
    RouteSnapshot::append_endpoint_route(text, r);
    EXPECT_EQ(text, write_json(LearnedRoute::serialize({r}).front()));
    std::string stored;
    RouteSnapshot::append_route(stored, r);
    const std::string digits = std::to_string(r.scope);
    EXPECT_EQ(stored, std::string(text).replace(text.find("\"" + digits + "\""), digits.size() + 2, digits));
  }
}

TEST(RouteSnapshot, ParsedValuesFailWithoutPosition) {
  EXPECT_EQ(error_of_value("{}"), "missing field `routes`");
  EXPECT_EQ(error_of_value(R"({"routes":[{"observations":2.0}]})"), "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(error_of_value("[[],[]]"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(error_of_value(R"([[["s",["Date"],"t","{}",null,true,1,2,null,0,0,0,false,null,"x"]]])"),
            "invalid length 15, expected fewer elements in array");
}

TEST(RouteSnapshot, MergeFoldsRoutesIntoTheMemory) {
  ManualClock clock;
  LearnedRouteSettings settings;
  settings.max_routes = 100;  // room for every route: the trim is tested with the memory
  LearnedRouteMemory memory(settings, clock);
  LearnedRoute held = bare_route("a");
  held.observations = 5;
  held.hits = kMax - 1;
  held.answer_template = "held {{x}}";
  held.template_agreed = true;
  held.template_context = ContextRuns{};
  LearnedRoute plain = bare_route("b");
  EXPECT_EQ(memory.merge_routes({held, plain}), 2u);

  LearnedRoute again = bare_route("a");
  again.observations = 2;
  again.hits = 9;
  again.answer_template = "new {{x}}";
  again.vector = std::vector<float>{1.0f};
  again.quarantined = true;
  again.tool = "other";
  LearnedRoute b_again = bare_route("b");
  b_again.answer_template = "b {{x}}";
  b_again.template_agreed = true;
  b_again.template_context = ContextRuns{{TextKind::System, "b"}};
  b_again.vector = std::vector<float>{1.0f, std::numeric_limits<float>::infinity()};
  LearnedRoute b_twice = bare_route("b");
  b_twice.vector = std::vector<float>{2.0f};
  EXPECT_EQ(memory.merge_routes({again, b_again, b_twice, bare_route("a", 8)}), 1u);

  std::vector<LearnedRoute> routes = memory.snapshot_routes();
  ASSERT_EQ(routes.size(), 3u);
  sort_routes_by_hits(routes);
  const LearnedRoute& a = routes[0];
  EXPECT_EQ(a.shape, "a");
  EXPECT_EQ(a.observations, 5u);
  EXPECT_EQ(a.hits, kMax);  // the sum saturates
  EXPECT_EQ(a.answer_template, "held {{x}}");
  EXPECT_EQ(a.vector, (std::vector<float>{1.0f}));
  EXPECT_FALSE(a.quarantined);
  EXPECT_EQ(a.tool, "t");
  const LearnedRoute& b = routes[1].shape == "b" ? routes[1] : routes[2];
  EXPECT_EQ(b.answer_template, "b {{x}}");
  EXPECT_EQ(b.template_context, (ContextRuns{{TextKind::System, "b"}}));
  EXPECT_EQ(b.vector, (std::vector<float>{2.0f}));  // the non-finite vector was refused
  EXPECT_EQ(memory.stats().routes, 3u);
  EXPECT_EQ(memory.stats().learned, 0u);
}

TEST(RouteSnapshot, SortByHitsIsStable) {
  std::vector<LearnedRoute> routes;
  for (auto [name, hits] : {std::pair{"a", 1}, {"b", 3}, {"c", 1}, {"d", 3}, {"e", 0}}) {
    routes.push_back(bare_route(name));
    routes.back().hits = static_cast<uint64_t>(hits);
  }
  sort_routes_by_hits(routes);
  std::string order;
  for (const auto& r : routes) order += r.shape;
  EXPECT_EQ(order, "bdace");
}

TEST(RoutePersistFile, TemporaryNames) {
  struct Case {
    const char* path;
    const char* temp;
  } cases[] = {
      {"routes.json", "routes.tmp"}, {"d/a.b.json", "d/a.b.tmp"}, {"d/routes", "d/routes.tmp"},
      {"d/.routes", "d/.routes.tmp"}, {"d.x/routes", "d.x/routes.tmp"}, {"d/routes.tmp", "d/routes.tmp.tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshot_temp_path(c.path), c.temp) << c.path;
}

TEST(RoutePersistFile, ReplacesTheTargetOrReportsTheSystemError) {
  const std::string dir = test::make_temp_dir();
  const std::string path = dir + "/routes.json";
  ASSERT_TRUE(write_snapshot_file(path, "first").ok());
  ASSERT_TRUE(write_snapshot_file(path, "second").ok());
  EXPECT_EQ(*read_file_bytes(path), "second");
  EXPECT_FALSE(std::filesystem::exists(dir + "/routes.tmp"));
  auto missing = write_snapshot_file(dir + "/nope/routes.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain_text(),
            "the folder " + dir + "/nope does not exist; make it with `install -d -m 0700 " + dir + "/nope`");
  std::filesystem::remove_all(dir);
}

// A link is followed (relative to its own directory, through a chain of
// links, to a target not there yet), the link itself stays, and the
// temporary file is made beside the target. Anything but a regular file at
// the end is refused with its name, nothing written and nothing left over.
TEST(RoutePersistFile, FollowsLinksAndRefusesWhatIsNotARegularFile) {
  namespace fs = std::filesystem;
  const std::string dir = test::make_temp_dir();
  fs::create_directories(dir + "/real");
  fs::create_symlink("real/routes.json", dir + "/one.json");
  fs::create_symlink(dir + "/one.json", dir + "/two.json");
  ASSERT_TRUE(write_snapshot_file(dir + "/two.json", "first").ok());
  ASSERT_TRUE(write_snapshot_file(dir + "/one.json", "second").ok());
  EXPECT_TRUE(fs::is_symlink(dir + "/one.json"));
  EXPECT_TRUE(fs::is_symlink(dir + "/two.json"));
  EXPECT_EQ(*read_file_bytes(dir + "/real/routes.json"), "second");
  EXPECT_FALSE(fs::exists(dir + "/real/routes.tmp"));
  EXPECT_FALSE(fs::exists(dir + "/one.tmp"));

  ASSERT_EQ(::mkfifo((dir + "/routes.fifo").c_str(), 0600), 0);
  fs::create_directories(dir + "/routes.d");
  fs::create_symlink("routes.fifo", dir + "/to-fifo.json");
  struct Case {
    std::string path;
    std::string named;
    const char* kind;
  } cases[] = {
      {dir + "/routes.fifo", dir + "/routes.fifo", "a FIFO"},
      {dir + "/routes.d", dir + "/routes.d", "a directory"},
      {dir + "/to-fifo.json", dir + "/routes.fifo", "a FIFO"},
  };
  for (const Case& c : cases) {
    auto r = write_snapshot_file(c.path, "x");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.named + " is " + c.kind + ", not a regular file; learned routes are not written there");
  }
  EXPECT_TRUE(fs::is_fifo(dir + "/routes.fifo"));
  EXPECT_TRUE(fs::is_empty(dir + "/routes.d"));
  EXPECT_TRUE(fs::is_symlink(dir + "/to-fifo.json"));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // A FIFO at the name earlier versions wrote through is neither opened
  // (that would wait for a reader) nor removed, and blocks nothing: the
  // temporary file has a name of its own.
  ASSERT_EQ(::mkfifo((dir + "/held.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(write_snapshot_file(dir + "/held.json", "x").ok());
  EXPECT_TRUE(fs::is_fifo(dir + "/held.tmp"));
  EXPECT_EQ(*read_file_bytes(dir + "/held.json"), "x");
  fs::remove_all(dir);
}

// A process killed at any moment of a persist loop leaves the target absent
// or holding one whole snapshot.
TEST(RoutePersistFile, KillDuringPersistLeavesWholeFile) {
  const std::string dir = test::make_temp_dir();
  const std::string path = dir + "/routes.json";
  const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "persist_loop").string();
  std::mt19937 rng(12345);
  for (int round = 0; round < 8; ++round) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the loop ended by itself, status " << status;
    if (!std::filesystem::exists(path)) continue;
    auto text = read_file_bytes(path);
    ASSERT_TRUE(text.ok());
    auto parsed = RouteSnapshot::deserialize(*text);
    ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error().message();
    EXPECT_TRUE(parsed->size() == 1 || parsed->size() == 300) << parsed->size();
  }
  std::filesystem::remove_all(dir);
}

// Two processes replacing the same file at once (a gateway and the miner)
// take turns on the sibling they write through: the target always holds one
// whole snapshot.
TEST(RoutePersistFile, TwoProcessesPersistingOneFileNeverTearIt) {
  const std::string dir = test::make_temp_dir();
  const std::string path = dir + "/routes.json";
  const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "persist_loop").string();
  // The file is there before the writers start: both replace it. (A name
  // still free is taken only while it is, so two writers racing for it
  // without the routes lock, which a gateway holds, may see it taken.)
  ASSERT_TRUE(write_snapshot_file(path, RouteSnapshot::serialize({bare_route("first")})).ok());
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(child);
  }
  // The writers' start may be slow (under a sanitizer above all).
  const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int reads = 0, torn = 0;
  std::string example;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) {
    auto text = read_file_bytes(path);
    if (!text.ok()) continue;
    ++reads;
    auto parsed = RouteSnapshot::deserialize(*text);
    if (!parsed.ok() || (parsed->size() != 1 && parsed->size() != 300)) {
      ++torn;
      if (example.empty()) example = parsed.ok() ? std::to_string(parsed->size()) : parsed.error().message();
    }
  }
  for (pid_t child : children) {
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a writer ended by itself, status " << status;
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads; e.g. " << example;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelph


namespace zelph {
namespace {

// Callers that arrive while a persist runs share the next run: no more runs
// than needed, never two at once, and each caller's change (a version taken
// before it asked) is covered by the run whose result it gets.
TEST(RoutePersister, OverlappingCallersShareTheNextRun) {
  RoutePersister persister;
  std::atomic<int> version{0}, running{0}, runs{0}, overlaps{0};
  std::atomic<int> stale{0};
  auto worker = [&] {
    const int mine = ++version;
    int written = -1;
    Result<void> r = persister.run([&]() -> Result<void> {
      if (running.fetch_add(1) != 0) ++overlaps;
      ++runs;
      written = version.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running.fetch_sub(1);
      return {};
    });
    EXPECT_TRUE(r.ok());
    if (written >= 0 && written < mine) ++stale;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GE(runs.load(), 1);
  EXPECT_LE(runs.load(), 8);
  // A failing run reports its error to the callers it covered.
  Result<void> failed = persister.run([]() -> Result<void> { return Error("disk full"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk full");
}

// Asynchronous callers hold no thread while a persist runs: those that ask
// meanwhile are all served by one later run, made on the thread `start`
// gives, and each gets the result of a run that began after it asked.
TEST(RoutePersister, AsynchronousCallersShareRunsWithoutWaitingThreads) {
  RoutePersister persister;
  std::mutex mu;
  std::vector<std::function<void()>> jobs;  // the "pool": run by hand
  auto start = [&](std::function<void()> job) {
    std::lock_guard lk(mu);
    jobs.push_back(std::move(job));
  };
  int runs = 0;
  int version = 0;
  auto persist = [&]() -> Result<void> {
    ++runs;
    if (version == 3) return Error("disk full");
    return {};
  };
  std::vector<std::pair<int, Result<void>>> results;  // (version asked at, result)
  auto ask = [&] {
    const int at = ++version;
    persister.run_async(persist, [&results, at](Result<void> r) { results.emplace_back(at, std::move(r)); }, start);
  };
  ask();
  ASSERT_EQ(jobs.size(), 1u);
  ask();  // a run is under way (not yet made): no second job
  ask();
  EXPECT_EQ(jobs.size(), 1u);
  auto job = std::move(jobs.front());
  jobs.clear();
  job();  // one run covers all three, the version being 3: it fails
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [at, r] : results) {
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error().message(), "disk full");
  }
  // Asynchronous callers that ask while a blocking caller's run is going on
  // get a run of their own once it ends.
  results.clear();
  std::atomic<bool> entered{false}, release{false};
  auto slow = [&]() -> Result<void> {
    entered = true;
    while (!release) std::this_thread::yield();
    return persist();
  };
  std::thread blocking([&] { EXPECT_TRUE(persister.run(slow).ok()); });
  while (!entered) std::this_thread::yield();
  ask();  // version 4, during the blocking run: no job yet
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(jobs.empty());
  }
  release = true;
  blocking.join();
  EXPECT_TRUE(results.empty());  // that run began before it asked
  ASSERT_EQ(jobs.size(), 1u);
  job = std::move(jobs.front());
  jobs.clear();
  job();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results.front().second.ok());
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace zelph
