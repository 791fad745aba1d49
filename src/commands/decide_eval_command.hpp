// The `decide-eval` command: runs the gateway's own operation (or skill)
// decision over a labelled JSONL file, as serving would take it but without
// a model call, and reports coverage, precision, the share left to the
// generative planner, decision times and the first wrong decisions. Runs as
// the command's coroutine; lines are decided one after the other.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/offline_output.hpp"
#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The report's time line: "decision time: p50 {} us, p99 {} us", the times
// (whole microseconds, any order) taken at positions (n-1)/2 and
// (n-1)*99/100 of the sorted list; 0 for an empty list.
std::string decision_time_line(std::vector<uint64_t> times_us);

// The whole command. Fails, printing nothing, with "--task must be plan or
// skill", the system's error for a file that cannot be opened or read, the
// JSON reader's message for a line that is not JSON (both in the context
// "reading {FILE}"), or "no labelled {task} lines in {FILE}" when no line
// counts; and when `output.out` does not take the report. Every line of the
// report ends with a line feed.
boost::asio::awaitable<Result<void>> run_decide_eval(const Router& router, cli::DecideEval args,
                                                     OfflineOutput output = OfflineOutput::standard());

}  // namespace zelph
