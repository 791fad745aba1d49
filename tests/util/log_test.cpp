#include "util/log.hpp"

#include <gtest/gtest.h>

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
      {"\xff", Level::Info, "zelphgw", true},  // not valid UTF-8: info
  };
  for (const auto& c : cases) {
    Filter f = filter_from_env(c.spec);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.spec ? c.spec : "<unset>") << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogColour, NoColorVariable) {
  EXPECT_TRUE(colour_from_env(nullptr));
  EXPECT_TRUE(colour_from_env(""));
  EXPECT_TRUE(colour_from_env("\xff\xfe"));
  EXPECT_FALSE(colour_from_env("1"));
  EXPECT_FALSE(colour_from_env("0"));
}

TEST(LogLine, LayoutWithFields) {
  Record r{Level::Info, "zelphgw::router", "calling", {{"model", "m1"}, {"attempt", 2}, {"ok", true}}};
  std::string line = format_line(r, false, 0);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000Z  INFO zelphgw::router: calling model=\"m1\" attempt=2 ok=true");
  std::string coloured = format_line(r, true, 0);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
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

}  // namespace
}  // namespace zelph::log
