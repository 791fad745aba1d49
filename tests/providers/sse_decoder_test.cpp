#include "providers/sse_decoder.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace zelph {
namespace {

std::vector<std::string> decode(const std::vector<std::string>& chunks) {
  SseLineDecoder d;
  std::deque<std::string> out;
  for (const auto& c : chunks) d.feed(c, out);
  return {out.begin(), out.end()};
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> want;
};

TEST(SseLineDecoder, Cases) {
  const std::vector<Case> cases = {
      {"json event", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"crlf endings", {"data: {\"a\":1}\r\n\r\n"}, {"{\"a\":1}"}},
      {"cr runs stripped", {"data: x\r\r\n\r\r\n"}, {"x"}},
      {"cr only yields nothing", {"data: a\rdata: b\r"}, {}},
      {"leading blanks stripped, trailing kept", {"data:   v  \n\n"}, {"v  "}},
      {"unicode white space stripped", {"data:\xC2\xA0\xE3\x80\x80" "v\n\n"}, {"v"}},
      {"two data lines joined", {"data: a\ndata: b\n\n"}, {"a\nb"}},
      {"empty data value", {"data:\n\n"}, {""}},
      {"event line alone yields nothing", {"event: ping\n\n"}, {}},
      {"other fields ignored", {"event: e\nid: 7\nretry: 1\n: comment\ndata: x\n\n"}, {"x"}},
      {"capital Data ignored", {"Data: x\n\n"}, {}},
      {"blank instead of colon ignored", {"data x\n\n"}, {}},
      {"bare field name ignored", {"data\n\n"}, {}},
      {"unfinished event dropped", {"data: x\n"}, {}},
      {"no line feed at all", {"data: x"}, {}},
      {"three events in one chunk", {"data: 1\n\ndata: 2\n\ndata: 3\n\n"}, {"1", "2", "3"}},
      {"split across chunks", {"da", "ta: he", "llo\n", "\n"}, {"hello"}},
      {"invalid utf-8 replaced", {"data: a\xFF" "b\n\n"}, {"a\xEF\xBF\xBD" "b"}},
      {"cr inside a line stays", {"data: a\rb\n\n"}, {"a\rb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.chunks), c.want) << c.name;
  }
}

TEST(SseLineDecoder, SplitAtEveryByteGivesSamePayloads) {
  // Multi-byte characters (2, 3 and 4 bytes) so some splits fall inside one.
  const std::string body = "data: {\"t\":\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"}\r\n\r\ndata: second\n\n";
  const std::vector<std::string> want = {"{\"t\":\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"}", "second"};
  ASSERT_EQ(decode({body}), want);
  for (size_t cut = 1; cut < body.size(); ++cut) {
    EXPECT_EQ(decode({body.substr(0, cut), body.substr(cut)}), want) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char ch : body) bytes.emplace_back(1, ch);
  EXPECT_EQ(decode(bytes), want);
}

TEST(SseLineDecoder, KeepsOnlyTheUnfinishedLine) {
  SseLineDecoder d;
  std::deque<std::string> out;
  d.feed("data: a\n\ndata: par", out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(d.pending_bytes(), std::string("data: par").size());
}

// Small limits: 12 bytes of a line before its LF, 10 bytes of an event's
// joined data.
TEST(SseLineDecoder, LinesAndEventsPastTheirLimitStopTheDecoder) {
  struct LimitCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;  // payloads handed out before the stop
    std::string failure;            // empty: no limit passed
  };
  const std::string line_failure = "event stream line longer than 12 bytes";
  const std::string event_failure = "event stream event larger than 10 bytes";
  const std::vector<LimitCase> cases = {
      {"line at the limit", {"data: 123456\n\n"}, {"123456"}, ""},
      {"unended line at the limit", {"data: 123456"}, {}, ""},
      {"unended line one past", {"data: 123456", "7"}, {}, line_failure},
      {"ended line one past", {"data: 1234567\n\n"}, {}, line_failure},
      {"long comment line counts too", {": 12345678901\n"}, {}, line_failure},
      {"cr before the lf counts", {"data: 123456\r\n\n"}, {}, line_failure},
      {"event at the limit", {"data: 12345\ndata: 1234\n\n"}, {"12345\n1234"}, ""},
      {"event one past through the separator", {"data: 12345\ndata: 1234\ndata:\n\n"}, {}, event_failure},
      {"each event has its own budget", {"data: 12345\n\ndata: 12345\n\ndata: 12345\n\n"},
       {"12345", "12345", "12345"}, ""},
      {"payloads before the stop are kept", {"data: a\n\ndata: 12345\ndata: 12345\n\ndata: b\n\n"}, {"a"},
       event_failure},
      {"later chunks are ignored", {"data: 1234567890", "\n\ndata: c\n\n"}, {}, line_failure},
  };
  for (const auto& c : cases) {
    SseLineDecoder d(SseLimits{12, 10});
    std::deque<std::string> out;
    bool ok = true;
    for (const auto& chunk : c.chunks) ok = d.feed(chunk, out) && ok;
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), c.want) << c.name;
    EXPECT_EQ(d.failure(), c.failure) << c.name;
    EXPECT_EQ(ok, c.failure.empty()) << c.name;
    if (!ok) {
      EXPECT_EQ(d.pending_bytes(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelph
