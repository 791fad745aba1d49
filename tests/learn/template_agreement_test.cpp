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
  std::optional<FrozenText> shared;
  bool needs_analysis = false;
  bool agreed = false;
  std::vector<TemplateCandidate> per_identity, waiting, older_agreed;
  std::optional<ContextRuns> shared_context;
  RouteTemplates refs() {
    return RouteTemplates{&shared, &needs_analysis, &agreed, &per_identity, &waiting, &shared_context, &older_agreed};
  }
  // A requester without a user: its text is its identity.
  std::vector<ServedTemplate> all_served_to(const Digest128& who) const { return all_served_to({who, who}); }
  std::vector<ServedTemplate> all_served_to(const TurnIdentity& who) const {
    return templates_for_identity(shared, needs_analysis, agreed, shared_context, older_agreed, per_identity, &who);
  }
  std::optional<std::string> served_to(const TurnIdentity& who) const {
    auto t = all_served_to(who);
    return t.empty() ? std::nullopt : std::optional<std::string>(t.front().text);
  }
  std::optional<std::string> served_to(const Digest128& who) const {
    auto t = all_served_to(who);
    return t.empty() ? std::nullopt : std::optional<std::string>(t.front().text);
  }
  std::optional<ContextRuns> runs_served_to(const Digest128& who) const {
    auto t = all_served_to(who);
    return t.empty() ? std::nullopt : std::optional<ContextRuns>(t.front().context);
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
      observe_template(t.refs(), "T", false, TemplateObservation{turn.identity, turn.values}, {});
      EXPECT_EQ(t.served_to(kJane), turn.to_jane);
      EXPECT_EQ(t.served_to(kJohn), turn.to_john);
    }
  }
}

// Turns of sessions (identities) under texts: agreement under one text
// serves that text, under two everyone; a turn of an unknown text (read from
// an older file) pairs with none.
TEST(TemplateAgreement, TurnsUnderOneTextMakeItThatTextsUnderTwoEveryones) {
  constexpr Digest128 kTextA{50, 0}, kTextB{51, 0};
  constexpr Digest128 kS1{61, 0}, kS2{62, 0}, kS3{63, 0};
  const TurnIdentity under_a{kS3, kTextA}, under_b{kS3, kTextB};
  struct Turn {
    Digest128 identity, values, text;
  };
  struct Case {
    const char* what;
    std::vector<Turn> turns;
    bool to_a, to_b;
  } cases[] = {
      {"two sessions under one text: that text's", {{kS1, kParis, kTextA}, {kS2, kRome, kTextA}}, true, false},
      {"two sessions under two texts: everyone's", {{kS1, kParis, kTextA}, {kS2, kRome, kTextB}}, true, true},
      {"one session under two texts: its own", {{kS1, kParis, kTextA}, {kS1, kRome, kTextB}}, false, false},
      {"the same values under one text wait", {{kS1, kParis, kTextA}, {kS2, kParis, kTextA}}, false, false},
      {"an unknown text pairs with none", {{kS1, kParis, kUnknownText}, {kS2, kRome, kTextA}}, false, false},
      {"under one text, then agreed under another",
       {{kS1, kParis, kTextA}, {kS2, kRome, kTextA}, {kS3, kParis, kTextB}},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Templates t;
    for (const Turn& turn : c.turns) observe_template(t.refs(), "T", false, {turn.identity, turn.values, turn.text}, {});
    EXPECT_EQ(t.served_to(under_a).has_value(), c.to_a);
    EXPECT_EQ(t.served_to(under_b).has_value(), c.to_b);
  }
  // A session's own turns serve it under any text.
  Templates own;
  observe_template(own.refs(), "T", false, {kS1, kParis, kTextA}, {});
  observe_template(own.refs(), "T", false, {kS1, kRome, kTextB}, {});
  EXPECT_EQ(own.served_to(TurnIdentity{kS1, kTextA}), "T");
}

TEST(TemplateAgreement, ARouteKeepsTextsWithinBytesTheLeastRecentGoingFirst) {
  Templates t;
  const std::string filler(2000, 'x');
  for (int i = 0; i < 20; ++i) {
    observe_template(t.refs(), "text " + std::to_string(i) + filler, false, TemplateObservation{kJane, kParis}, {});
  }
  const size_t entry = filler.size() + 7 + kCandidateEntryBytes;
  const size_t fits = kMaxCustomerListBytes / entry;
  ASSERT_EQ(t.waiting.size(), fits);
  EXPECT_EQ(t.waiting.front().text, "text " + std::to_string(20 - fits) + filler);
  // Many short texts, one for each of many customers, are all kept.
  Templates customers;
  for (uint64_t n = 0; n < 14; ++n) {
    observe_template(customers.refs(), "Hi customer " + std::to_string(n), false, {Digest128{400 + n, 0}, kParis}, {});
  }
  EXPECT_EQ(customers.waiting.size(), 14u);
  for (uint64_t v = 0; v < 6; ++v) {
    observe_template(t.refs(), "text 19" + filler, false, TemplateObservation{Digest128{100 + v, 0}, Digest128{v, 0}},
                     {});
    if (t.agreed) break;
  }
  // The second identity with another value already agreed.
  EXPECT_TRUE(t.agreed);
  EXPECT_EQ(t.shared, "text 19" + filler);

  std::vector<TemplateCandidate> many;
  for (int i = 0; i < 6; ++i) {
    many.push_back(TemplateCandidate{std::string(6000, static_cast<char>('a' + i)), false, {}, ContextRuns{}});
    for (uint64_t k = 0; k < 9; ++k) many.back().observed.push_back({Digest128{k, 0}, Digest128{k, 0}});
  }
  bound_candidates(many, kMaxOlderAgreedTemplates);
  // Within the bytes of a list: the two newest of 6000 bytes.
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.front().text.str()[0], 'e');
  EXPECT_EQ(many.front().observed.size(), kMaxTemplateObservations);
  EXPECT_EQ(many.front().observed.front().identity, (Digest128{5, 0}));

  // A text that was served before it was made to wait goes last, however
  // many newer texts come.
  Templates upgraded;
  upgraded.waiting.push_back(TemplateCandidate{"served", false, {}, std::nullopt, true});
  for (int i = 0; i < 20; ++i) {
    observe_template(upgraded.refs(), "text " + std::to_string(i) + filler, false, TemplateObservation{kJane, kParis},
                     {});
  }
  ASSERT_EQ(upgraded.waiting.size(), 1 + (kMaxCustomerListBytes - 6 - kCandidateEntryBytes) / entry);
  EXPECT_EQ(upgraded.waiting.front().text, "served");
  EXPECT_EQ(upgraded.waiting.back().text, "text 19" + filler);
  // Turns of it agree on it as on any text.
  observe_template(upgraded.refs(), "served", false, TemplateObservation{kJane, kParis}, {});
  observe_template(upgraded.refs(), "served", false, TemplateObservation{kJohn, kRome}, {});
  EXPECT_EQ(upgraded.served_to(kJohn), "served");
}

// Texts agreed for everyone are kept side by side, the newest first in the
// order a requester tries them, after its own identity's; the oldest goes
// past the bound, and one written again is the newest.
TEST(TemplateAgreement, AgreedTextsStaySideBySideTheRequestersOwnFirst) {
  Templates t;
  auto agree = [&](const std::string& text, uint64_t n) {
    observe_template(t.refs(), text, false, {Digest128{200 + n, 0}, kParis}, {});
    observe_template(t.refs(), text, false, {Digest128{300 + n, 0}, kRome}, {});
  };
  agree("A", 0);
  agree("B", 1);
  EXPECT_EQ(t.shared, "B");
  auto texts = [&](const Digest128& who) {
    std::vector<std::string> out;
    for (const ServedTemplate& s : t.all_served_to(who)) out.push_back(s.text);
    return out;
  };
  EXPECT_EQ(texts(kJohn), (std::vector<std::string>{"B", "A"}));
  // Jane's own text is tried before the agreed ones.
  observe_template(t.refs(), "J", false, {kJane, kParis}, {});
  observe_template(t.refs(), "J", false, {kJane, kRome}, {});
  EXPECT_EQ(texts(kJane), (std::vector<std::string>{"J", "B", "A"}));
  EXPECT_EQ(texts(kJohn), (std::vector<std::string>{"B", "A"}));
  // "A" written again is the newest; past the bound the oldest goes.
  EXPECT_TRUE(observe_template(t.refs(), "A", false, {kJohn, kParis}, {}));
  EXPECT_EQ(texts(kJohn), (std::vector<std::string>{"A", "B"}));
  for (uint64_t n = 2; n < 2 + kMaxOlderAgreedTemplates; ++n) agree("C" + std::to_string(n), n);
  const std::vector<std::string> kept = texts(kJohn);
  ASSERT_EQ(kept.size(), kMaxOlderAgreedTemplates + 1);
  EXPECT_EQ(kept.back(), "A");  // "B" went first
  // Without an identity only the agreed texts are tried.
  EXPECT_EQ(templates_for_identity(t.shared, false, t.agreed, t.shared_context, t.older_agreed, t.per_identity,
                                   nullptr)
                .size(),
            kMaxOlderAgreedTemplates + 1);
}

TEST(TemplateAgreement, ContextRunsNarrowWithEveryTurnAndTaughtTurnsAgree) {
  const ContextRuns jane_roe = {{TextKind::System, "jane roe"}};
  Templates t;
  observe_template(t.refs(), "Jane Roe, {{temp}}", false, {kJane, kParis}, {{TextKind::System, "dear jane roe"}});
  observe_template(t.refs(), "Jane Roe, {{temp}}", false, {kJane, kRome}, jane_roe);
  // Jane's own, with what both of her turns copied.
  EXPECT_EQ(t.runs_served_to(kJane), jane_roe);
  // Another identity agreeing makes it everyone's, within the runs; a later
  // turn that copied none narrows them to none.
  EXPECT_TRUE(observe_template(t.refs(), "Jane Roe, {{temp}}", false, {kJohn, kParis}, jane_roe));
  EXPECT_EQ(t.runs_served_to(kJohn), jane_roe);
  EXPECT_TRUE(observe_template(t.refs(), "Jane Roe, {{temp}}", false, {kJohn, kRome}, {}));
  EXPECT_EQ(t.runs_served_to(kJohn), ContextRuns{});

  // The operator's taught turns agree by their values: two of them, or one
  // where a route is served from its first observation.
  Templates two, one;
  observe_template(two.refs(), "It is {{temp}}.", false, {kTaughtIdentity, kParis}, {}, 2);
  EXPECT_EQ(two.served_to(kJane), std::nullopt);
  observe_template(two.refs(), "It is {{temp}}.", false, {kTaughtIdentity, kRome}, {}, 2);
  EXPECT_EQ(two.served_to(kJane), "It is {{temp}}.");
  observe_template(one.refs(), "It is {{temp}}.", false, {kTaughtIdentity, kParis}, {}, 1);
  EXPECT_EQ(one.served_to(kJohn), "It is {{temp}}.");
  // A live turn alone is no operator's.
  Templates live;
  observe_template(live.refs(), "It is {{temp}}.", false, {kJane, kParis}, {}, 1);
  EXPECT_EQ(live.served_to(kJane), std::nullopt);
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
  r.template_context = ContextRuns{{TextKind::Question, "it is"}};
  r.argument_context = ContextRuns{};
  r.identity_templates = {TemplateCandidate{"Jane, it is {{temp}}.", false,
                                            {{kJane, kParis}, {kJane, Digest128{0xffffffffffffffffULL, 7}}},
                                            ContextRuns{{TextKind::User, "jane"}, {TextKind::Passages, "山田"}}}};
  r.waiting_templates = {TemplateCandidate{"Hi, {{temp}}.", true, {{kTaughtIdentity, kRome}}, std::nullopt}};
  const std::string text = RouteSnapshot::serialize({r});
  auto back = RouteSnapshot::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].template_agreed);
  EXPECT_EQ((*back)[0].template_context, r.template_context);
  EXPECT_EQ((*back)[0].argument_context, r.argument_context);
  EXPECT_EQ((*back)[0].identity_templates, r.identity_templates);
  EXPECT_EQ((*back)[0].waiting_templates, r.waiting_templates);
  EXPECT_EQ(RouteSnapshot::serialize(*back), text);

  // Turns stored with their texts keep them; an earlier gateway's file
  // keeps none, and its customers' turns read under an unknown text, which
  // pairs with no other identity (the operator's keep theirs). A reader
  // that knows no texts skips the list.
  LearnedRoute with_texts = r;
  with_texts.identity_templates[0].observed[1].text = Digest128{77, 78};
  const std::string written = RouteSnapshot::serialize({with_texts});
  EXPECT_NE(written.find("\"texts\":[\"00000000000000000000000000000000\",\"000000000000004d000000000000004e\"]"),
            std::string::npos)
      << written;
  auto kept = RouteSnapshot::deserialize(written);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)[0].identity_templates, with_texts.identity_templates);
  std::string older = written;
  for (size_t at; (at = older.find(",\"texts\":[")) != std::string::npos;) older.erase(at, older.find(']', at) + 1 - at);
  auto earlier = RouteSnapshot::deserialize(older);
  ASSERT_TRUE(earlier.ok()) << older;
  EXPECT_EQ((*earlier)[0].identity_templates[0].observed[0].text, kUnknownText);
  EXPECT_EQ((*earlier)[0].waiting_templates[0].observed[0].text, Digest128{});

  auto bad = RouteSnapshot::deserialize(
      R"({"routes":[{"shape":"a","slot_types":[],"tool":"t","args_template":"{}","needs_analysis":false,)"
      R"("observations":1,"hits":0,"waiting_templates":[{"template":"x","observed":["zz"]}]}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("expected 64 lower-case hex digits"), std::string::npos);

  // Read without the agreed mark or without its context runs, as an older
  // file holds it, the template waits in the memory like a new one and is
  // served to no one; an identity's text without its runs waits as well.
  for (const char* what : {"no agreed mark", "no context runs"}) {
    SCOPED_TRACE(what);
    LearnedRoute old = r;
    if (std::string_view(what) == "no agreed mark") {
      old.template_agreed = false;
    } else {
      old.template_context.reset();
    }
    old.argument_context.reset();  // no constant: needs none
    old.identity_templates[0].context.reset();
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
    EXPECT_TRUE(held[0].identity_templates.empty());
    // The template that was served to every requester waits as the newest
    // text, marked as served, which the bound on the waiting texts drops
    // last; the mark travels in the snapshot.
    ASSERT_EQ(held[0].waiting_templates.size(), 2u);
    EXPECT_EQ(held[0].waiting_templates[0].text, "Jane, it is {{temp}}.");
    EXPECT_TRUE(held[0].waiting_templates[0].observed.empty());
    EXPECT_EQ(held[0].waiting_templates[1].text, "It is {{temp}}.");
    EXPECT_TRUE(held[0].waiting_templates[0].was_served);
    EXPECT_TRUE(held[0].waiting_templates[1].was_served);
    auto again = RouteSnapshot::deserialize(RouteSnapshot::serialize(held));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)[0].waiting_templates, held[0].waiting_templates);
    const TurnIdentity jane{kJane, kJane};
    auto match = memory.match_request(r.scope, "weather in Paris", nullptr, nullptr, nullptr, &jane);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->answer_template, std::nullopt);
    EXPECT_TRUE(match->template_waits);
  }

  // A route whose arguments hold a constant, read without its runs, serves
  // no call until a turn teaches it again.
  LearnedRoute constant = r;
  constant.args_template = R"({"city":"{{s0}}","account":"acme"})";
  constant.argument_context.reset();
  auto read = RouteSnapshot::deserialize(RouteSnapshot::serialize({constant}));
  ASSERT_TRUE(read.ok());
  ManualClock clock;
  LearnedRouteMemory memory(LearnedRouteSettings{}, clock);
  memory.merge_routes(std::move(read).value());
  EXPECT_FALSE(memory.match_request(r.scope, "weather in Paris"));
  ASSERT_TRUE(memory.learn(r.scope, "weather in Rome", "get_weather", R"({"city":"Rome","account":"acme"})",
                           std::nullopt, false, std::nullopt, {}, std::nullopt,
                           LearnContext{ContextRuns{{TextKind::System, "acme"}}, {}}));
  auto served = memory.match_request(r.scope, "weather in Paris");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->argument_context, (ContextRuns{{TextKind::System, "acme"}}));
}

}  // namespace
}  // namespace agreement_test
}  // namespace zelph
