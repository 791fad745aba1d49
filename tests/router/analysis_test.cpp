/*
 * Checks how a request is turned into routing signals, a target tier, clarify and abstain flags,
 * readable reasons and, when a rule asks for it, a ready tool call. Tests that need a router build
 * one offline from YAML text, pass it with a request to analyze_request, and compare fields of the
 * returned explanation. The tool-call tests go one step further and hand that explanation to
 * rule_tool_call, which relies on the rule index stored in it. Reason strings are compared whole,
 * so a change in wording or number format fails here. The helpers for token counts, number text
 * and placeholders are also tested alone, without a router.
 */
#include "router/analysis.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>

#include "config/load.hpp"
#include "router/router.hpp"
#include "router/rule_tool_call.hpp"

namespace zelph {
namespace {

// One model per tier, with equal windows far above what these short requests need. That gives each
// target tier an exact match and keeps all three models as candidates. The text ends in a newline
// because router() appends further YAML to it, which must therefore start as a new top-level key.
constexpr const char* kModels =
    "providers:\n  p: {kind: openai}\n"
    "models:\n"
    "  - {name: f, provider: p, model: m1, tier: fast, context_window: 100000}\n"
    "  - {name: b, provider: p, model: m2, tier: balanced, context_window: 100000}\n"
    "  - {name: r, provider: p, model: m3, tier: reasoning, context_window: 100000}\n";

// Shared helpers for tests that need a router. They build the smallest useful value, so a test
// spells out just the property it is about.
class AnalysisTest : public ::testing::Test {
 protected:
  // Parses the model list plus the extra YAML and builds a router from the result. EXPECT is used
  // because ASSERT returns without a value and so can't be used in a function that returns one; a
  // bad config is reported with its error chain, but execution still goes on to value().
  std::shared_ptr<Router> router(const std::string& extra = "") {
    auto config = parse_config(std::string(kModels) + extra);
    EXPECT_TRUE(config.ok()) << config.error().chain_text();
    auto r = Router::offline(std::move(config).value(), ioc_.get_executor());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // A request with one user message and no tools, context or tier. Having no context matters: a
  // lookup question built this way counts as weak retrieval under the default policy, which is why
  // many cases below expect an escalation.
  static RouteRequest ask(std::string question) {
    RouteRequest req;
    req.messages.push_back(ChatMessage::user(std::move(question)));
    return req;
  }
  // Makes one chunk per entry. An empty optional yields a chunk without a score, which the
  // analysis treats differently from a low score and from having no chunks.
  static std::vector<Chunk> scored(std::vector<std::optional<double>> scores) {
    std::vector<Chunk> out;
    for (auto s : scores) out.push_back(Chunk{"passage", s, std::nullopt});
    return out;
  }
  static ToolSpec tool(std::string name) { return ToolSpec{std::move(name), "", boost::json::object()}; }

  // Supplies the executor for each router. As a fixture member it outlives the routers held as
  // locals in the test bodies. No test here runs it.
  boost::asio::io_context ioc_;
};

TEST(EstimateTokens, CharactersOverThreePointSixRoundedUp) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("123456789"), 3u);
  EXPECT_EQ(estimate_tokens(std::string(36, 'x')), 10u);
  EXPECT_EQ(estimate_tokens(std::string(37, 'x')), 11u);
  EXPECT_EQ(estimate_tokens("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 2u);  // four characters, eight bytes
}

// Two formats meet in one reason, as in "top score Some(0.25) < 1". The score form keeps ".0" on
// whole numbers and uses an exponent for tiny ones; the threshold form drops the fraction of a
// whole number and writes small values out in full.
TEST(ReasonNumbers, ScoreAndThresholdForms) {
  EXPECT_EQ(optional_score_text(std::nullopt), "None");
  EXPECT_EQ(optional_score_text(0.5), "Some(0.5)");
  EXPECT_EQ(optional_score_text(0.0), "Some(0.0)");
  EXPECT_EQ(optional_score_text(1e-5), "Some(1e-5)");
  EXPECT_EQ(threshold_text(0.3), "0.3");
  EXPECT_EQ(threshold_text(1.0), "1");
  EXPECT_EQ(threshold_text(0.00001), "0.00001");
}

TEST_F(AnalysisTest, TokenEstimatesAndRetrievalSignals) {
  auto rt = router();
  RouteRequest req;
  // The last user message without a tool call id is the question, and everything before it is
  // history. The message carrying "call_1" is a tool result, so it counts as history although its
  // role is "user".
  req.messages = {ChatMessage{"system", std::string(36, 's'), {}, std::nullopt}, ChatMessage::user("123456789"),
                  ChatMessage{"assistant", std::string(9, 'a'), {}, std::nullopt},
                  ChatMessage{"user", std::string(9, 't'), {}, std::string("call_1")},
                  ChatMessage::user("what is the capital of france")};
  req.context = {Chunk{std::string(36, 'c'), 0.2, std::nullopt}, Chunk{"abc", 0.5, std::nullopt}};
  auto e = analyze_request(*rt, req);
  const RouteSignals& s = e.signals;
  EXPECT_EQ(s.query_tokens, 9u);       // 29 characters
  EXPECT_EQ(s.context_tokens, 11u);    // 10 + 1
  // Each message is rounded up by itself before adding. Pooling the 63 characters would give 63 /
  // 3.6 = 17.5, so 18 instead of 19.
  EXPECT_EQ(s.history_tokens, 19u);    // 10 + 3 + 3 + 3
  EXPECT_EQ(s.total_input_tokens, 39u);
  EXPECT_EQ(s.n_chunks, 2u);
  // The top score is the highest one, not the first: the chunks hold 0.2 and 0.5. As 0.5 is not
  // below the default threshold of 0.3, retrieval is not weak.
  EXPECT_EQ(s.top_score, 0.5);
  EXPECT_FALSE(s.weak_retrieval);

  // One retrieval situation: the chunk scores, how many tools are offered, and the expected top
  // score and weak flag.
  struct Case {
    std::vector<std::optional<double>> scores;
    size_t tools;
    std::optional<double> top;
    bool weak;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No chunks means weak retrieval, unless tools are offered. Chunks that all lack a score give no
  // evidence either way and are not weak. When some have a score, the missing ones are skipped, so
  // 0.1 beside an empty score is still weak. NaN is skipped wherever it stands; the row puts it on
  // both sides of 0.5 because a plain maximum can depend on the order in which NaN is compared.
  for (const Case& c : std::vector<Case>{{{}, 0, std::nullopt, true},
                                         {{}, 1, std::nullopt, false},
                                         {{std::nullopt, std::nullopt}, 0, std::nullopt, false},
                                         {{0.1, std::nullopt}, 0, 0.1, true},
                                         {{0.3}, 0, 0.3, false},  // strictly below the threshold only
                                         {{nan, 0.5, nan}, 0, 0.5, false}}) {
    RouteRequest r = ask("what is the capital of france");
    r.context = scored(c.scores);
    for (size_t i = 0; i < c.tools; ++i) r.tools.push_back(tool("t"));
    auto got = analyze_request(*rt, r).signals;
    EXPECT_EQ(got.top_score, c.top) << c.scores.size();
    EXPECT_EQ(got.weak_retrieval, c.weak) << c.scores.size();
  }
}

// With no user message the question is empty, yet the analysis still produces a full result. The
// assistant's "hello" remains in history as 5 / 3.6, rounded up to 2 tokens. Although there is no
// context, no weak-retrieval reason appears, because chitchat is exempt from that policy.
TEST_F(AnalysisTest, NoUserMessageIsAnEmptyChitchatQuestion) {
  auto rt = router();
  RouteRequest req;
  req.messages = {ChatMessage{"assistant", "hello", {}, std::nullopt}};
  auto e = analyze_request(*rt, req);
  EXPECT_EQ(e.signals.query_tokens, 0u);
  EXPECT_EQ(e.signals.history_tokens, 2u);
  EXPECT_EQ(e.signals.intent, Intent::Chitchat);
  EXPECT_FALSE(e.signals.ambiguous);
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"intent chitchat (heuristic) maps to tier fast",
                                                 "selected f (matches target tier)"}));
}

// Each case: the extra configuration, the request, and the expected tier
// and reasons (the closing "selected" reason left out).
TEST_F(AnalysisTest, TierPoliciesAndReasons) {
  // The two flags default to false, so just the rows that expect clarification or abstention spell
  // them out.
  struct Case {
    std::string name;
    std::string config;
    RouteRequest request;
    Tier tier;
    std::vector<std::string> reasons;
    bool clarify = false;
    bool abstain = false;
  };
  // An under-specified question without context, which would otherwise set off both the ambiguity
  // and the weak-retrieval policy. Forcing the tier must silence both and leave a single reason.
  RouteRequest forced = ask("and for Berlin?");
  forced.tier = Tier::Reasoning;
  // The trailing message has a tool call id, which moves the phase from tool selection to after a
  // tool result. The question is still "weather please", the same as in select_tool, so the phase
  // alone accounts for the different tier.
  RouteRequest after_tool = ask("weather please");
  after_tool.tools = {tool("get_weather")};
  after_tool.messages.push_back(ChatMessage{"user", "sunny", {}, std::string("call_1")});
  RouteRequest select_tool = ask("weather please");
  select_tool.tools = {tool("get_weather")};
  RouteRequest prompt = ask("hi");
  prompt.prompt = "brief,formal";
  RouteRequest overridden = ask("hi");
  overridden.intent = Intent::Code;
  // A score of 0.9 clears the threshold, so weak retrieval can't add a reason of its own. With the
  // confidence check turned off, the intent reason must then stand alone.
  RouteRequest good_context = ask("and for Berlin?");
  good_context.context = scored({0.9});

  // Ambiguity is settled before weak retrieval, and at most one of them acts. "and for Berlin?"
  // has no context, so both could apply: the default asks for clarification and leaves the tier at
  // fast, and on_ambiguous: escalate moves fast to balanced once, not twice. If lookup already
  // maps to reasoning there is no higher tier, so ambiguity adds nothing and the weak-retrieval
  // policy gets its turn. An intent absent from the map takes default_tier but keeps the usual
  // "maps to" wording.
  std::vector<Case> cases = {
      {"weak retrieval escalates", "", ask("what is the capital of france"), Tier::Balanced,
       {"intent lookup (heuristic) maps to tier fast", "weak retrieval (top score None < 0.3) escalates fast to balanced"}},
      {"weak retrieval with a score", "routing: {weak_retrieval: {threshold: 1}}",
       [] {
         // Built in a lambda called on the spot, because this row needs a context that ask()
         // doesn't set. The score 0.25 would be weak under the default threshold too; the
         // configured 1 shows up in the reason text.
         RouteRequest r = ask("what is the capital of france");
         r.context = scored({0.25});
         return r;
       }(),
       Tier::Balanced,
       {"intent lookup (heuristic) maps to tier fast",
        "weak retrieval (top score Some(0.25) < 1) escalates fast to balanced"}},
      {"weak retrieval abstains", "routing: {weak_retrieval: {action: abstain}}", ask("what is the capital of france"),
       Tier::Fast, {"intent lookup (heuristic) maps to tier fast", "weak retrieval: policy says abstain"}, false, true},
      {"weak retrieval ignored", "routing: {weak_retrieval: {action: ignore}}", ask("what is the capital of france"),
       Tier::Fast, {"intent lookup (heuristic) maps to tier fast"}},
      {"chitchat is never weak", "", ask("Hi!"), Tier::Fast, {"intent chitchat (heuristic) maps to tier fast"}},
      {"clarify suppresses weak retrieval", "", ask("and for Berlin?"), Tier::Fast,
       {"intent lookup (heuristic) maps to tier fast", "question is under-specified: will ask for clarification"},
       true},
      {"escalate suppresses weak retrieval", "routing: {confidence: {on_ambiguous: escalate}}", ask("and for Berlin?"),
       Tier::Balanced,
       {"intent lookup (heuristic) maps to tier fast", "question is under-specified: escalates fast to balanced"}},
      {"escalate at reasoning adds nothing, abstain still applies",
       "routing: {confidence: {on_ambiguous: escalate}, weak_retrieval: {action: abstain}, "
       "intents: {lookup: reasoning}}",
       ask("and for Berlin?"), Tier::Reasoning,
       {"intent lookup (heuristic) maps to tier reasoning", "weak retrieval: policy says abstain"}, false, true},
      {"confidence disabled", "routing: {confidence: {enabled: false}}", good_context, Tier::Fast,
       {"intent lookup (heuristic) maps to tier fast"}},
      {"forced tier beats both policies", "", forced, Tier::Reasoning, {"tier forced to reasoning"}},
      {"after a tool result", "", after_tool, Tier::Balanced, {"agent loop phase AfterToolResult maps to tier balanced"}},
      {"tool selection", "", select_tool, Tier::Fast, {"agent loop phase ToolSelect maps to tier fast"}},
      {"agent loop off", "routing: {agent_loop: {enabled: false}}", select_tool, Tier::Fast,
       {"intent lookup (heuristic) maps to tier fast"}},
      {"intent missing from the map", "routing: {intents: {}, default_tier: reasoning}",
       ask("what is the capital of france"), Tier::Reasoning, {"intent lookup (heuristic) maps to tier reasoning"}},
      {"prompt named", "", prompt, Tier::Fast,
       {"skill/agent prompt brief,formal applied", "intent chitchat (heuristic) maps to tier fast"}},
      {"intent override", "", overridden, Tier::Reasoning, {"intent code (override) maps to tier reasoning"}},
  };
  for (const Case& c : cases) {
    // The routing options differ from row to row, so each row needs its own router.
    auto rt = router(c.config);
    auto e = analyze_request(*rt, c.request);
    // This must stop the test: the next line computes end() - 1, which is undefined for an empty
    // vector.
    ASSERT_FALSE(e.reasons.empty()) << c.name;
    std::vector<std::string> reasons(e.reasons.begin(), e.reasons.end() - 1);
    EXPECT_EQ(e.target_tier, c.tier) << c.name;
    EXPECT_EQ(reasons, c.reasons) << c.name;
    EXPECT_EQ(e.clarify, c.clarify) << c.name;
    EXPECT_EQ(e.abstain, c.abstain) << c.name;
    EXPECT_EQ(e.candidates.size(), 3u) << c.name;  // computed whatever the flags
  }
}

// Tools decide first: without any the phase is plain, whatever the messages hold. With tools, a
// last message carrying a call id means a tool result has just arrived, and anything else, even an
// empty list, means a tool is still to be chosen.
TEST_F(AnalysisTest, PhasesFromToolsAndLastMessage) {
  auto rt = router();
  RouteRequest req;
  req.tools = {tool("t")};
  EXPECT_EQ(analyze_request(*rt, req).signals.phase, Phase::ToolSelect);  // no messages at all
  req.messages = {ChatMessage::user("q"), ChatMessage{"user", "r", {}, std::string("c")}};
  EXPECT_EQ(analyze_request(*rt, req).signals.phase, Phase::AfterToolResult);
  // The messages still end in a tool result, so just the missing tools can explain the plain
  // phase.
  req.tools.clear();
  EXPECT_EQ(analyze_request(*rt, req).signals.phase, Phase::Plain);
}

// The order matters, because tests expect rules by their index from 0 to 3. Two literals are split
// after an escape since a hex escape in C++ takes in every hex digit that follows: the "e" after
// \x9F and the "B" after \x9C would otherwise become part of it.
constexpr const char* kRules =
    "routing:\n"
    "  rules:\n"
    "    - {name: refunds, any: [Refund], intent: extraction, tier: balanced}\n"
    "    - {name: lower-pattern, pattern: 'shipping', tier: reasoning}\n"
    "    - {name: caseless, pattern: '(?i)invoice'}\n"
    "    - {name: stra\xC3\x9F" "e, any: ['STRASSE', '\xC3\x9C" "BER']}\n";

// Keywords are compared with both sides in lower case, so "Refund" finds "REFUND". Patterns see
// the question unchanged, so 'shipping' misses "SHIPPING" and a rule needs an inline (?i) to
// ignore case.
TEST_F(AnalysisTest, RulesMatchKeywordsLoweredAndPatternsAsWritten) {
  auto rt = router(kRules);
  struct Case {
    std::string question;
    std::optional<size_t> rule;
  };
  for (const Case& c : std::vector<Case>{{"how do I get a REFUND?", 0},
                                         {"when does shipping start", 1},
                                         {"when does SHIPPING start", std::nullopt},
                                         {"where is my INVOICE", 2},
                                         {"\xC3\xBC" "ber alles", 3},  // ÜBER lowered fully to über
                                         {"nothing here", std::nullopt}}) {
    EXPECT_EQ(match_rule(*rt, c.question), c.rule) << c.question;
  }

  // The rule's tier is a starting point, not a final answer. The rule sets balanced, and because
  // the request has no context, weak retrieval then lifts it to reasoning.
  auto e = analyze_request(*rt, ask("how do I get a REFUND?"));
  EXPECT_EQ(e.signals.intent, Intent::Extraction);
  EXPECT_EQ(e.signals.intent_source, IntentSource::Rule);
  EXPECT_EQ(e.signals.matched_rule, "refunds");
  EXPECT_EQ(e.reasons[0], "rule 'refunds' sets tier balanced (intent extraction)");
  EXPECT_EQ(e.reasons[1], "weak retrieval (top score None < 0.3) escalates balanced to reasoning");

  // A rule without intent: the heuristic decides, the rule is still named.
  auto p = analyze_request(*rt, ask("compare shipping options"));
  EXPECT_EQ(p.signals.intent_source, IntentSource::Heuristic);
  EXPECT_EQ(p.signals.matched_rule, "lower-pattern");
  EXPECT_EQ(p.reasons.front(), "rule 'lower-pattern' sets tier reasoning (intent synthesis)");

  // An overriding intent keeps the rule's tier.
  RouteRequest over = ask("how do I get a REFUND?");
  over.intent = Intent::Code;
  EXPECT_EQ(analyze_request(*rt, over).reasons.front(), "rule 'refunds' sets tier balanced (intent code)");

  // The empty keyword matches every question.
  auto any = router("routing: {rules: [{name: all, any: ['']}]}");
  EXPECT_EQ(match_rule(*any, ""), 0u);
}

// Keyword and pattern matching over single-rule and ordered rule lists: full
// Unicode lower-casing for keywords, patterns as written and unanchored.
TEST_F(AnalysisTest, MatchRuleCases) {
  // The rules field is a YAML flow list that is placed inside "routing: {rules: ...}", so it has
  // to be valid in that position.
  struct Case {
    std::string rules;
    std::string question;
    std::optional<size_t> match;
  };
  // Keywords match as substrings, so "sql" is found in "NoSQL", and either a keyword or the
  // pattern is enough: "ORDER please" matches although '^never$' does not. When two rules fit, the
  // lower index wins, so "y" gives 1 and not 2. An empty keyword list matches nothing, unlike a
  // list holding an empty keyword. The sigma row fails if letters are lowered one by one, since
  // the final form depends on the position in the word.
  const Case cases[] = {
      {"[{name: sql, any: [sql]}]", "Is NoSQL faster?", 0},
      {"[{name: none, any: []}]", "anything", std::nullopt},
      {"[{name: fr, any: ['\xC3\x89" "COLE']}]", "O\xC3\xB9 est l'\xC3\xA9" "cole ?", 0},
      // A capital sigma at the end of a word lowers to the final form.
      {"[{name: el, any: ['\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82']}]", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", 0},
      {"[{name: cs, pattern: 'Order \\d+'}]", "order 42", std::nullopt},
      {"[{name: cs, pattern: 'Order \\d+'}]", "my Order 42 please", 0},
      {"[{name: kw, any: [order], pattern: '^never$'}]", "ORDER please", 0},
      {"[{name: named, pattern: 'id (?<n>\\d+)'}]", "id 7", 0},
      {"[{name: a, any: [x]}, {name: b, any: [y]}, {name: c, any: [y]}]", "y", 1},
      {"[{name: a, any: [x]}, {name: b, pattern: 'y'}]", "zzz", std::nullopt},
      // A pattern that does not compile leaves the rule to its keywords.
      {"[{name: bad, any: [kw], pattern: '(?<a-b>x)'}]", "a-b x", std::nullopt},
      {"[{name: bad, any: [kw], pattern: '(?<a-b>x)'}]", "a KW here", 0},
  };
  for (const auto& c : cases) {
    auto rt = router("routing: {rules: " + c.rules + "}\n");
    EXPECT_EQ(match_rule(*rt, c.question), c.match) << c.rules << " / " << c.question;
  }
}

// The arguments of a rule's tool call: captures of named groups (either
// spelling) fill placeholders, JSON-escaped; anything else stays as written.
TEST_F(AnalysisTest, RuleToolArgumentsFromCaptures) {
  // The arguments field is YAML as written in a config, and text is the JSON expected after
  // filling in the captures.
  struct Case {
    std::string pattern;  // empty for a keyword-only rule
    std::string arguments;
    std::string question;
    std::string text;
  };
  // A group that took no part in the match leaves its placeholder, but one that matched nothing
  // fills in an empty string: '[{{id}}]' becomes "[]". Groups are found by name, so {{1}} stays.
  // Filled-in text is not scanned again: with a = "{{b}}" and b = "B", "{{a}}/{{b}}/{{a}}" gives
  // "{{b}}/B/{{b}}". In {{{id}}} the inner pair is the placeholder, leaving "{7}". Values that
  // aren't strings keep their type, so n stays 1 without quotes, and empty arguments are written
  // as null.
  const Case cases[] = {
      {"order (?P<id>\\d+)", "{id: '{{id}}', n: 1}", "order 42", R"({"id":"42","n":1})"},
      {"order (?<id>\\d+)", "{id: '{{id}}'}", "order 42", R"({"id":"42"})"},
      {"name (?P<n>.+)", "{q: '{{n}}'}", "name a\"b\\c\x01\t", R"({"q":"a\"b\\c\u0001\t"})"},
      {"(?P<a>x)|(?P<b>y)", "['{{a}}', '{{b}}']", "y", R"(["{{a}}","y"])"},
      {"(\\d+)", "['{{1}}']", "42", R"(["{{1}}"])"},
      {"^never$", "{id: '{{id}}'}", "order 42", R"({"id":"{{id}}"})"},
      {"", "{id: '{{id}}'}", "order 42", R"({"id":"{{id}}"})"},
      {"(?P<a>.*) and (?P<b>.*)", "'{{a}}/{{b}}/{{a}}'", "{{b}} and B", R"("{{b}}/B/{{b}}")"},
      {"(?P<id>\\d*)x", "'[{{id}}]'", "x", R"("[]")"},
      {"(?P<id>\\d+)", "", "7", "null"},
      {"(?P<id>\\d+)", "'{{{id}}}'", "7", R"("{7}")"},
  };
  for (const auto& c : cases) {
    // The text is block-style YAML, so the indentation of the appended lines must line up with
    // "name" and "any". The "order" keyword keeps the rule usable in rows with an empty pattern.
    std::string yaml = "routing:\n  rules:\n    - name: r\n      any: [order]\n";
    if (!c.pattern.empty()) yaml += "      pattern: '" + c.pattern + "'\n";
    yaml += "      respond_with_tool:\n        name: t\n        arguments: " + c.arguments + "\n";
    auto rt = router(yaml);
    // The rule index is passed directly, so the arguments are produced even for questions such as
    // "x" that don't contain the keyword.
    EXPECT_EQ(rule_tool_arguments(*rt, 0, c.question), c.text) << c.pattern << " / " << c.question;
  }
  // A rule without a tool gives an empty string, which differs from the "null" of a tool whose
  // arguments are empty.
  auto no_tool = router("routing: {rules: [{name: r, pattern: '(?P<id>\\d+)'}]}\n");
  EXPECT_EQ(rule_tool_arguments(*no_tool, 0, "1"), "");
}

TEST(RulePlaceholders, EscapeAndSubstitute) {
  EXPECT_EQ(json_escape_content(std::string("a\"b\\c\b\f\n\r\t\x1f\x7f/\xC3\xA9") + '\0'),
            "a\\\"b\\\\c\\b\\f\\n\\r\\t\\u001f\x7f/\xC3\xA9\\u0000");
  // Three outcomes in one string: a known name is replaced, an unknown one stays, and an opening
  // "{{" that is not closed stays too.
  EXPECT_EQ(substitute_placeholders("{{a}}{{b}}{{a", {{"a", "1"}}), "1{{b}}{{a");
  EXPECT_EQ(substitute_placeholders("{{a}}", {}), "{{a}}");
}

// Rule 0 has no tool and comes first, so it can shadow rule 1. The city group takes everything up
// to a question mark, including any "!", so the group named unused never takes part and {{unused}}
// stays in the output.
constexpr const char* kToolRules =
    "routing:\n"
    "  rules:\n"
    "    - name: no-tool\n"
    "      any: [forecast]\n"
    "    - name: weather\n"
    "      pattern: 'weather in (?P<city>[^?]+)(?P<unused>!)?'\n"
    "      any: [Wetter]\n"
    "      respond_with_tool:\n"
    "        name: get_weather\n"
    "        arguments: {city: '{{city}}', units: metric, note: '{{unused}}', again: 'in {{city}}'}\n";

TEST_F(AnalysisTest, RuleToolCallFromFirstMatchingRule) {
  auto rt = router(kToolRules);
  // Runs the two steps in the order callers need: the analysis first, since rule_tool_call reads
  // the phase and the matched rule from its result.
  auto call = [&](RouteRequest req) {
    auto e = analyze_request(*rt, req);
    return rule_tool_call(*rt, req, e);
  };
  RouteRequest req = ask("weather in Paris");
  req.tools = {tool("search"), tool("get_weather")};
  auto first = call(req);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->tool_calls.size(), 1u);
  const ToolCall& tc = first->tool_calls[0];
  EXPECT_EQ(tc.name, "get_weather");
  // The keys keep the order of the configuration, and a placeholder inside longer text is replaced
  // in place, as in "in Paris".
  EXPECT_EQ(tc.arguments, R"({"city":"Paris","units":"metric","note":"{{unused}}","again":"in Paris"})");
  // Five characters of "call_" plus 32 lower-case hex digits make 37.
  ASSERT_EQ(tc.id.size(), 37u);
  EXPECT_EQ(tc.id.substr(0, 5), "call_");
  EXPECT_EQ(tc.id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // The reply comes from the rule, so the answer and model name are empty and the source appears
  // as "rule:" plus the rule name, both here and in the single attempt.
  EXPECT_EQ(first->served_by, "rule:weather");
  EXPECT_EQ(first->answer, "");
  EXPECT_EQ(first->model, "");
  ASSERT_EQ(first->attempts.size(), 1u);
  EXPECT_EQ(first->attempts[0].model, "rule:weather");
  EXPECT_EQ(first->attempts[0].outcome, AttemptOutcome::Ok);
  EXPECT_EQ(first->attempts[0].detail, "deterministic tool call from rule");
  EXPECT_EQ(first->attempts[0].latency_ms, 0u);
  EXPECT_EQ(first->confidence.score, 1.0);
  EXPECT_EQ(first->confidence.grounding, 1.0);
  EXPECT_FALSE(first->confidence.verifier.has_value());
  EXPECT_FALSE(first->cache.has_value());
  EXPECT_EQ(first->decision.signals.matched_rule, "weather");
  // The same request gives a different id the second time, so ids can't be used to recognise
  // repeated requests.
  EXPECT_NE(call(req)->tool_calls[0].id, tc.id);

  // Captured quotes and backslashes stay valid JSON.
  RouteRequest quoted = ask("weather in \"New\\York\"");
  quoted.tools = req.tools;
  EXPECT_EQ(call(quoted)->tool_calls[0].arguments,
            R"({"city":"\"New\\York\"","units":"metric","note":"{{unused}}","again":"in \"New\\York\""})");

  // Matched by keyword only: the placeholders stay as written.
  RouteRequest keyword = ask("Wetter morgen");
  keyword.tools = req.tools;
  EXPECT_EQ(call(keyword)->tool_calls[0].arguments,
            R"({"city":"{{city}}","units":"metric","note":"{{unused}}","again":"in {{city}}"})");

  // No result: wrong phase, tool not offered, or the first match has no tool.
  RouteRequest plain = ask("weather in Paris");
  EXPECT_FALSE(call(plain).has_value());
  RouteRequest after = req;
  // Once a tool result is the last message the rule must stay quiet; otherwise the same question
  // would produce the same call again instead of an answer.
  after.messages.push_back(ChatMessage{"user", "{}", {}, std::string("call_x")});
  EXPECT_FALSE(call(after).has_value());
  RouteRequest other_tool = ask("weather in Paris");
  // The offered tool must have exactly the configured name; sharing a prefix is not enough.
  other_tool.tools = {tool("get_weather_v2")};
  EXPECT_FALSE(call(other_tool).has_value());
  // The question fits both rules. Rule 0 wins and has no tool, and the search does not go on to
  // rule 1.
  RouteRequest earlier = ask("forecast: weather in Paris");
  earlier.tools = req.tools;
  EXPECT_FALSE(call(earlier).has_value());

  // The rule is the one the analysis matched; it is not matched again.
  RouteExplanation e = analyze_request(*rt, req);
  EXPECT_EQ(e.matched_rule_index, std::optional<size_t>(1));
  // The signals still name "weather" after this, so the empty result shows that the index, not the
  // name, selects the rule.
  e.matched_rule_index.reset();
  EXPECT_FALSE(rule_tool_call(*rt, req, e).has_value());
  e.matched_rule_index = 7;  // out of range: no rule
  EXPECT_FALSE(rule_tool_call(*rt, req, e).has_value());
}

// The shipped example's weather rule: the city is the words after the first
// "in" or "for", up to punctuation, the end of the question, or a word of
// time or a conjunction that follows it.
TEST_F(AnalysisTest, ShippedWeatherRuleTakesTheFirstCityAlone) {
  // This reads the example configuration from the source tree, so editing its weather rule can
  // fail this test. ZELPHGW_SOURCE_DIR must be defined by the build.
  auto config = load_config(std::string(ZELPHGW_SOURCE_DIR) + "/examples/zelphgw.yaml");
  ASSERT_TRUE(config.ok()) << config.error().chain_text();
  auto rt = Router::offline(std::move(config).value(), ioc_.get_executor());
  ASSERT_TRUE(rt.ok());
  // The captured city ends before "today", "tomorrow", "this week", "right now", "on" and "and",
  // and before a comma or question mark. Hyphens, apostrophes and inner spaces belong to it. In
  // "for today in Berlin" the time word after "for" is passed over and the city comes from "in".
  const std::pair<const char*, const char*> cases[] = {
      {"What is the weather in Paris?", "Paris"},
      {"What is the weather in New York today?", "New York"},
      {"What is the weather in Paris tomorrow and in Rome?", "Paris"},
      {"What's the weather like in San Francisco this week?", "San Francisco"},
      {"weather for Rio de Janeiro tonight", "Rio de Janeiro"},
      {"Weather for today in Berlin?", "Berlin"},
      {"What is the weather in New York and Boston?", "New York"},
      {"What is the weather in Paris, France?", "Paris"},
      {"What is the weather in Paris right now?", "Paris"},
      {"How is the weather in Stoke-on-Trent", "Stoke-on-Trent"},
      {"the weather in Martha's Vineyard on Sunday", "Martha's Vineyard"},
  };
  for (const auto& [question, city] : cases) {
    RouteRequest req = ask(question);
    req.tools = {tool("get_weather")};
    // The first star unwraps the result and the second follows the pointer to the router.
    const RouteExplanation e = analyze_request(**rt, req);
    auto call = rule_tool_call(**rt, req, e);
    ASSERT_TRUE(call.has_value()) << question;
    ASSERT_EQ(call->tool_calls.size(), 1u) << question;
    // The whole argument text is compared, so an extra key or a trailing space after the city
    // would fail.
    EXPECT_EQ(call->tool_calls[0].arguments, std::string(R"({"city":")") + city + "\"}") << question;
  }
}

}  // namespace
}  // namespace zelph
