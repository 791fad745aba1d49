/*
 * Pins the JSON written for confidence reports, cache details, attempts and route explanations.
 * Most checks compare whole texts, so key order, number spelling and the choice between null and a
 * left-out key are all part of the contract. One sample explanation feeds both the compact and the
 * indented check, which ties the two outputs to the same data.
 */
#include "api/explanation_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "api/route_report.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {
namespace {

std::string compact(const boost::json::value& v) { return write_json(v); }

// Shared by the compact test and the golden report test, so a changed value here needs both
// expected texts changed.
RouteExplanation sample_explanation() {
  RouteExplanation e;
  e.target_tier = Tier::Balanced;
  // The quotes inside the reason make both writers show their escaping, and the cost 2.0 shows
  // that whole doubles keep their ".0".
  e.candidates = {{"small", Tier::Fast, 0.00012, "cheapest \"fit\""}, {"mid", Tier::Balanced, 2.0, "target tier"}};
  e.rejected = {{"big", Tier::Reasoning, 0.5, "over budget"}};
  e.signals.intent = Intent::MultiHop;
  e.signals.phase = Phase::AfterToolResult;
  e.signals.intent_source = IntentSource::Rule;
  e.signals.matched_rule = "orders";
  e.signals.query_tokens = 5;
  e.signals.context_tokens = 40;
  e.signals.history_tokens = 2;
  // Set by hand to 5 + 40 + 2; the expected texts repeat it as 47.
  e.signals.total_input_tokens = 47;
  e.signals.n_chunks = 2;
  e.signals.top_score = 0.7;
  e.signals.weak_retrieval = true;
  e.signals.has_code = false;
  e.signals.required_tags = {"eu"};
  e.signals.ambiguous = true;
  e.reasons = {"intent multi_hop from rule", "tier balanced"};
  e.abstain = false;
  e.clarify = true;
  return e;
}

TEST(ExplanationJson, Confidence) {
  ConfidenceReport c;
  c.score = 1.0;
  c.grounding = 0.25;
  c.cited = true;
  // The verifier is still unset here and its key is missing from the text, unlike other empty
  // values in these tests, which are written as null.
  EXPECT_EQ(compact(confidence_to_json(c)),
            "{\"score\":1.0,\"grounding\":0.25,\"hedged\":false,\"cited\":true,\"ambiguous\":false}");
  // JSON has no spelling for NaN or infinity, so both must come out as null while the rest of the
  // record stays intact.
  c.score = std::numeric_limits<double>::quiet_NaN();
  c.grounding = std::numeric_limits<double>::infinity();
  // The verdict is free-form JSON and has to be carried over with its nested array and key order
  // unchanged.
  c.verifier = *parse_json("{\"verdict\":\"supported\",\"a\":[1,2.5]}");
  EXPECT_EQ(compact(confidence_to_json(c)),
            "{\"score\":null,\"grounding\":null,\"hedged\":false,\"cited\":true,\"ambiguous\":false,"
            "\"verifier\":{\"verdict\":\"supported\",\"a\":[1,2.5]}}");
  // A verdict that is itself null is still a verdict.
  c.verifier = boost::json::value(nullptr);
  // Five fixed keys plus "verifier" make six; a count of five would mean that a null verdict was
  // taken for a missing one.
  EXPECT_EQ(confidence_to_json(c).as_object().size(), 6u);
}

TEST(ExplanationJson, CacheInfo) {
  // Missing cache details turn the whole value into null, whereas a missing similarity below makes
  // only that one field null.
  EXPECT_EQ(compact(cache_info_to_json(std::nullopt)), "null");
  EXPECT_EQ(compact(cache_info_to_json(CacheInfo{true, "exact", std::nullopt, 12})),
            "{\"hit\":true,\"kind\":\"exact\",\"similarity\":null,\"age_secs\":12}");
  // The age is the largest 64-bit unsigned value. A detour through a signed integer or a double
  // would change its digits.
  EXPECT_EQ(compact(cache_info_to_json(CacheInfo{true, "semantic", 0.93, 18446744073709551615u})),
            "{\"hit\":true,\"kind\":\"semantic\",\"similarity\":0.93,\"age_secs\":18446744073709551615}");
}

TEST(ExplanationJson, Attempts) {
  // No attempts gives an empty array, not null.
  EXPECT_EQ(compact(attempts_to_json({})), "[]");
  // The first attempt fills every field, with a cost small enough to show that 0.0000125 is
  // written without an exponent. The second leaves its usage at the defaults, which must still
  // appear as zeros.
  std::vector<Attempt> attempts = {
      {"small", AttemptOutcome::LowConfidence, "confidence 0.31 < 0.60", 120, {10, 3, 0.0000125}},
      {"mid", AttemptOutcome::Ok, "", 0, {}},
  };
  // An empty detail is written as an empty string and a zero cost as 0.0, so a reader finds the
  // same keys in each attempt.
  EXPECT_EQ(compact(attempts_to_json(attempts)),
            "[{\"model\":\"small\",\"outcome\":\"low_confidence\",\"detail\":\"confidence 0.31 < 0.60\","
            "\"latency_ms\":120,\"usage\":{\"input_tokens\":10,\"output_tokens\":3,\"cost_usd\":0.0000125}},"
            "{\"model\":\"mid\",\"outcome\":\"ok\",\"detail\":\"\",\"latency_ms\":0,"
            "\"usage\":{\"input_tokens\":0,\"output_tokens\":0,\"cost_usd\":0.0}}]");
}

TEST(ExplanationJson, RouteExplanation) {
  // Compared as one text, so moving a key or renaming an enum word fails here even if the values
  // are right.
  EXPECT_EQ(compact(to_json(sample_explanation())),
            "{\"target_tier\":\"balanced\","
            "\"candidates\":[{\"name\":\"small\",\"tier\":\"fast\",\"estimated_cost_usd\":0.00012,"
            "\"reason\":\"cheapest \\\"fit\\\"\"},"
            "{\"name\":\"mid\",\"tier\":\"balanced\",\"estimated_cost_usd\":2.0,\"reason\":\"target tier\"}],"
            "\"rejected\":[{\"name\":\"big\",\"tier\":\"reasoning\",\"estimated_cost_usd\":0.5,"
            "\"reason\":\"over budget\"}],"
            "\"signals\":{\"intent\":\"multi_hop\",\"phase\":\"after_tool_result\",\"intent_source\":\"rule\","
            "\"matched_rule\":\"orders\",\"query_tokens\":5,\"context_tokens\":40,\"history_tokens\":2,"
            "\"total_input_tokens\":47,\"n_chunks\":2,\"top_score\":0.7,\"weak_retrieval\":true,"
            "\"has_code\":false,\"required_tags\":[\"eu\"],\"ambiguous\":true},"
            "\"reasons\":[\"intent multi_hop from rule\",\"tier balanced\"],\"abstain\":false,\"clarify\":true}");

  // The all-default record still writes every key.
  EXPECT_EQ(compact(to_json(RouteExplanation{})),
            "{\"target_tier\":\"fast\",\"candidates\":[],\"rejected\":[],"
            "\"signals\":{\"intent\":\"lookup\",\"phase\":\"plain\",\"intent_source\":\"heuristic\","
            "\"matched_rule\":null,\"query_tokens\":0,\"context_tokens\":0,\"history_tokens\":0,"
            "\"total_input_tokens\":0,\"n_chunks\":0,\"top_score\":null,\"weak_retrieval\":false,"
            "\"has_code\":false,\"required_tags\":[],\"ambiguous\":false},"
            "\"reasons\":[],\"abstain\":false,\"clarify\":false}");

  // Covers enum words and non-finite numbers that neither the sample nor the default record
  // contains.
  RouteExplanation odd;
  odd.signals.phase = Phase::ToolSelect;
  odd.signals.intent_source = IntentSource::Override;
  odd.signals.top_score = std::numeric_limits<double>::infinity();
  odd.candidates = {{"x", Tier::Fast, std::numeric_limits<double>::quiet_NaN(), ""}};
  // Looks up single paths instead of the full text; at() throws on a missing key, so a dropped
  // field fails the test as well.
  const auto v = to_json(odd);
  EXPECT_TRUE(v.at("signals").at("top_score").is_null());
  EXPECT_EQ(v.at("signals").at("phase"), "tool_select");
  EXPECT_EQ(v.at("signals").at("intent_source"), "override");
  EXPECT_TRUE(v.at("candidates").at(0).at("estimated_cost_usd").is_null());
}

TEST(RouteReport, Golden) {
  auto text = route_explanation_pretty(sample_explanation());
  // Stops the test before the result is dereferenced and shows the error message if there is one.
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The same data as in the compact test, indented by two spaces per level, with a one-element
  // array still spread over several lines. Numbers and escapes must match the compact spelling.
  EXPECT_EQ(*text,
            R"({
  "target_tier": "balanced",
  "candidates": [
    {
      "name": "small",
      "tier": "fast",
      "estimated_cost_usd": 0.00012,
      "reason": "cheapest \"fit\""
    },
    {
      "name": "mid",
      "tier": "balanced",
      "estimated_cost_usd": 2.0,
      "reason": "target tier"
    }
  ],
  "rejected": [
    {
      "name": "big",
      "tier": "reasoning",
      "estimated_cost_usd": 0.5,
      "reason": "over budget"
    }
  ],
  "signals": {
    "intent": "multi_hop",
    "phase": "after_tool_result",
    "intent_source": "rule",
    "matched_rule": "orders",
    "query_tokens": 5,
    "context_tokens": 40,
    "history_tokens": 2,
    "total_input_tokens": 47,
    "n_chunks": 2,
    "top_score": 0.7,
    "weak_retrieval": true,
    "has_code": false,
    "required_tags": [
      "eu"
    ],
    "ambiguous": true
  },
  "reasons": [
    "intent multi_hop from rule",
    "tier balanced"
  ],
  "abstain": false,
  "clarify": true
})");

  // Empty arrays stay on one line as [] in the indented form, and unset fields are shown as null
  // rather than dropped.
  auto empty = route_explanation_pretty(RouteExplanation{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty,
            R"({
  "target_tier": "fast",
  "candidates": [],
  "rejected": [],
  "signals": {
    "intent": "lookup",
    "phase": "plain",
    "intent_source": "heuristic",
    "matched_rule": null,
    "query_tokens": 0,
    "context_tokens": 0,
    "history_tokens": 0,
    "total_input_tokens": 0,
    "n_chunks": 0,
    "top_score": null,
    "weak_retrieval": false,
    "has_code": false,
    "required_tags": [],
    "ambiguous": false
  },
  "reasons": [],
  "abstain": false,
  "clarify": false
})");
}

}  // namespace
}  // namespace zelph
