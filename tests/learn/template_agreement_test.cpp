// Agreement on learned answer templates: which turns make a text one
// identity's or everyone's, the bounds a route keeps, and the snapshot form
// of what waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "learn/route_memory.hpp"
#include "learn/template_agreement.hpp"
#include "util/clock.hpp"

namespace zelph {
namespace agreement_test {
namespace {

constexpr Digest128 kJane{1, 1};
constexpr Digest128 kJohn{2, 2};
constexpr Digest128 kParis{10, 0};
constexpr Digest128 kRome{11, 0};

struct Templates {
  std::optional<std::string> shared;
  bool needs_analysis = false;
  bool agreed = false;
  std::vector<TemplateCandidate> per_identity, waiting;
  RouteTemplates refs() { return RouteTemplates{&shared, &needs_analysis, &agreed, &per_identity, &waiting}; }
  std::optional<std::string> served_to(const Digest128& who) const {
    auto t = template_for_identity(shared, needs_analysis, agreed, per_identity, who);
    return t ? std::optional<std::string>(t->text) : std::nullopt;
  }
};

TEST(TemplateAgreement, TurnsMakeATextOneIdentitysThenEveryones) {
  struct Turn {
    Digest128 identity, values;
    std::optional<std::string> to_jane, to_john;  // served after the turn
  };
  struct Case {
    const char* what;
    std::vector<Turn> turns;
  } cases[] = {
      {"one turn waits", {{kJane, kParis, std::nullopt, std::nullopt}}},
      {"the same values twice are no agreement",
       {{kJane, kParis, std::nullopt, std::nullopt}, {kJane, kParis, std::nullopt, std::nullopt}}},
      {"two values of one identity: that identity's",
       {{kJane, kParis, std::nullopt, std::nullopt}, {kJane, kRome, "T", std::nullopt}}},
      {"two identities with the same values still wait",
       {{kJane, kParis, std::nullopt, std::nullopt}, {kJohn, kParis, std::nullopt, std::nullopt}}},
      {"two identities, two values: everyone's",
       {{kJane, kParis, std::nullopt, std::nullopt}, {kJohn, kRome, "T", "T"}}},
      {"an identity's text agreed by another",
       {{kJane, kParis, std::nullopt, std::nullopt}, {kJane, kRome, "T", std::nullopt}, {kJohn, kParis, "T", "T"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Templates t;
    for (const Turn& turn : c.turns) {
      observe_template(t.refs(), "T", false, TemplateObservation{turn.identity, turn.values});
      EXPECT_EQ(t.served_to(kJane), turn.to_jane);
      EXPECT_EQ(t.served_to(kJohn), turn.to_john);
    }
  }
}

TEST(TemplateAgreement, ARouteKeepsAFewTextsAndTurnsTheOldestGoingFirst) {
  Templates t;
  for (int i = 0; i < 5; ++i) {
    observe_template(t.refs(), "text " + std::to_string(i), false, TemplateObservation{kJane, kParis});
  }
  ASSERT_EQ(t.waiting.size(), kMaxWaitingTemplates);
  EXPECT_EQ(t.waiting.front().text, "text 2");
  for (uint64_t v = 0; v < 6; ++v) {
    observe_template(t.refs(), "text 4", false, TemplateObservation{Digest128{100 + v, 0}, Digest128{v, 0}});
    if (t.agreed) break;
  }
  // The second identity with another value already agreed.
  EXPECT_TRUE(t.agreed);
  EXPECT_EQ(t.shared, "text 4");

  std::vector<TemplateCandidate> many;
  for (int i = 0; i < 6; ++i) {
    many.push_back(TemplateCandidate{std::string(6000, static_cast<char>('a' + i)), false, {}});
    for (uint64_t k = 0; k < 9; ++k) many.back().observed.push_back({Digest128{k, 0}, Digest128{k, 0}});
  }
  bound_candidates(many, kMaxWaitingTemplates);
  // Within the bytes of a list: the two newest of 6000 bytes.
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.front().text[0], 'e');
  EXPECT_EQ(many.front().observed.size(), kMaxTemplateObservations);
  EXPECT_EQ(many.front().observed.front().identity, (Digest128{5, 0}));
}

TEST(TemplateAgreement, TheSnapshotKeepsAgreementAndATemplateWithoutItWaits) {
  LearnedRoute r;
  r.shape = "weather in <text>";
  r.slot_types = {SlotType::Text};
  r.tool = "get_weather";
  r.args_template = R"({"city":"{{s0}}"})";
  r.observations = 2;
  r.answer_template = "It is {{temp}}.";
  r.template_agreed = true;
  r.identity_templates = {TemplateCandidate{"Jane, it is {{temp}}.", false,
                                            {{kJane, kParis}, {kJane, Digest128{0xffffffffffffffffULL, 7}}}}};
  r.waiting_templates = {TemplateCandidate{"Hi, {{temp}}.", true, {{kTaughtIdentity, kRome}}}};
  const std::string text = RouteSnapshot::serialize({r});
  auto back = RouteSnapshot::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].template_agreed);
  EXPECT_EQ((*back)[0].identity_templates, r.identity_templates);
  EXPECT_EQ((*back)[0].waiting_templates, r.waiting_templates);
  EXPECT_EQ(RouteSnapshot::serialize(*back), text);

  auto bad = RouteSnapshot::deserialize(
      R"({"routes":[{"shape":"a","slot_types":[],"tool":"t","args_template":"{}","needs_analysis":false,)"
      R"("observations":1,"hits":0,"waiting_templates":[{"template":"x","observed":["zz"]}]}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("expected 64 lower-case hex digits"), std::string::npos);

  // Read without the agreed mark, as an older file holds it, the template
  // waits in the memory like a new one and is served to no one.
  LearnedRoute old = r;
  old.template_agreed = false;
  old.identity_templates.clear();
  old.waiting_templates.clear();
  auto read = RouteSnapshot::deserialize(RouteSnapshot::serialize({old}));
  ASSERT_TRUE(read.ok());
  ManualClock clock;
  LearnedRouteSettings settings;
  LearnedRouteMemory memory(settings, clock);
  memory.merge_routes(std::move(read).value());
  const std::vector<LearnedRoute> held = memory.snapshot_routes();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].answer_template, std::nullopt);
  ASSERT_EQ(held[0].waiting_templates.size(), 1u);
  EXPECT_EQ(held[0].waiting_templates[0].text, "It is {{temp}}.");
  auto match = memory.match_request(r.scope, "weather in Paris", nullptr, nullptr, nullptr, &kJane);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->answer_template, std::nullopt);
  EXPECT_TRUE(match->template_waits);
}

}  // namespace
}  // namespace agreement_test
}  // namespace zelph
