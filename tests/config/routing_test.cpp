// The routing section and its sub-records: every default, per-key defaults,
// lists and tables that replace their default whole, the reading errors, and
// the "counts as" accessors.
#include "config/routing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "util/text.hpp"

namespace zelph {
namespace {

// Feeds short `routing` sections to parse_config and compares the resulting records, accessor
// results and error texts with exact expectations. `routing` wraps a section into a complete
// document and hands back its record or the error, and `routing_error` reduces that result to one
// string for the table of failing inputs. `dump` turns a record into text through `list` and
// `opt`, so a whole record is compared in one check, while the two grounding texts are checked
// separately. The tests share no state and can run in any order.
std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  // The bar goes before each item but the first, so {"a", "b"} gives [a|b] and an empty list gives
  // []. A space would not do as separator, because hedge phrases contain spaces and the dump also
  // puts spaces between keys.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out + "]";
}
template <typename T>
std::string opt(const std::optional<T>& v) {
  // One template serves texts, integers and floating-point values, since each is formatted with a
  // plain {}. An optional without a value becomes the word none, as in after_ms=none.
  return v ? fmt::format("{}", *v) : "none";
}

// Every key in declared order, one line per record, so a changed default shows
// up as a text diff. The grounding texts are checked on their own.
std::string dump(const RoutingConfig& r) {
  // The pairs come out in the table's own iteration order, not the order of the YAML text. In
  // EveryKey `code` is written before `lookup`, yet the dump gives lookup=reasoning,code=fast.
  std::string intents;
  for (const auto& [intent, tier] : r.intents) {
    intents += fmt::format("{}{}={}", intents.empty() ? "" : ",", intent_text(intent), tier_name(tier));
  }
  const auto& l = r.learned_routes;
  const auto& s = r.speculative_answer;
  const auto& c = r.confidence;
  std::string out;
  // Rules are reduced to their number here; rules_test.cpp checks what each one contains.
  out += fmt::format("rules={}\n", r.rules.size());
  out += fmt::format(
      "learned_routes: enabled={} ttl_secs={} max_routes={} min_similarity={} min_observations={} allow_tools={} "
      "deny_arg_names={} max_arg_len={} vocab={} vocab_file={} persist_path={} persist_interval_secs={}\n",
      l.enabled, l.ttl_secs, l.max_routes, l.min_similarity, l.min_observations, list(l.allow_tools),
      list(l.deny_arg_names), l.max_arg_len, list(l.vocab), opt(l.vocab_file), opt(l.persist_path),
      l.persist_interval_secs);
  out += fmt::format("speculative_answer: enabled={} ttl_secs={} tool_name={} max_rows={}\n", s.enabled, s.ttl_secs,
                     s.tool_name, s.max_rows);
  out += fmt::format("hedge: after_ms={}\n", opt(r.hedge.after_ms));
  out += fmt::format("agent_loop: enabled={} tool_select={} after_tool_result={}\n", r.agent_loop.enabled,
                     tier_name(r.agent_loop.tool_select), tier_name(r.agent_loop.after_tool_result));
  out += fmt::format(
      "confidence: enabled={} threshold={} verifier={} verify_below={} verifier_timeout_ms={} on_ambiguous={}\n",
      c.enabled, c.threshold, opt(c.verifier), c.verify_below, c.verifier_timeout_ms,
      on_ambiguous_name(c.on_ambiguous));
  out += fmt::format("default_tier={}\nintents={}\n", tier_name(r.default_tier), intents);
  out += fmt::format("weak_retrieval: threshold={} action={}\n", r.weak_retrieval.threshold,
                     weak_retrieval_action_name(r.weak_retrieval.action));
  out += fmt::format("cascade: enabled={} stop_on_invalid_request={} max_steps={} hedge_phrases={}\n",
                     r.cascade.enabled, r.cascade.stop_on_invalid_request, r.cascade.max_steps,
                     list(r.cascade.hedge_phrases));
  // An unset max_cost_usd prints none, which keeps "no limit given" apart from a limit of 0. The
  // other four are plain numbers, so a 0 here is a stored 0.
  out += fmt::format(
      "max_cost_usd={} error_cooldown_secs={} default_max_tokens={} default_timeout_secs={} max_latency_ms={}\n",
      opt(r.max_cost_usd), r.error_cooldown_secs, r.default_max_tokens, r.default_timeout_secs, r.max_latency_ms);
  return out;
}

Result<RoutingConfig> routing(std::string_view section) {
  auto r = parse_config(fmt::format("providers:\nmodels:\n{}", section));
  if (!r.ok()) return r.error();
  return r->routing;
}

// A section that parses gives the marker <ok> instead of a message, so a case that should have
// failed shows up as an ordinary text mismatch and error() is not called on a successful result.
std::string routing_error(std::string_view section) {
  auto r = routing(section);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(RoutingConfig, Defaults) {
  // Written out by hand, so that changing a default in the record also means changing it here.
  // Where a number is a duration, it is in the unit its key names: ttl_secs=2592000 is 30 days of
  // 86400 seconds.
  const std::string expected =
      "rules=0\n"
      "learned_routes: enabled=false ttl_secs=2592000 max_routes=5000 min_similarity=0.93 min_observations=2 "
      "allow_tools=[] deny_arg_names=[code|sql|query|script|program|command|expression|statement|source] "
      "max_arg_len=80 vocab=[] vocab_file=none persist_path=none persist_interval_secs=60\n"
      "speculative_answer: enabled=false ttl_secs=900 tool_name=zelph_answer_template max_rows=50\n"
      "hedge: after_ms=none\n"
      "agent_loop: enabled=true tool_select=fast after_tool_result=balanced\n"
      "confidence: enabled=true threshold=0.55 verifier=none verify_below=0.85 verifier_timeout_ms=3000 "
      "on_ambiguous=clarify\n"
      "default_tier=balanced\n"
      "intents=lookup=fast,extraction=fast,summarization=balanced,synthesis=balanced,reasoning=reasoning,"
      "multi_hop=reasoning,code=reasoning,chitchat=fast\n"
      "weak_retrieval: threshold=0.3 action=escalate\n"
      "cascade: enabled=true stop_on_invalid_request=true max_steps=2 hedge_phrases=[i don't know|i do not know|"
      "not enough information|cannot determine|can't determine|does not contain|doesn't contain|no information|"
      "not mentioned in the|unable to answer]\n"
      "max_cost_usd=none error_cooldown_secs=30 default_max_tokens=2048 default_timeout_secs=60 max_latency_ms=90000\n";
  // This record is built without any YAML, so the comparison covers the record's own initial
  // values. The loop at the end of the test then ties the reader to the same record.
  const RoutingConfig d;
  EXPECT_EQ(dump(d), expected);

  // The length together with the opening, a phrase from the middle and the ending pins each
  // grounding text without repeating it. The counts given to substr match the literals beside them
  // (30, 20 and 12 characters), so a changed literal needs a changed count.
  EXPECT_EQ(char_count(d.grounding_strict), 373u);
  EXPECT_EQ(char_count(d.grounding_open), 219u);
  EXPECT_EQ(d.grounding_strict.substr(0, 30), "Answer only from the retrieved");
  EXPECT_NE(d.grounding_strict.find("start with \"I don't know\", then"), std::string::npos);
  EXPECT_EQ(d.grounding_strict.substr(d.grounding_strict.size() - 20), "text does not state.");
  EXPECT_EQ(d.grounding_open.substr(d.grounding_open.size() - 12), "the context.");

  // Absent, empty and key-less sections all give the default record.
  for (std::string_view section : {"", "routing:\n", "routing: {}\n",
                                   "routing:\n  confidence:\n  weak_retrieval:\n  cascade:\n  learned_routes:\n"
                                   "  speculative_answer:\n  hedge:\n  agent_loop:\n  unknown: [1, 2]\n"}) {
    // In the last section each sub-record key stands without a value and counts as a record with
    // no keys, so its defaults stay. A written null such as `confidence: ~` is an error instead,
    // as ReadingErrors shows. The key `unknown` with its list is skipped.
    auto r = routing(section);
    // The result may be dereferenced only after a successful parse. A failure here leaves the
    // whole test, so the sections after it are not tried.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, d) << section;
  }
}

TEST(RoutingConfig, EveryKey) {
  // Each value differs from its default, so a key that the reader dropped would show in the dump.
  // Several lie outside a sensible range (threshold 2, verify_below -1, a cost of -0.5, an
  // infinite threshold) and still parse, which shows that reading checks the type of these values
  // and not their range. 4294967295 is the largest u32; one more is refused in ReadingErrors.
  auto r = routing(
      "routing:\n"
      "  rules: [{name: r1}]\n"
      "  learned_routes: {enabled: true, ttl_secs: 0, max_routes: 0, min_similarity: 1, min_observations: 0,\n"
      "    allow_tools: [t], deny_arg_names: [Code], max_arg_len: 3, vocab: [acme], vocab_file: v.txt,\n"
      "    persist_path: routes.json, persist_interval_secs: 1}\n"
      "  speculative_answer: {enabled: true, ttl_secs: 0, tool_name: plan, max_rows: 5}\n"
      "  hedge: {after_ms: 250}\n"
      "  agent_loop: {enabled: false, tool_select: reasoning, after_tool_result: fast}\n"
      "  confidence: {enabled: false, threshold: 2, verifier: judge, verify_below: -1, verifier_timeout_ms: 0,\n"
      "    on_ambiguous: escalate}\n"
      "  default_tier: fast\n"
      "  intents: {code: fast, lookup: fast, lookup: reasoning}\n"
      "  weak_retrieval: {threshold: .inf, action: abstain}\n"
      "  cascade: {enabled: false, stop_on_invalid_request: false, max_steps: 0, hedge_phrases: [Maybe]}\n"
      "  max_cost_usd: -0.5\n"
      "  error_cooldown_secs: 0\n"
      "  default_max_tokens: 4294967295\n"
      "  default_timeout_secs: 0\n"
      "  max_latency_ms: 0\n"
      "  grounding_strict: ''\n"
      "  grounding_open: open\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // `lookup` is given twice in the intents table and the later value wins, giving
  // lookup=reasoning. This differs from the fields of a record, where a repeated key is an error.
  // The list entries Code and Maybe keep their capitals, so reading does not change case.
  EXPECT_EQ(dump(*r),
            "rules=1\n"
            "learned_routes: enabled=true ttl_secs=0 max_routes=0 min_similarity=1 min_observations=0 "
            "allow_tools=[t] deny_arg_names=[Code] max_arg_len=3 vocab=[acme] vocab_file=v.txt "
            "persist_path=routes.json persist_interval_secs=1\n"
            "speculative_answer: enabled=true ttl_secs=0 tool_name=plan max_rows=5\n"
            "hedge: after_ms=250\n"
            "agent_loop: enabled=false tool_select=reasoning after_tool_result=fast\n"
            "confidence: enabled=false threshold=2 verifier=judge verify_below=-1 verifier_timeout_ms=0 "
            "on_ambiguous=escalate\n"
            "default_tier=fast\n"
            "intents=lookup=reasoning,code=fast\n"
            "weak_retrieval: threshold=inf action=abstain\n"
            "cascade: enabled=false stop_on_invalid_request=false max_steps=0 hedge_phrases=[Maybe]\n"
            "max_cost_usd=-0.5 error_cooldown_secs=0 default_max_tokens=4294967295 default_timeout_secs=0 "
            "max_latency_ms=0\n");
  // A quoted empty text is a value of its own and replaces the default text; it does not bring the
  // default back.
  EXPECT_EQ(r->grounding_strict, "");
  EXPECT_EQ(r->grounding_open, "open");

  // The values as used.
  EXPECT_EQ(r->learned_routes.effective_ttl_secs(), 1u);
  // The record keeps the number as written, so the dump above shows max_routes=0, and the accessor
  // raises it to its floor when it is used. The floor is 1 for these accessors except the persist
  // interval, where the configured 1 becomes 5.
  EXPECT_EQ(r->learned_routes.effective_max_routes(), 1u);
  EXPECT_EQ(r->learned_routes.effective_min_observations(), 1u);
  EXPECT_EQ(r->learned_routes.effective_persist_interval_secs(), 5u);
  EXPECT_EQ(r->speculative_answer.effective_ttl_secs(), 1u);
  EXPECT_EQ(r->effective_max_latency_ms(), 1u);
  // Values above the floor must pass through the accessors unchanged, which the default record
  // shows: 60 seconds stays 60, and 2 observations stay 2.
  const RoutingConfig d;
  EXPECT_EQ(d.learned_routes.effective_ttl_secs(), 2592000u);
  EXPECT_EQ(d.learned_routes.effective_max_routes(), 5000u);
  EXPECT_EQ(d.learned_routes.effective_min_observations(), 2u);
  EXPECT_EQ(d.learned_routes.effective_persist_interval_secs(), 60u);
  EXPECT_EQ(d.speculative_answer.effective_ttl_secs(), 900u);
  EXPECT_EQ(d.effective_max_latency_ms(), 90000u);
}

TEST(RoutingConfig, PerKeyDefaultsAndWholeReplacement) {
  // `max_cost` is not a key of the section (the real one is `max_cost_usd`), so it is skipped
  // without an error and the cost limit must stay unset.
  auto r = routing(
      "routing:\n"
      "  confidence: {threshold: 0.7}\n"
      "  cascade: {max_steps: 5}\n"
      "  intents: {code: fast}\n"
      "  max_cost: 3\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Starting from the defaults and changing three fields states the rule directly: a record merges
  // key by key, so cascade keeps its phrases and flags when only max_steps is given. The intents
  // table does not merge; its single entry replaces all eight default ones.
  RoutingConfig expected;
  expected.confidence.threshold = 0.7;
  expected.cascade.max_steps = 5;
  expected.intents = {{Intent::Code, Tier::Fast}};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->tier_for(Intent::Code), Tier::Fast);
  // Lookup is missing from the replaced table, so tier_for falls back to default_tier, which is
  // balanced here. Had the tables been merged, the answer would be the default table's fast.
  EXPECT_EQ(r->tier_for(Intent::Lookup), Tier::Balanced);

  // An empty list or table is empty, not the default.
  auto empty = routing("routing:\n  intents:\n  default_tier: reasoning\n  cascade: {hedge_phrases: }\n  rules:\n");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->intents.empty());
  // With an empty table every intent takes default_tier, so Lookup gives the reasoning tier set in
  // this section.
  EXPECT_EQ(empty->tier_for(Intent::Lookup), Tier::Reasoning);
  EXPECT_TRUE(empty->cascade.hedge_phrases.empty());
  // Emptying one list of a record leaves its other keys at their defaults.
  EXPECT_TRUE(empty->cascade.enabled);
  EXPECT_TRUE(empty->rules.empty());
  // The explicit forms [] and {} must give the same result as a key with no value.
  auto empty_seq = routing("routing:\n  cascade: {hedge_phrases: []}\n  intents: {}\n");
  ASSERT_TRUE(empty_seq.ok());
  EXPECT_TRUE(empty_seq->cascade.hedge_phrases.empty());
  EXPECT_TRUE(empty_seq->intents.empty());

  // default_tier alone keeps the default table.
  auto fast = routing("routing:\n  default_tier: fast\n");
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast->intents, default_intent_tiers());
  // The default table still has an entry for Code, and an entry wins over default_tier, so the
  // answer is reasoning although default_tier is fast.
  EXPECT_EQ(fast->tier_for(Intent::Code), Tier::Reasoning);

  // Optional keys: null words and empty values are none.
  for (std::string_view section :
       {"routing:\n  max_cost_usd: ~\n  confidence: {verifier: null}\n  hedge: {after_ms: }\n"
        "  learned_routes: {vocab_file: NULL, persist_path: Null}\n",
        "routing:\n  max_cost_usd:\n  hedge:\n  learned_routes:\n    vocab_file:\n    persist_path: ~\n"}) {
    // The null words are tried in several spellings (~, null, NULL, Null) beside keys with no
    // value. For an optional key both mean unset, while for a plain number such as max_latency_ms
    // a null is a type error.
    auto n = routing(section);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, RoutingConfig{}) << section;
  }

  // A list written with no value drops the default deny names.
  auto deny = routing("routing:\n  learned_routes:\n    deny_arg_names:\n    allow_tools:\n");
  // The two lists start from different defaults: deny_arg_names has nine names to lose, and
  // allow_tools is empty already.
  ASSERT_TRUE(deny.ok()) << deny.error().message();
  EXPECT_TRUE(deny->learned_routes.deny_arg_names.empty());
  EXPECT_TRUE(deny->learned_routes.allow_tools.empty());
}

// Each message is compared whole: the path of the key, the reason and the position. The path goes
// as deep as the reader got, so a bad value names its key (routing.intents.code), while an unknown
// key in the intents table stops at routing.intents.
TEST(RoutingConfig, ReadingErrors) {
  // `section` is the text given to `routing`, and `message` is the complete expected error,
  // counted in lines of the wrapped document.
  struct Case {
    std::string section;
    std::string message;
  };
  const Case cases[] = {
      {"routing: ~\n", "routing: invalid type: unit value, expected struct RoutingConfig at line 3 column 10"},
      {"routing: null\n", "routing: invalid type: unit value, expected struct RoutingConfig at line 3 column 10"},
      {"routing: ''\n", "routing: invalid type: string \"\", expected struct RoutingConfig at line 3 column 10"},
      {"routing: []\n", "routing: invalid type: sequence, expected struct RoutingConfig at line 3 column 10"},
      {"routing:\n  confidence: ~\n",
       "routing.confidence: invalid type: unit value, expected struct ConfidenceConfig at line 4 column 15"},
      {"routing:\n  weak_retrieval: []\n",
       "routing.weak_retrieval: invalid type: sequence, expected struct WeakRetrieval at line 4 column 19"},
      {"routing:\n  cascade: x\n",
       "routing.cascade: invalid type: string \"x\", expected struct Cascade at line 4 column 12"},
      {"routing:\n  learned_routes: ~\n",
       "routing.learned_routes: invalid type: unit value, expected struct LearnedRoutes at line 4 column 19"},
      {"routing:\n  speculative_answer: [1]\n",
       "routing.speculative_answer: invalid type: sequence, expected struct SpeculativeAnswer at line 4 column 23"},
      {"routing:\n  hedge: null\n", "routing.hedge: invalid type: unit value, expected struct Hedge at line 4 column 10"},
      {"routing:\n  agent_loop: 1\n",
       "routing.agent_loop: invalid type: integer `1`, expected struct AgentLoop at line 4 column 15"},
      {"routing:\n  confidence: {on_ambiguous: ask}\n",
       "routing.confidence.on_ambiguous: unknown variant `ask`, expected one of `clarify`, `escalate`, `ignore` at "
       "line 4 column 30"},
      {"routing:\n  weak_retrieval: {action: refuse}\n",
       "routing.weak_retrieval.action: unknown variant `refuse`, expected one of `escalate`, `abstain`, `ignore` at "
       "line 4 column 28"},
      {"routing:\n  intents: {coding: fast}\n",
       "routing.intents: unknown variant `coding`, expected one of `lookup`, `extraction`, `summarization`, "
       "`synthesis`, `reasoning`, `multi_hop`, `code`, `chitchat` at line 4 column 13"},
      {"routing:\n  intents: {code: slow}\n",
       "routing.intents.code: unknown variant `slow`, expected one of `fast`, `balanced`, `reasoning` at line 4 "
       "column 19"},
      {"routing:\n  intents: ~\n", "routing.intents: invalid type: unit value, expected a map at line 4 column 12"},
      {"routing:\n  error_cooldown_secs: 1\n  error_cooldown_secs: 2\n",
       "routing: duplicate field `error_cooldown_secs` at line 4 column 3"},
      {"routing:\n  cascade: {max_steps: 1, max_steps: 2}\n",
       "routing.cascade: duplicate field `max_steps` at line 4 column 12"},
      {"routing:\n  default_max_tokens: 4294967296\n",
       "routing.default_max_tokens: invalid value: integer `4294967296`, expected u32 at line 4 column 23"},
      {"routing:\n  cascade: {max_steps: -1}\n",
       "routing.cascade.max_steps: invalid type: integer `-1`, expected usize at line 4 column 24"},
      {"routing:\n  max_latency_ms: ~\n",
       "routing.max_latency_ms: invalid type: unit value, expected u64 at line 4 column 19"},
      {"routing:\n  cascade: {enabled: ~}\n",
       "routing.cascade.enabled: invalid type: unit value, expected a boolean at line 4 column 22"},
      {"routing:\n  agent_loop: {tool_select: ~}\n",
       "routing.agent_loop.tool_select: unknown variant `~`, expected one of `fast`, `balanced`, `reasoning` at line "
       "4 column 29"},
      {"routing:\n  learned_routes: {ttl_secs: }\n",
       "routing.learned_routes.ttl_secs: invalid type: unit value, expected u64 at line 4 column 30"},
      {"routing:\n  learned_routes: {max_routes: '5'}\n",
       "routing.learned_routes.max_routes: invalid type: string \"5\", expected usize at line 4 column 32"},
      {"routing:\n  learned_routes: {min_similarity: high}\n",
       "routing.learned_routes.min_similarity: invalid type: string \"high\", expected f64 at line 4 column 36"},
      {"routing:\n  speculative_answer: {tool_name: [a]}\n",
       "routing.speculative_answer.tool_name: invalid type: sequence, expected a string at line 4 column 35"},
      {"routing:\n  hedge: {after_ms: -5}\n",
       "routing.hedge.after_ms: invalid type: integer `-5`, expected u64 at line 4 column 21"},
      {"routing:\n  max_cost_usd: '1.5'\n",
       "routing.max_cost_usd: invalid type: string \"1.5\", expected f64 at line 4 column 17"},
  };
  // EXPECT keeps the loop going after a mismatch, so one run lists all the messages that changed,
  // each with the section that caused it.
  for (const auto& c : cases) EXPECT_EQ(routing_error(c.section), c.message) << c.section;
}

}  // namespace
}  // namespace zelph
