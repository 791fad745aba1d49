/*
 * Pins the exact text that the miner's report takes in three forms: indented JSON, one-line JSON
 * for the tuning part, and a Markdown page. Expected strings are compared whole, so a change in
 * member order, spacing, number format or escaping fails a test. Both report renderers run on a
 * default report and on the one from full_report, whose values reach the optional sections, the
 * sorting and the escaping. The one-line form is also read back through Tuning::parse and must
 * equal the value it was written from.
 */
#include "miner/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelph {
namespace {

// Returns a new report by value on each call, so a test can change its own copy. Two tests spell
// out these values as text, one in JSON and one in Markdown, so an edit here needs matching edits
// in both.
MineReport full_report() {
  MineReport r;
  r.window_hours = 24;
  r.traces = 1203;
  r.answered = 1200;
  r.failed = 3;
  r.model_free_share = 0.75;
  r.p50_ms = 14;
  r.p95_ms = 380;
  r.cost_usd = 0.5;
  // The second cost tells the number formats apart: 0.00000123 becomes 1.23e-6 in JSON but rounds
  // to 0.0000 in the four-decimal Markdown column. The first cost, 0.0, keeps its fraction in JSON
  // and is not shortened to 0.
  r.lanes = {Lane{"rule:a|b", 40, true, 3, 9, 0.0}, Lane{"gpt-x", 12, false, 800, 1200, 0.00000123}};
  r.top_misses = {Miss{"weather in {A|B}", 7, std::string("it's \"hot\"\r\nin\tA|B \xC3\xA9\x01")},
                  Miss{"plain", 1, std::nullopt}};
  r.learned_from_logs = 3;
  r.quarantined = {"bad shape"};
  // JSON writes each suggestion as a two-element array, name then count, not as an object;
  // Markdown writes "Acme (4)".
  r.vocab_suggestions = {{"Acme", 4}};
  r.tuning.hedge_after_ms = 1300;
  r.tuning.decision_min_confidence = 0.9;
  // Given here as b then B, but both outputs list B first, which is byte order: 'B' is 0x42 and
  // 'b' is 0x62.
  r.tuning.timeouts_secs = {{"b", 21}, {"B", 5}};
  // Too large for 32 bits, so the JSON number must come from a 64-bit value. The Markdown page
  // does not show this time.
  r.tuning.measured_at_ms = 1700000000000;
  r.heal_events = 2;
  r.pruned = 5;
  r.decision_calibration = {CalibrationRow{"plan", 0.85, 40, 41, 0.975}};
  // The two rows take opposite branches in Markdown: 0.95 prints as 95.0% and a missing accuracy
  // as "too few to hold out", while saved gives "yes" or "no (--apply)". A missing threshold is a
  // dash there and null in JSON. JSON lists the labels; Markdown only counts them.
  r.native = {NativeTaskReport{"tool", 30, {"a", "b"}, 0.95, std::nullopt, true},
              NativeTaskReport{"skill", 3, {}, std::nullopt, std::nullopt, false}};
  return r;
}

// Unset values are written, not dropped: optionals as null, lists as [], the timeout map as {} and
// doubles as 0.0. Readers can thus count on the same members in every report. No newline follows
// the last brace.
TEST(MineReportJson, EmptyReportKeepsEveryMember) {
  MineReport r;
  r.tuning.measured_at_ms = 42;
  EXPECT_EQ(report_to_json(r),
            "{\n"
            "  \"window_hours\": 0,\n"
            "  \"traces\": 0,\n"
            "  \"answered\": 0,\n"
            "  \"failed\": 0,\n"
            "  \"model_free_share\": 0.0,\n"
            "  \"p50_ms\": 0,\n"
            "  \"p95_ms\": 0,\n"
            "  \"cost_usd\": 0.0,\n"
            "  \"lanes\": [],\n"
            "  \"top_misses\": [],\n"
            "  \"learned_from_logs\": 0,\n"
            "  \"quarantined\": [],\n"
            "  \"vocab_suggestions\": [],\n"
            "  \"tuning\": {\n"
            "    \"hedge_after_ms\": null,\n"
            "    \"decision_min_confidence\": null,\n"
            "    \"timeouts_secs\": {},\n"
            "    \"measured_at_ms\": 42\n"
            "  },\n"
            "  \"heal_events\": 0,\n"
            "  \"pruned\": 0,\n"
            "  \"decision_calibration\": [],\n"
            "  \"native\": []\n"
            "}");
}

TEST(MineReportJson, FullReport) {
  MineReport r = full_report();
  // JSON has no NaN, so the share must come out as null. It is set here and not in full_report
  // because the Markdown test needs 0.75 to print 75.0%.
  r.model_free_share = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(report_to_json(r),
            "{\n"
            "  \"window_hours\": 24,\n"
            "  \"traces\": 1203,\n"
            "  \"answered\": 1200,\n"
            "  \"failed\": 3,\n"
            "  \"model_free_share\": null,\n"
            "  \"p50_ms\": 14,\n"
            "  \"p95_ms\": 380,\n"
            "  \"cost_usd\": 0.5,\n"
            "  \"lanes\": [\n"
            "    {\n"
            "      \"served_by\": \"rule:a|b\",\n"
            "      \"requests\": 40,\n"
            "      \"model_free\": true,\n"
            "      \"p50_ms\": 3,\n"
            "      \"p95_ms\": 9,\n"
            "      \"cost_usd\": 0.0\n"
            "    },\n"
            "    {\n"
            "      \"served_by\": \"gpt-x\",\n"
            "      \"requests\": 12,\n"
            "      \"model_free\": false,\n"
            "      \"p50_ms\": 800,\n"
            "      \"p95_ms\": 1200,\n"
            "      \"cost_usd\": 1.23e-6\n"
            "    }\n"
            "  ],\n"
            "  \"top_misses\": [\n"
            "    {\n"
            "      \"shape\": \"weather in {A|B}\",\n"
            "      \"count\": 7,\n"
            "      \"example\": \"it's \\\"hot\\\"\\r\\nin\\tA|B \xC3\xA9\\u0001\"\n"
            "    },\n"
            "    {\n"
            "      \"shape\": \"plain\",\n"
            "      \"count\": 1,\n"
            "      \"example\": null\n"
            "    }\n"
            "  ],\n"
            "  \"learned_from_logs\": 3,\n"
            "  \"quarantined\": [\n"
            "    \"bad shape\"\n"
            "  ],\n"
            "  \"vocab_suggestions\": [\n"
            "    [\n"
            "      \"Acme\",\n"
            "      4\n"
            "    ]\n"
            "  ],\n"
            "  \"tuning\": {\n"
            "    \"hedge_after_ms\": 1300,\n"
            "    \"decision_min_confidence\": 0.9,\n"
            "    \"timeouts_secs\": {\n"
            "      \"B\": 5,\n"
            "      \"b\": 21\n"
            "    },\n"
            "    \"measured_at_ms\": 1700000000000\n"
            "  },\n"
            "  \"heal_events\": 2,\n"
            "  \"pruned\": 5,\n"
            "  \"decision_calibration\": [\n"
            "    {\n"
            "      \"kind\": \"plan\",\n"
            "      \"threshold\": 0.85,\n"
            "      \"covered\": 40,\n"
            "      \"total\": 41,\n"
            "      \"precision\": 0.975\n"
            "    }\n"
            "  ],\n"
            "  \"native\": [\n"
            "    {\n"
            "      \"task\": \"tool\",\n"
            "      \"examples\": 30,\n"
            "      \"labels\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      \"holdout_accuracy\": 0.95,\n"
            "      \"recommended_threshold\": null,\n"
            "      \"saved\": true\n"
            "    },\n"
            "    {\n"
            "      \"task\": \"skill\",\n"
            "      \"examples\": 3,\n"
            "      \"labels\": [],\n"
            "      \"holdout_accuracy\": null,\n"
            "      \"recommended_threshold\": null,\n"
            "      \"saved\": false\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Covers the form without whitespace, first with both optionals unset and then with all members
// filled. Member order is the same as in the report's nested tuning object.
TEST(MineReportJson, StoredTuningIsCompact) {
  Tuning t;
  t.measured_at_ms = 7;
  EXPECT_EQ(tuning_to_json(t),
            R"({"hedge_after_ms":null,"decision_min_confidence":null,"timeouts_secs":{},"measured_at_ms":7})");
  t.hedge_after_ms = 300;
  t.decision_min_confidence = 0.5;
  t.timeouts_secs = {{"m", 21}};
  std::string text = tuning_to_json(t);
  EXPECT_EQ(text, R"({"hedge_after_ms":300,"decision_min_confidence":0.5,"timeouts_secs":{"m":21},"measured_at_ms":7})");
  auto back = Tuning::parse(text);
  // ASSERT leaves the test on a failed parse, so the dereference below is reached only when there
  // is a value.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

// The lane and shape tables keep their headers even without rows, while the sections for
// vocabulary, decision models and calibration, and the quarantine bullet, disappear. Under Tuning,
// an unset hedge delay still gets a line, "not enough data", but an unset minimum confidence gets
// none.
TEST(MineReportMarkdown, EmptyReport) {
  MineReport r;
  EXPECT_EQ(render_report_markdown(r),
            "# zelphgw miner report (last 0 h)\n"
            "\n"
            "0.0% of 0 answered requests were answered without a model call; 0 failed requests are not counted. "
            "p50 0 ms, p95 0 ms, model spend $0.0000.\n"
            "\n"
            "## Lanes\n"
            "\n"
            "| Served by | Requests | Model-free | p50 ms | p95 ms | Cost USD |\n"
            "| --- | ---: | --- | ---: | ---: | ---: |\n"
            "\n"
            "## Shapes that still needed a model\n"
            "\n"
            "| Shape | Count | Example |\n"
            "| --- | ---: | --- |\n"
            "\n"
            "## Learning and healing\n"
            "\n"
            "- Routes learned from logs this run: 0\n"
            "- Heal events in window: 0\n"
            "- Traces pruned by retention: 0\n"
            "\n"
            "## Tuning\n"
            "\n"
            "- hedge.after_ms: not enough data\n");
}

// Shows the optional sections in place, between the healing list and Tuning. Decimals differ by
// field: shares, accuracy and agreement are percentages with one decimal (0.975 gives 97.5%),
// confidence has two (0.9 gives 0.90) and money four.
TEST(MineReportMarkdown, FullReport) {
  EXPECT_EQ(render_report_markdown(full_report()),
            "# zelphgw miner report (last 24 h)\n"
            "\n"
            "75.0% of 1200 answered requests were answered without a model call; 3 failed requests are not counted. "
            "p50 14 ms, p95 380 ms, model spend $0.5000.\n"
            "\n"
            "## Lanes\n"
            "\n"
            "| Served by | Requests | Model-free | p50 ms | p95 ms | Cost USD |\n"
            "| --- | ---: | --- | ---: | ---: | ---: |\n"
            "| rule:a|b | 40 | yes | 3 | 9 | 0.0000 |\n"
            "| gpt-x | 12 | no | 800 | 1200 | 0.0000 |\n"
            "\n"
            "## Shapes that still needed a model\n"
            "\n"
            "| Shape | Count | Example |\n"
            "| --- | ---: | --- |\n"
            "| weather in {A\\|B} | 7 | it's \"hot\"  in\tA\\|B \xC3\xA9\x01 |\n"
            "| plain | 1 |  |\n"
            "\n"
            "## Learning and healing\n"
            "\n"
            "- Routes learned from logs this run: 3\n"
            "- Heal events in window: 2\n"
            "- Traces pruned by retention: 5\n"
            "- Quarantined shapes:\n"
            "    - bad shape\n"
            "\n"
            "## Vocabulary suggestions\n"
            "\n"
            "Names seen in three or more questions that needed a model. Add real entities to "
            "`learned_routes.vocab_file`.\n"
            "\n"
            "- Acme (4)\n"
            "\n"
            "## zelphgw's own decision models\n"
            "\n"
            "| Task | Examples | Labels | Held-out accuracy | Threshold | Saved |\n"
            "| --- | ---: | ---: | ---: | ---: | --- |\n"
            "| tool | 30 | 2 | 95.0% | - | yes |\n"
            "| skill | 3 | 0 | too few to hold out | - | no (--apply) |\n"
            "\n"
            "## Decision engine calibration (shadow)\n"
            "\n"
            "| Kind | Threshold | Covered | Agreement |\n"
            "| --- | ---: | ---: | ---: |\n"
            "| plan | 0.85 | 40 of 41 | 97.5% |\n"
            "\n"
            "## Tuning\n"
            "\n"
            "- hedge.after_ms: 1300\n"
            "- decisions.min_confidence: 0.90\n"
            "- B timeout_secs: 5\n"
            "- b timeout_secs: 21\n");
}

}  // namespace
}  // namespace zelph
