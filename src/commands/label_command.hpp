// The `label` command: turns a JSONL file of questions into training labels
// for the native decision models. Given labels are taken as they are;
// unlabelled questions go to a teacher model (teacher_label.hpp), at most
// --concurrency at a time. Labels are recorded in the trace store, or with
// --out written as JSON lines. Runs as the command's coroutine; its work
// items run on the same io_context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "commands/offline_output.hpp"
#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;
struct Config;

// "--task must be plan or skill" unless `task` is exactly one of them.
Result<void> check_label_task(std::string_view task);

// The teacher model of the task skill: --teacher-model, else the planner's
// model, else the first configured model, else the empty name.
std::string teacher_model_name(const Config& config, const cli::Label& args);

// The whole command. Prints, on `output.out`, with --out first "wrote {}
// labelled questions to {} ({} given, none recorded for training)", then
// "recorded {} given labels; teacher labelled {} ({}); {} gave no valid
// decision" and "next: zelphgw mine --apply   (trains the decision model
// from these labels)". Fails, printing nothing, on a bad --task; without
// --out, before reading anything, when there is no store to record in ("no
// `store` configured: nothing to record labels in", or the store's reason
// for not opening in the context "opening the trace store {path}"); on a
// file that cannot be opened or read or a line that is not JSON (in the
// context "reading {file}", the line numbered as in the file); an --out file
// that cannot be written ("writing {out}"); label rows that the trace store
// did not commit, found by flushing it at the end ("could not record {n} of
// {m} labels" caused by the store's reason); or a result that `output.out`
// does not take. Work items already started are then cancelled, and the
// command ends once they have. A teacher's failure counts as no decision,
// and each distinct reason is logged once as a warning. With progress,
// "\rteacher labels: {done} of {started}" on `output.err` as work items
// start and end (a status line that log lines do not continue), and a line
// feed at the end.
boost::asio::awaitable<Result<void>> run_label(std::shared_ptr<Router> router, cli::Label args,
                                               OfflineOutput output = OfflineOutput::standard());

}  // namespace zelph
