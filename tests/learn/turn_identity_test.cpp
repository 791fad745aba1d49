// The identity of a turn: the digests of a table of requests are pinned and
// checked against the identity read through every slot of `scan_slots`, so
// a change to how the system texts and tool descriptions are read cannot
// move a requester to another identity (its templates would be lost). The
// dates of a text never make a new identity; its names and numbers do. The
// date spans of the one-pass reader are those of `scan_slots`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/route_request.hpp"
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

// The identity through every slot `scan_slots` finds with `vocab`, its
// date spans masked.
Digest128 through_scan_slots(const RouteRequest& request, const std::vector<std::string>& vocab) {
  SipHasher h(kKey[0], kKey[1], 2, 4, /*wide=*/true);
  auto text = [&](std::string_view t) {
    h.write_u64(t.size());
    h.write(t.data(), t.size());
  };
  auto masked = [&](std::string_view t) {
    std::vector<SlotSpan> dates = scan_slots(t, vocab);
    std::erase_if(dates, [](const SlotSpan& s) { return s.kind != SlotType::Date; });
    h.write_u64(dates.size());
    size_t at = 0;
    for (const SlotSpan& d : dates) {
      text(t.substr(at, d.start - at));
      h.write_u8(static_cast<uint8_t>(SlotType::Date));
      at = d.end;
    }
    text(t.substr(at));
  };
  h.write_u8(request.client_identity ? 1 : 0);
  if (request.client_identity) {
    h.write_u64(request.client_identity->lo);
    h.write_u64(request.client_identity->hi);
  }
  h.write_u8(request.user ? 1 : 0);
  if (request.user) {
    text(*request.user);
    return h.finish128();
  }
  for (const ChatMessage& m : request.messages) {
    if (m.role != "system") continue;
    h.write_u8('s');
    masked(m.content);
  }
  for (const ToolSpec& tool : request.tools) {
    h.write_u8('t');
    text(tool.name);
    masked(tool.description);
  }
  return h.finish128();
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
      {"an empty system text", request_with({""}), "89193ce143963dc532f214f06eb83264"},
      {"a name and an account number", request_with({"You assist Alice Smith, account 4711."}),
       "0c28291898922d725873c7a86ac024de"},
      {"another name", request_with({"You assist Bob Jones, account 4711."}), "a13fc2683c721d8881540f503ef4ab68"},
      {"another number", request_with({"You assist Alice Smith, account 4712."}), "c4ff29fc7a197de7128d4ecc99f23059"},
      {"a date", request_with({"Today is 2024-05-17. You assist Alice Smith."}), "edbb4f0858192aeca1c8cf1cdffaeba9"},
      {"another date: the same identity", request_with({"Today is 2025-12-31. You assist Alice Smith."}),
       "edbb4f0858192aeca1c8cf1cdffaeba9"},
      {"a month", request_with({"Report for 2024-05, Alice Smith"}), "6e3546341485f58de480f36df86965e0"},
      {"another month", request_with({"Report for 1999-12, Alice Smith"}), "6e3546341485f58de480f36df86965e0"},
      {"dates at both ends", request_with({"2024-01-02 to 2024-02-03"}), "e7ca9034513822ebf0f3739eac8de0be"},
      {"a date in a word is no date", request_with({"build x2024-01-02 and 2024-01-02y"}),
       "f36efd0cde85bd7ac51488a4a286c8de"},
      {"a date followed by more digits", request_with({"id 2024-01-023 and 2024-01-0"}),
       "c53a602fe931dbbe97eb2bc2e7582a7c"},
      {"five digits of a year", request_with({"year 20240-01-02"}), "9fcba9fd3c7de01b9e1719dcbfa44293"},
      {"a date after a hyphen", request_with({"range 2023-01-01-2024-01-01"}), "27a2842d408bc448bb532ab87d7efd50"},
      {"a date and a code", request_with({"on 2024-03-04 ticket INV-2024 and 12.5% of 1,000"}),
       "f91ddafad903b5281247f693ff0de42b"},
      {"digits of another script",
       request_with({"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-\xD9\xA0\xD9\xA1-\xD9\xA0\xD9\xA2 day"}),
       "06598f727863de2f761048a9af2ff345"},
      {"a letter of another script before a date", request_with({"\xC3\xA9" "2024-01-02 and \xC3\xA9 2024-01-02"}),
       "730e2893d7b660f7572691111dbdb540"},
      {"an invalid byte before a date", request_with({"x\xFF" "2024-01-02 and \xC3(2024-01-02"}),
       "c240f256fd7b4dec3a893be10a0c91a2"},
      {"an invalid byte inside a date", request_with({"2024-\xFF" "01-02 and 2024\xE2\x80-01"}),
       "ccfbde0337f6fa8a913c081b89dc87d1"},
      {"a non-breaking space around a date", request_with({"on\xC2\xA0" "2024-01-02\xC2\xA0ok"}),
       "4d8ac0d34480abf81aea2c0225c74070"},
      {"two system texts", request_with({"You assist Alice Smith.", "Today is 2024-05-17."}),
       "ce4bef6b641eba9fe9989cb3e6710ec8"},
      {"the two texts the other way round", request_with({"Today is 2024-05-17.", "You assist Alice Smith."}),
       "f6c1bdf27fe9f916baaa963882aa8a45"},
      {"tool descriptions",
       request_with({"You assist Alice Smith."}, {"Looks up orders since 2024-01-01", "Weather for a city"}),
       "5cae11e3a0e3a63e9fc01cad15cb76df"},
      {"a user", request_with({"You assist Alice Smith."}, {}, "user-42"), "c5ccde37fbc384e3f96d9adce4c22379"},
      // A named end user is one identity whatever the system texts say.
      {"the same user, another system text and a tool",
       request_with({"You assist Alice Smith. Time 10:42."}, {"Weather for a city"}, "user-42"),
       "c5ccde37fbc384e3f96d9adce4c22379"},
      {"a long text", request_with({long_text}), "8ff583a610f4dc74171d358a3fb938bc"},
  };
}

TEST(TurnIdentity, TheDigestsOfATableOfTextsStayPinned) {
  const std::vector<std::string> vocab{"alice smith", "2024", "2024-01", "paris"};
  for (const IdentityCase& c : identity_cases()) {
    SCOPED_TRACE(c.what);
    const std::string digest = digest_hex(turn_identity(kKey, c.request, {}));
    EXPECT_EQ(digest, c.digest);
    EXPECT_EQ(digest, digest_hex(through_scan_slots(c.request, {})));
    // The vocabulary finds no date: it never moves an identity.
    EXPECT_EQ(digest_hex(turn_identity(kKey, c.request, vocab)), digest);
    EXPECT_EQ(digest_hex(through_scan_slots(c.request, vocab)), digest);
  }
}

std::vector<ByteSpan> scanned_dates(std::string_view text) {
  std::vector<ByteSpan> out;
  for (const SlotSpan& s : scan_slots(text, {})) {
    if (s.kind == SlotType::Date) out.push_back(ByteSpan{s.start, s.end});
  }
  return out;
}

// Texts drawn from the pieces a date is made of, and the pieces around it
// that decide its boundaries: the one-pass reader finds the spans the slot
// scan finds.
TEST(DateSpans, AreTheDateSpansOfTheSlotScan) {
  const std::vector<std::string> pieces{
      "2024", "-", "05", "17", "1", "7", " ", "x", "_", "\xD9\xA2\xD9\xA0", "\xC3\xA9", "\xFF", "\xE2\x80", "\xC2\xA0",
      "2024-05-17", "1999-12", "\xCC\x81", "%", ".", "A"};
  std::mt19937 rng(86);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const size_t count = 1 + rng() % 12;
    for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(date_spans(text), scanned_dates(text)) << text;
  }
  EXPECT_TRUE(date_spans("").empty());
  EXPECT_EQ(date_spans("on 2024-05-17 and 2024-06"), (std::vector<ByteSpan>{{3, 13}, {18, 25}}));
}

TEST(TurnIdentity, DatesAloneNeverMakeANewIdentity) {
  const std::vector<IdentityCase> cases = identity_cases();
  auto digest_of = [&](std::string_view what) {
    for (const IdentityCase& c : cases) {
      if (what == c.what) return turn_identity(kKey, c.request, {});
    }
    ADD_FAILURE() << "no case " << what;
    return Digest128{};
  };
  EXPECT_EQ(digest_of("a date"), digest_of("another date: the same identity"));
  EXPECT_EQ(digest_of("a month"), digest_of("another month"));
  EXPECT_NE(digest_of("a name and an account number"), digest_of("another name"));
  EXPECT_NE(digest_of("a name and an account number"), digest_of("another number"));
  EXPECT_NE(digest_of("two system texts"), digest_of("the two texts the other way round"));
}

}  // namespace
}  // namespace zelph
