// The identity of a turn: the digests of a table of requests are pinned and
// checked against the identity read by hand, so a change to how the system
// texts and tool descriptions are read cannot move a requester to another
// identity (its templates would be lost). What a clock or a counter writes
// never makes a new identity; names and words do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/route_request.hpp"
#include "learn/clock_words.hpp"
#include "learn/shapes.hpp"
#include "learn/template_agreement.hpp"
#include "util/hash.hpp"

namespace zelph {
namespace {

constexpr IdentityKey kKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

RouteRequest request_with(std::vector<std::string> systems, std::vector<std::string> descriptions = {},
                          std::optional<std::string> user = std::nullopt) {
  RouteRequest r;
  for (std::string& s : systems) r.messages.push_back(ChatMessage{"system", std::move(s), {}, std::nullopt});
  r.messages.push_back(ChatMessage::user("What is the weather in Paris?"));
  for (size_t i = 0; i < descriptions.size(); ++i) {
    r.tools.push_back(ToolSpec{"tool" + std::to_string(i), std::move(descriptions[i]), boost::json::value()});
  }
  r.user = std::move(user);
  return r;
}

// The identity and text read by hand: each system text and tool
// description with its clock spans marked.
TurnIdentity by_hand(const RouteRequest& request) {
  auto start = [&] {
    SipHasher h(kKey[0], kKey[1], 2, 4, /*wide=*/true);
    h.write_u8(request.client_identity ? 1 : 0);
    if (request.client_identity) {
      h.write_u64(request.client_identity->lo);
      h.write_u64(request.client_identity->hi);
    }
    return h;
  };
  SipHasher h = start();
  auto text = [&](SipHasher& to, std::string_view t) {
    to.write_u64(t.size());
    to.write(t.data(), t.size());
  };
  auto masked = [&](std::string_view t) {
    size_t at = 0;
    for (const ByteSpan& m : clock_spans(t)) {
      text(h, t.substr(at, m.start - at));
      h.write_u64(~uint64_t{0});
      at = m.end;
    }
    text(h, t.substr(at));
  };
  h.write_u8(0);
  for (const ChatMessage& m : request.messages) {
    if (m.role != "system") continue;
    h.write_u8('s');
    masked(m.content);
  }
  for (const ToolSpec& tool : request.tools) {
    h.write_u8('t');
    text(h, tool.name);
    masked(tool.description);
  }
  TurnIdentity out;
  out.text = h.finish128();
  out.who = out.text;
  if (request.user) {
    SipHasher u = start();
    u.write_u8(1);
    text(u, *request.user);
    out.who = u.finish128();
  }
  return out;
}

struct IdentityCase {
  const char* what;
  RouteRequest request;
  const char* digest;  // digest_hex of turn_identity under kKey
};

std::vector<IdentityCase> identity_cases() {
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 300; ++i) {
      t += "Line " + std::to_string(i) + ": order INV-" + std::to_string(1000 + i) + " of Jane Roe, due 2024-0" +
           std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + ". ";
    }
    return t;
  }();
  return {
      {"no texts", request_with({}), "b2bac85dd93ef2becb4778b509d99496"},
      {"an empty system text", request_with({""}), "ab9a4e95a046d5c59acbc664c3e11c4e"},
      {"a name and an account number", request_with({"You assist Alice Smith, account 4711."}),
       "aff5f6e5f987893ebc16844a158956bf"},
      {"another name", request_with({"You assist Bob Jones, account 4711."}), "76998720432129d1b9f3d915ead422a3"},
      {"another number", request_with({"You assist Alice Smith, account 4712."}), "aff5f6e5f987893ebc16844a158956bf"},
      {"a date", request_with({"Today is 2024-05-17. You assist Alice Smith."}), "60042b4d46dbb103552914b133941cf2"},
      {"another date: the same identity", request_with({"Today is 2025-12-31. You assist Alice Smith."}),
       "60042b4d46dbb103552914b133941cf2"},
      {"a month", request_with({"Report for 2024-05, Alice Smith"}), "907961c3b743081d8fa53f6d32976a39"},
      {"another month", request_with({"Report for 1999-12, Alice Smith"}), "907961c3b743081d8fa53f6d32976a39"},
      {"dates at both ends", request_with({"2024-01-02 to 2024-02-03"}), "42942209415ab026e84f140c54780c43"},
      {"a date in a word is no date", request_with({"build x2024-01-02 and 2024-01-02y"}),
       "0cf51a13cbaf373eb3209a2cd19fb8b6"},
      {"a date followed by more digits", request_with({"id 2024-01-023 and 2024-01-0"}),
       "68d97b518dae6679aef1b0f4357a5baf"},
      {"five digits of a year", request_with({"year 20240-01-02"}), "a393ba8be0ef0c4aa022834b54a7bfca"},
      {"a date after a hyphen", request_with({"range 2023-01-01-2024-01-01"}), "0608a1b77b92aecf21396fcc809c0a4d"},
      {"a date and a code", request_with({"on 2024-03-04 ticket INV-2024 and 12.5% of 1,000"}),
       "98c03afd9fb81018b42749159801f4a4"},
      {"digits of another script",
       request_with({"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-\xD9\xA0\xD9\xA1-\xD9\xA0\xD9\xA2 day"}),
       "0749fb634ad27095e43e13cf518a9745"},
      {"a letter of another script before a date", request_with({"\xC3\xA9" "2024-01-02 and \xC3\xA9 2024-01-02"}),
       "1564e3d3ad9369cf5adcfd03f63fd6af"},
      {"an invalid byte before a date", request_with({"x\xFF" "2024-01-02 and \xC3(2024-01-02"}),
       "62a2d599577df3cb1a2224bdf7a7cb77"},
      {"an invalid byte inside a date", request_with({"2024-\xFF" "01-02 and 2024\xE2\x80-01"}),
       "62a2d599577df3cb1a2224bdf7a7cb77"},
      {"a non-breaking space around a date", request_with({"on\xC2\xA0" "2024-01-02\xC2\xA0ok"}),
       "f30b79ff19469dbdb2988662fdda15b4"},
      {"two system texts", request_with({"You assist Alice Smith.", "Today is 2024-05-17."}),
       "8be01f23040c03ecb19123f90968fd85"},
      {"the two texts the other way round", request_with({"Today is 2024-05-17.", "You assist Alice Smith."}),
       "688949b9f2b152b5d2cea7797d7e7248"},
      {"tool descriptions",
       request_with({"You assist Alice Smith."}, {"Looks up orders since 2024-01-01", "Weather for a city"}),
       "2f15af1fda74ebb41ab29a0ce98ec21d"},
      {"a user", request_with({"You assist Alice Smith."}, {}, "user-42"), "c5ccde37fbc384e3f96d9adce4c22379"},
      // A named end user is one identity whatever the system texts say.
      {"the same user, another system text and a tool",
       request_with({"You assist Alice Smith. Time 10:42."}, {"Weather for a city"}, "user-42"),
       "c5ccde37fbc384e3f96d9adce4c22379"},
      {"a long text", request_with({long_text}), "543e6577f17713c0b5d1493687f5c958"},
  };
}

TEST(TurnIdentity, TheDigestsOfATableOfTextsStayPinned) {
  for (const IdentityCase& c : identity_cases()) {
    SCOPED_TRACE(c.what);
    const TurnIdentity id = turn_identity(kKey, c.request);
    EXPECT_EQ(digest_hex(id.who), c.digest);
    EXPECT_EQ(id, by_hand(c.request));
    // Without a user, the identity is the text.
    if (!c.request.user) {
      EXPECT_EQ(id.who, id.text);
    }
  }
}

// What a clock or a counter writes is masked, whole; names, words and codes
// without a digit stay, in any script.
TEST(ClockSpans, MaskWhatAClockOrACounterWrites) {
  struct Case {
    const char* text;
    const char* masked;  // each masked stretch as <>
  } cases[] = {
      {"", ""},
      {"Today: Friday, 18 December 2026 02:19:27 UTC.", "Today: <>, <> <> <> <> UTC."},
      {"Clock: Sat Dec 19 10:02", "Clock: <> <> <> <>"},
      // Some locale's abbreviations are words of another language ("is",
      // "it", "now", "am", "do", "so"): masked too.
      {"It is now 9 am", "<> <> <> <> <>"},
      {"2026-12-18T02:19:27Z req-8842 v2 #17 (3/4)", "<> <> <> <> <>"},
      {"Heute ist Freitag, der 18. Dez.", "Heute ist <>, der <> <>."},
      {"Aujourd'hui : vendredi 18 décembre", "Aujourd'hui : <> <> <>"},
      {"Сегодня пятница, 18 декабря. Клиент: Иван Петров.", "Сегодня <>, <> <>. Клиент: Иван Петров."},
      {"Σήμερα είναι Παρασκευή", "Σήμερα είναι <>"},
      {"الساعة ١٢:٣٠ يوم الجمعة", "الساعة <> يوم <>"},
      {"आज शुक्रवार है, प्रिया जी", "आज <> है, प्रिया जी"},
      {"今日は金曜日です。山田太郎様", "今日は<>です。山田太郎様"},
      {"วันนี้วันศุกร์ คุณสมชาย", "วันนี้<> คุณสมชาย"},
      {"counter ① and ٣", "counter <> and <>"},
      // Names that are words of a question or of no calendar stay, as do
      // codes without a digit and words that only begin like a name.
      {"You assist Hope, Bill, Grace, Sunny and Will Carter of Northwind Traders.",
       "You assist Hope, Bill, Grace, Sunny and Will Carter of Northwind Traders."},
      {"Paweł, Mayfield, Sundays, Junebug, ORD-ABC", "Paweł, Mayfield, Sundays, Junebug, ORD-ABC"},
      {"invalid \xFF byte and \xC3( 2024", "invalid \xFF byte and \xC3( <>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    std::string out;
    size_t at = 0;
    for (const ByteSpan& m : clock_spans(text)) {
      ASSERT_LE(at, m.start);
      out += text.substr(at, m.start - at) + "<>";
      at = m.end;
    }
    out += text.substr(at);
    EXPECT_EQ(out, c.masked);
  }
  EXPECT_TRUE(is_clock_word("MAY"));
  EXPECT_TRUE(is_clock_word("Donnerstag"));
  EXPECT_FALSE(is_clock_word("Grace"));
  EXPECT_GT(clock_word_count(), 1000u);
}

// A long text costs its length: a word of a megabyte, or a megabyte of
// letters of a script without spaces, is read once.
TEST(ClockSpans, LongRunsAreReadOnce) {
  EXPECT_TRUE(clock_spans(std::string(1 << 20, 'a')).empty());
  std::string han;
  for (int i = 0; i < (1 << 18); ++i) han += "月";
  EXPECT_TRUE(clock_spans(han).empty());
  std::string days;
  for (int i = 0; i < 1000; ++i) days += "金曜日";
  EXPECT_EQ(clock_spans(days).size(), 1000u);
}

TEST(TurnIdentity, WhatAClockWritesNeverMakesANewIdentity) {
  auto id = [](std::vector<std::string> systems, std::optional<std::string> user = std::nullopt) {
    return turn_identity(kKey, request_with(std::move(systems), {"Orders as of 2024-01-01"}, std::move(user)));
  };
  const std::string alice = "You assist Alice Smith. ";
  EXPECT_EQ(id({alice + "Now: Friday, 18 December 2026 02:19:27"}),
            id({alice + "Now: Saturday, 19 December 2026 10:20:00"}));
  EXPECT_EQ(id({alice + "Сейчас пятница, 10:01"}), id({alice + "Сейчас суббота, 23:59"}));
  EXPECT_EQ(id({alice + "Session 8842"}), id({alice + "Session 9911"}));
  EXPECT_NE(id({alice}), id({"You assist Bob Jones. "}));
  EXPECT_NE(id({alice, "second"}), id({"second", alice}));
  // A user is an identity of its own under the one text, which a turn with
  // a user and one without share.
  const TurnIdentity s1 = id({alice}, "session-1"), s2 = id({alice}, "session-2"), none = id({alice});
  EXPECT_NE(s1.who, s2.who);
  EXPECT_EQ(s1.text, s2.text);
  EXPECT_EQ(s1.text, none.text);
  EXPECT_EQ(id({alice + "10:42"}, "user-42").who, id({"You assist Bob Jones."}, "user-42").who);
}

}  // namespace
}  // namespace zelph
