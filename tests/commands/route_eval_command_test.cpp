/*
 * Runs the built gateway binary as a child process and compares the exit status, standard output
 * and standard error of its route and eval commands with exact text. The fixture gives each test
 * its own temporary directory holding one fixed configuration, and every run is pointed at that
 * file. Eval tests first write a record file there, then mask the timing line so the rest of the
 * report can be compared whole. The last test calls quoted_literal directly, the escaping seen in
 * the report's mismatch lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "commands/eval_command.hpp"
#include "support/process.hpp"

namespace zelph {
namespace {

// The two models differ in what the tests select on: only big carries the tag x, and only small
// has a cost. No model is of tier balanced, so a balanced target with tag x has to escalate to
// big.
constexpr const char* kConfig =
    "providers:\n  p: {kind: openai}\n"
    "models:\n"
    "  - {name: small, provider: p, model: m1, tier: fast, context_window: 8000, cost: {input: 1, output: 2}}\n"
    "  - {name: big, provider: p, model: m3, tier: reasoning, context_window: 200000, tags: [x]}\n";

class RouteEvalBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    config_ = dir_ + "/zelphgw.yaml";
    test::write_file(config_, kConfig);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  test::ProcessResult run(std::vector<std::string> args) {
    // The option goes in front of the subcommand, so callers pass only the subcommand and its own
    // arguments.
    args.insert(args.begin(), {"--config", config_});
    test::ProcessOptions options;
    options.env["ZELPHGW_LOG"] = "error";  // log lines share standard output
    return test::run_zelphgw(args, options);
  }
  // The path is the same on every call, so a second call in one test replaces the first file, and
  // expected errors can name it in advance.
  std::string eval_file(const std::string& text) {
    std::string p = dir_ + "/eval.jsonl";
    test::write_file(p, text);
    return p;
  }
  // The timing line is the one part of the report that varies between runs.
  static std::string mask_latency(const std::string& out) {
    // The pattern includes the line feed and the exact wording; a report line of any other form
    // stays unmasked and fails the comparison.
    static const std::regex kLatency("decision latency: mean [0-9.]+ us, max [0-9.]+ us, total [0-9.]+ ms\n");
    return std::regex_replace(out, kLatency, "decision latency: <masked>\n");
  }

  std::string dir_;
  std::string config_;
};

TEST_F(RouteEvalBinaryTest, RoutePrintsTheWholeDecision) {
  auto r = run({"route", "Summarize the report", "--scores", "0.9,0.4", "--tags", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compared as text, so key order, indentation and the final line feed count too. The two scores
  // show up as n_chunks 2 and top_score 0.9.
  EXPECT_EQ(r.out, R"J({
  "target_tier": "balanced",
  "candidates": [
    {
      "name": "big",
      "tier": "reasoning",
      "estimated_cost_usd": 0.0,
      "reason": "above target tier (escalation path)"
    }
  ],
  "rejected": [
    {
      "name": "small",
      "tier": "fast",
      "estimated_cost_usd": 0.00103,
      "reason": "missing required tag 'x'"
    }
  ],
  "signals": {
    "intent": "summarization",
    "phase": "plain",
    "intent_source": "heuristic",
    "matched_rule": null,
    "query_tokens": 6,
    "context_tokens": 0,
    "history_tokens": 0,
    "total_input_tokens": 6,
    "n_chunks": 2,
    "top_score": 0.9,
    "weak_retrieval": false,
    "has_code": false,
    "required_tags": [
      "x"
    ],
    "ambiguous": false
  },
  "reasons": [
    "intent summarization (heuristic) maps to tier balanced",
    "required tags [\"x\"]",
    "selected big (above target tier (escalation path))"
  ],
  "abstain": false,
  "clarify": false
}
)J");
}

TEST_F(RouteEvalBinaryTest, RouteWithoutScoresOrCandidates) {
  auto r = run({"route", "", "--tags", "nope"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty question is chitchat with no chunks; every model lacks the tag.
  EXPECT_NE(r.out.find("\"n_chunks\": 0,\n    \"top_score\": null,\n    \"weak_retrieval\": true,"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \"reasons\": [\n    \"intent chitchat (heuristic) maps to tier fast\",\n"
                       "    \"required tags [\\\"nope\\\"]\",\n    \"no model satisfies the constraints\"\n  ],"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \"candidates\": [],\n"), std::string::npos) << r.out;
}

TEST_F(RouteEvalBinaryTest, EvalReportsThenFailsBelowTheThreshold) {
  // Four records: the CRLF ending, the blank lines and the missing last line feed neither add nor
  // lose one. A string among the scores and a number among the tools do not fail the run.
  std::string file = eval_file(
      "{\"question\":\"hi\",\"expected_tier\":\"fast\",\"expected_intent\":\"chitchat\"}\r\n"
      "\n   \n"
      "{\"question\":\"what is the capital of france\",\"expected_tier\":\"fast\",\"scores\":[0.9,\"0.2\",1]}\n"
      "{\"question\":\"tab\\there \\\"q\\\" e\\u0301\",\"expected_tier\":\"reasoning\",\"expected_intent\":\"Lookup\"}\n"
      "{\"question\":\"summarize this\",\"expected_tier\":\"fast\",\"expected_intent\":\"lookup\",\"tags\":[\"x\"],"
      "\"tools\":[\"t\",3]}");
  // Only the third record misses its tier and only the fourth its intent, hence 3/4 twice. The
  // second names no intent and the third's "Lookup" is not matched in that case, so both are
  // grouped under "?" and neither counts as an intent miss.
  const std::string report =
      "records: 4\n"
      "tier accuracy:   75.00%  (3/4)\n"
      "intent accuracy: 75.00%  (3/4)\n"
      "decision latency: <masked>\n"
      "per expected intent (tier accuracy):\n"
      "  ?               50.00%  n=2\n"
      "  chitchat       100.00%  n=1\n"
      "  lookup         100.00%  n=1\n"
      "tier confusion (expected -> got):\n"
      "  reasoning  -> balanced   1\n";
  // A record is listed when either its tier or its intent differs, so the fourth appears although
  // its tier is right.
  const std::string mismatches =
      "mismatches (first 2):\n"
      "  expected /reasoning got lookup/balanced  \"tab\\there \\\"q\\\" e\\u{301}\"\n"
      "  expected lookup/fast got summarization/fast  \"summarize this\"\n";

  // Without --min-accuracy the required value is 99%, so 75% fails, yet the report is still
  // printed in full.
  auto r = run({"eval", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask_latency(r.out), report + mismatches);
  EXPECT_EQ(r.err, "Error: tier accuracy 75.00% is below the required 99.00%\n");

  // Equality passes; --show caps the lines and the heading's count.
  r = run({"eval", file, "--min-accuracy", "75", "--show", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mask_latency(r.out), report + "mismatches (first 1):\n" +
                                     "  expected /reasoning got lookup/balanced  \"tab\\there \\\"q\\\" e\\u{301}\"\n");
  // Zero lines to show drops the mismatch heading as well.
  r = run({"eval", file, "--min-accuracy", "0", "--show", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mask_latency(r.out), report);
}

TEST_F(RouteEvalBinaryTest, EvalFailuresPrintNoReport) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A bad record after a good one still suppresses the whole report. A missing expected_tier reads
  // as null, and so does a record that is an array. Columns count from 1: the object fills 24, the
  // space is 25 and the stray x is 26.
  std::vector<Case> cases = {
      {" \n\t\r\n\n", "Error: no records in " + dir_ + "/eval.jsonl\n"},
      {"{\"expected_tier\":\"fast\"}\n{\"expected_tier\":\"Fast\"}\n",
       "Error: unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning`\n"},
      {"{\"question\":\"q\"}\n", "Error: invalid type: null, expected string or map\n"},
      {"[1]\n", "Error: invalid type: null, expected string or map\n"},
      {"{\"expected_tier\":\"fast\"} x\n", "Error: trailing characters at line 1 column 26\n"},
      {"{\"expected_tier\":\"fast\"}\n\xFF\n",
       "Error: reading " + dir_ + "/eval.jsonl line 2\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    auto r = run({"eval", eval_file(c.text)});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_EQ(r.err, c.error) << c.text;
  }
  // A file without line feeds is read up to the line cap, not into memory
  // whole: /dev/zero ends with an error instead of growing the process.
  auto endless = run({"eval", "/dev/zero"});
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(endless.out, "");
  // The cap is 64 MiB: 64 * 1024 * 1024 = 67108864.
  EXPECT_EQ(endless.err, "Error: reading /dev/zero line 1\n\nCaused by:\n    line longer than 67108864 bytes\n");
  auto missing = run({"eval", dir_ + "/absent.jsonl"});
  EXPECT_EQ(missing.status, 1);
  // Failing to open the file names no line, unlike the read errors above.
  EXPECT_EQ(missing.err,
            "Error: reading " + dir_ + "/absent.jsonl\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(QuotedLiteral, EscapesLikeADebugString) {
  EXPECT_EQ(quoted_literal(""), "\"\"");
  // The explicit length of 13 keeps the NUL and the g after it; built from the bare literal, the
  // string would end at f.
  EXPECT_EQ(quoted_literal(std::string("a\"b\\c\td\re\nf\0g", 13)), R"("a\"b\\c\td\re\nf\0g")");
  EXPECT_EQ(quoted_literal("\x01 \xC2\xA0 \xE2\x80\x8B \xE2\x80\xA8 \xCC\x81"),
            R"("\u{1} \u{a0} \u{200b} \u{2028} \u{301}")");
  // Printable characters outside ASCII pass through as their own bytes.
  EXPECT_EQ(quoted_literal("caf\xC3\xA9 \xF0\x9F\x99\x82"), "\"caf\xC3\xA9 \xF0\x9F\x99\x82\"");
}

}  // namespace
}  // namespace zelph
