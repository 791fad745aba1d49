#include "util/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace zelph::log {
namespace {

TEST(LogFilter, FromEnvironment) {
  struct Case {
    const char* spec;  // nullptr: unset
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, Level::Info, "zelphgw", true},
      {nullptr, Level::Warn, "zelphgw::router", true},
      {nullptr, Level::Debug, "zelphgw", false},
      {"debug", Level::Debug, "zelphgw", true},
      {"debug", Level::Trace, "zelphgw", false},
      // one good and one malformed directive: the whole value falls back to info
      {"debug,zelphgw=loud", Level::Debug, "zelphgw", false},
      {"debug,zelphgw=loud", Level::Info, "zelphgw", true},
      {"=debug", Level::Debug, "x", false},
      // empty: no directives, only errors
      {"", Level::Warn, "zelphgw", false},
      {"", Level::Error, "zelphgw", true},
      // a target directive covers its descendants, not look-alikes
      {"zelphgw=debug", Level::Debug, "zelphgw::router", true},
      {"zelphgw=debug", Level::Debug, "zelphgwx", false},
      {"warn,zelphgw::router=debug", Level::Debug, "zelphgw::router", true},
      {"warn,zelphgw::router=debug", Level::Info, "zelphgw", false},
      {"info,zelphgw=off", Level::Error, "zelphgw::router", false},
      // a directive for another target beside the program's own is kept
      {"zelphgw=warn,tower=info", Level::Warn, "zelphgw::router", true},
      {"zelphgw=warn,tower=info", Level::Info, "zelphgw::router", false},
      {"zelphgw=warn,tower=info", Level::Info, "zelphgw", false},
      {"tower=info,debug", Level::Debug, "zelphgw", true},
      {"\xff", Level::Info, "zelphgw", true},  // not valid UTF-8: info
  };
  for (const auto& c : cases) {
    Filter f = filter_from_env(c.spec);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.spec ? c.spec : "<unset>") << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogColour, OnlyOnATerminalWithoutNoColor) {
  EXPECT_TRUE(colour_from_env(nullptr, true));
  EXPECT_TRUE(colour_from_env("", true));
  EXPECT_TRUE(colour_from_env("\xff\xfe", true));
  EXPECT_FALSE(colour_from_env("1", true));
  EXPECT_FALSE(colour_from_env("0", true));
  // A file or a pipe gets no escape codes, whatever NO_COLOR says.
  for (const char* no_color : {static_cast<const char*>(nullptr), "", "1"}) {
    EXPECT_FALSE(colour_from_env(no_color, false)) << (no_color ? no_color : "<unset>");
  }
}

TEST(LogFilter, AValueThatIsNoFilterIsSaidAndInfoApplies) {
  struct Case {
    const char* spec;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"debug,zelphgw::router=trace", ""},
      {"bogus",
       "zelphgw: ZELPHGW_LOG=\"bogus\" is not a log filter (a level such as debug, or target=level, separated by "
       "commas); logging at info\n"},
      // another target beside a level or a target of the program's: used as given
      {"info,hyper=debug", ""},
      {"zelphgw=warn,tower=info", ""},
      {"hyper=debug,zelphgw::router=off", ""},
      // parses, but reaches none of the program's targets: it would silence every line
      {"tower=info,hyper=debug",
       "zelphgw: ZELPHGW_LOG=\"tower=info,hyper=debug\" names no target of this program (zelphgw, or "
       "zelphgw::... below it); logging at info\n"},
      {"verbose,tower=info",
       "zelphgw: ZELPHGW_LOG=\"verbose,tower=info\" is not a log filter (a level such as debug, or target=level, "
       "separated by commas); logging at info\n"},
      {"debug,zelphgw=loud",
       "zelphgw: ZELPHGW_LOG=\"debug,zelphgw=loud\" is not a log filter (a level such as debug, or target=level, "
       "separated by commas); logging at info\n"},
      {"\xff",
       "zelphgw: ZELPHGW_LOG=(not UTF-8) is not a log filter (a level such as debug, or target=level, separated by "
       "commas); logging at info\n"},
  };
  for (const Case& c : cases) {
    std::string warning;
    Filter f = filter_from_env(c.spec, &warning);
    EXPECT_EQ(warning, c.warning) << (c.spec ? c.spec : "<unset>");
    if (!c.warning.empty()) {
      EXPECT_TRUE(f.enabled(Level::Info, "zelphgw")) << c.spec;
      EXPECT_FALSE(f.enabled(Level::Debug, "zelphgw")) << c.spec;
    }
  }
}

// Through a process that logs with the real subscriber into a pipe: the
// warning on standard error, the info lines kept, no escape codes with
// NO_COLOR unset.
TEST(LogExit, BogusFilterWarnsAndPipedLinesHaveNoColour) {
  const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "log_exit").string();
  test::ProcessOptions options;
  options.env["ZELPHGW_LOG"] = "bogus";
  options.env["NO_COLOR"] = std::nullopt;
  test::ProcessResult r = test::run_process(program, {"2", "1"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "zelphgw: ZELPHGW_LOG=\"bogus\" is not a log filter (a level such as debug, or target=level, separated "
            "by commas); logging at info\n");
  EXPECT_NE(r.out.find(" INFO zelphgw::exit: line n=1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// The filter through the gateway itself, on a start that logs one WARN (a
// planner catalog that is missing) and one INFO (learned routes loaded): a
// filter that reaches the program is honoured as given, even beside another
// target; one that reaches nothing of it is said and info applies.
TEST(LogFilterBinary, TheFilterGivenIsHonoured) {
  const std::string dir = test::make_temp_dir();
  test::write_file(dir + "/routes.json", R"({"routes":[]})");
  test::write_file(dir + "/zelphgw.yaml",
                   "providers: {p: {kind: openai}}\n"
                   "models: [{name: m, provider: p, model: x, tier: fast, context_window: 1}]\n"
                   "routing: {learned_routes: {persist_path: '" + dir + "/routes.json'}}\n"
                   "planner: {enabled: true, model: m, executor: {url: 'http://127.0.0.1:9'}, catalog: '" + dir +
                   "/missing.yaml', operations: [{name: op, description: d, examples: [a, b]}]}\n");
  struct Case {
    std::optional<std::string> filter;
    bool info, warn;
    std::string said;  // on standard error
  };
  const Case cases[] = {
      {std::nullopt, true, true, ""},
      {"zelphgw=warn,tower=info", false, true, ""},
      {"tower=info,zelphgw::router=info", true, true, ""},
      {"error,hyper=trace", false, false, ""},
      {"tower=info",
       true, true,
       "zelphgw: ZELPHGW_LOG=\"tower=info\" names no target of this program (zelphgw, or zelphgw::... below it); "
       "logging at info\n"},
      {"bogus", true, true,
       "zelphgw: ZELPHGW_LOG=\"bogus\" is not a log filter (a level such as debug, or target=level, separated by "
       "commas); logging at info\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<unset>"));
    test::ProcessOptions options;
    options.cwd = dir;
    options.env["ZELPHGW_LOG"] = c.filter;
    options.env["NO_COLOR"] = "1";
    test::ProcessResult r = test::run_zelphgw({"route", "q"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.out.find(" INFO zelphgw::router: loaded learned routes") != std::string::npos, c.info) << r.out;
    EXPECT_EQ(r.out.find(" WARN zelphgw::router: planner catalog could not be loaded") != std::string::npos, c.warn)
        << r.out;
  }
  std::filesystem::remove_all(dir);
}

TEST(LogLine, LayoutWithFields) {
  Record r{Level::Info, "zelphgw::router", "calling", {{"model", "m1"}, {"attempt", 2}, {"ok", true}}};
  std::string line = format_line(r, false, 0);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000Z  INFO zelphgw::router: calling model=\"m1\" attempt=2 ok=true");
  std::string coloured = format_line(r, true, 0);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// Control characters in a message are escaped as in a field: a value the
// message holds starts no line of its own and sends no escape code, in
// plain and coloured lines alike.
TEST(LogLine, ControlCharactersInTheMessageAreEscaped) {
  Record r{Level::Warn, "t", "key `a\n1970-01-01T00:00:00.000Z ERROR zelphgw: FAKE\r\x1b[2J\x7f\t` ignored", {}};
  EXPECT_EQ(format_line(r, false, 0),
            "1970-01-01T00:00:00.000Z  WARN t: key `a\\n1970-01-01T00:00:00.000Z ERROR zelphgw: "
            "FAKE\\r\\u{1b}[2J\\u{7f}\\t` ignored");
  const std::string coloured = format_line(r, true, 0);
  EXPECT_EQ(coloured.find('\n'), std::string::npos);
  EXPECT_NE(coloured.find("FAKE\\r\\u{1b}[2J"), std::string::npos) << coloured;
}

// The time stamp is the UTC calendar time of the event, as gmtime_r gives
// it, across leap days, century years and the same second logged again or
// out of order.
TEST(LogLine, TimeStampsMatchTheCalendar) {
  auto reference = [](int64_t wall_ms) {
    std::time_t secs = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(wall_ms % 1000));
    return std::string(buf);
  };
  const int64_t cases[] = {0,
                           999,
                           1000,
                           86399999,             // 1970-01-01T23:59:59.999
                           951782400000,         // 2000-02-29
                           951868799999,         // 2000-02-29T23:59:59.999
                           951868800000,         // 2000-03-01
                           946684799999,         // 1999-12-31T23:59:59.999
                           1765800000123,        // 2025-12-15
                           1765800000456,        // the same second again
                           1765799999001,        // a second before it
                           4107542400000,        // 2100-03-01 (2100 is no leap year)
                           4107456000000,        // 2100-02-28
                           253402300799999,      // 9999-12-31T23:59:59.999
                           253402300800000};     // 10000-01-01: five digits
  Record r{Level::Warn, "t", "m", {}};
  for (const int64_t ms : cases) {
    const std::string line = format_line(r, false, ms);
    const std::string expected = reference(ms);
    EXPECT_EQ(line.substr(0, expected.size()), expected) << ms;
    EXPECT_EQ(line.substr(expected.size()), "  WARN t: m") << ms;
  }
}

// A peer's huge text in a field is cut, never split inside a character; a
// text at the limit is kept whole.
TEST(LogLine, LongTextFieldsAreCut) {
  const size_t max = Field::kMaxFieldBytes;
  EXPECT_EQ(std::get<std::string>(Field("f", std::string(max, 'a')).value), std::string(max, 'a'));
  std::string huge(60u << 20, 'b');
  EXPECT_EQ(std::get<std::string>(Field("f", huge).value), std::string(max, 'b') + "\xE2\x80\xA6");
  // "é" (two bytes) straddles the limit: the cut falls before it.
  std::string straddling = std::string(max - 1, 'c') + "\xC3\xA9" + "tail";
  EXPECT_EQ(std::get<std::string>(Field("f", straddling).value), std::string(max - 1, 'c') + "\xE2\x80\xA6");
}

TEST(LogCapture, FilterAppliesToCapturedEvents) {
  ScopedCapture cap("zelphgw=info");
  info("zelphgw", "kept", {{"n", 1}});
  debug("zelphgw", "dropped");
  warn("other", "dropped too");
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "kept");
  EXPECT_EQ(recs[0].fields[0].value_text(), "1");
}

// Events below every level of the filter are dropped before the lock; those
// that a target directive lowers must still pass.
TEST(LogCapture, EveryLevelThatSomeDirectiveAllowsStillPasses) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool kept;
  };
  const Case cases[] = {
      {"warn,zelphgw::router=debug", Level::Debug, "zelphgw::router", true},
      {"warn,zelphgw::router=debug", Level::Debug, "zelphgw::server", false},
      {"warn,zelphgw::router=debug", Level::Trace, "zelphgw::router", false},
      {"off,zelphgw=info", Level::Info, "zelphgw::store", true},
      {"off,zelphgw=info", Level::Info, "other", false},
      {"zelphgw::router", Level::Trace, "zelphgw::router::cache", true},
      {"", Level::Warn, "zelphgw", false},
      {"", Level::Error, "zelphgw", true},
      {"info,zelphgw=off", Level::Error, "zelphgw", false},
      {"info", Level::Debug, "zelphgw", false},
  };
  for (const Case& c : cases) {
    ScopedCapture cap(c.filter);
    event(c.level, c.target, "m");
    EXPECT_EQ(cap.sink().records().size(), c.kept ? 1u : 0u) << c.filter << " " << c.target;
    EXPECT_EQ(enabled(c.level, c.target), c.kept) << c.filter << " " << c.target;
  }
  // Without a subscriber nothing passes.
  std::shared_ptr<Sink> previous = set_sink(nullptr);
  set_filter(*Filter::parse("trace"));
  EXPECT_FALSE(enabled(Level::Error, "zelphgw"));
  set_sink(previous);
  set_filter(Filter::info());
}

// Whatever reads the output may stall: logging threads go on at once, the
// lines that find the buffer full are dropped and counted, and the count is
// written once the output takes lines again.
TEST(BufferedSink, AStalledOutputNeverHoldsALoggingThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  std::shared_ptr<Sink> sink = make_buffered_sink(out, false, 8192);
  // Far more than the pipe and the buffer hold together, while nobody reads.
  constexpr int kLines = 20000;
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      sink->write(Record{Level::Info, "zelphgw::t", "line", {{"n", static_cast<int64_t>(i)}}});
    }
  });
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // The output resumes: everything left, then the count, reaches the reader.
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  });
  sink->flush();
  sink.reset();
  std::fclose(out);
  reader.join();
  ::close(fds[0]);

  std::istringstream in(text);
  std::string line;
  int kept = 0;
  uint64_t reported = 0;
  while (std::getline(in, line)) {
    if (line.find(" INFO zelphgw::t: line n=") != std::string::npos) {
      ++kept;
      continue;
    }
    const size_t at = line.find(" WARN zelphgw: log lines dropped dropped=");
    ASSERT_NE(at, std::string::npos) << line;
    reported += std::stoull(line.substr(at + 41));
  }
  // Every line is either written or counted.
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(static_cast<uint64_t>(kept) + reported, static_cast<uint64_t>(kLines));
}

// A progress line redrawn on a terminal (here: the same file as the log)
// never has a log line appended to it: the log ends it first, and the next
// update starts a fresh line below.
TEST(StatusLine, ALogLineNeverContinuesAProgressLine) {
  std::FILE* terminal = std::tmpfile();
  ASSERT_NE(terminal, nullptr);
  std::shared_ptr<Sink> sink = make_buffered_sink(terminal, false, 8192);
  write_status_line(terminal, "\rdone 1 of 3");
  write_status_line(terminal, "\rdone 2 of 3");
  sink->write(Record{Level::Warn, "zelphgw::t", "trouble", {}});
  sink->flush();
  write_status_line(terminal, "\rdone 3 of 3");
  end_status_line();
  end_status_line();  // nothing open: nothing written
  sink.reset();

  std::fflush(terminal);
  std::rewind(terminal);
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, terminal)) > 0) text.append(buf, n);
  std::fclose(terminal);
  const size_t warn = text.find(" WARN zelphgw::t: trouble\n");
  ASSERT_NE(warn, std::string::npos) << text;
  const size_t line_start = text.rfind('\n', warn);
  EXPECT_EQ(text.substr(0, line_start + 1), "\rdone 1 of 3\rdone 2 of 3\n") << text;
  EXPECT_EQ(text.substr(warn), " WARN zelphgw::t: trouble\n\rdone 3 of 3\n") << text;
}

// Lines are buffered rather than flushed one by one; a process that returns
// from main has written every one of them, whichever thread logged it.
TEST(LogExit, EveryLineReachesStandardOutputAtANormalExit) {
  const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "log_exit").string();
  constexpr int kLines = 20000;
  test::ProcessOptions options;
  options.env["ZELPHGW_LOG"] = "info";
  options.env["NO_COLOR"] = "1";
  test::ProcessResult r = test::run_process(program, {std::to_string(kLines), "4"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::set<int> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const size_t at = line.find(" INFO zelphgw::exit: line n=");
    ASSERT_NE(at, std::string::npos) << line;
    seen.insert(std::stoi(line.substr(at + 28)));
  }
  EXPECT_EQ(count, kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), kLines - 1);
}

}  // namespace
}  // namespace zelph::log
