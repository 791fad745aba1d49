// The `eval` command: runs the offline request analysis over a labelled
// JSONL file, read line by line under the offline commands' line cap (a
// device such as /dev/zero ends with an error instead of filling memory), and
// reports tier and intent accuracy, timing, a per-intent
// table, the tier confusions and the first mismatches. Called once from the
// command dispatcher; reads the file on the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;
class JsonlLines;

// `s` as a quoted literal: between double quotes, with \" \\ \t \r \n \0
// escaped and every other non-printing character or combining mark as
// \u{hex}.
std::string quoted_literal(std::string_view s);

// The printed report of one run and the tier accuracy it shows (percent).
struct EvalOutcome {
  std::string report;
  double tier_accuracy = 0;
};

// Evaluates every line of `lines` and returns the full report with the tier
// accuracy, or the first error: the reader's (the system's, "stream did not
// contain valid UTF-8" or "line longer than {} bytes", in the context
// "reading {FILE}" or "reading {FILE} line {n}"), the JSON reader's without
// context, or "no records in {FILE}" when the file holds no record.
Result<EvalOutcome> evaluate_lines(const Router& router, const cli::Eval& args, JsonlLines& lines);

// The whole command: reads FILE, prints the report on standard output, then
// fails with "tier accuracy {:.2}% is below the required {:.2}%" when the
// tier accuracy is below --min-accuracy. Any other failure prints nothing.
Result<void> run_eval(const Router& router, const cli::Eval& args);

}  // namespace zelph
