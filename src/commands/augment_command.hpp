// The `augment` command: asks a generative model for varied training
// questions, many per catalog operation and once more for questions no
// operation answers, and writes the accepted ones as JSONL for `label`.
// Runs as the command's coroutine; one model call at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "api/offline_lists.hpp"
#include "commands/offline_output.hpp"
#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The generator's per-request system text.
inline constexpr std::string_view kGeneratorSystem =
    "You write realistic user questions for testing an assistant. Output only the questions, one per line, no "
    "numbering, no quotes, no commentary.";

// One outline per operation of the Router's catalog, in catalog order (none
// without a catalog): its name, description and parameters, each parameter
// as "{name} ({type})", " one of {a/b/...}" for an enum, then ": {description}"
// or else " matching the regular expression {pattern}", joined with ", ".
std::vector<OperationOutline> describe_operation_params(const Router& router);

// The negatives prompt over all outlines, asking for `per_op` questions.
std::string negatives_prompt(size_t per_op, const std::vector<OperationOutline>& outlines);

// The question candidates of one reply, in order, before de-duplication:
// each line trimmed, its leading digits, blanks, ")", "*", "-" and "." and
// the double quotes at both ends removed, trimmed again, and kept when it
// has 6 to 200 bytes and does not end with ":".
std::vector<std::string> questions_from_reply(std::string_view reply);

// The whole command. Prints "{label}: {n} questions" on `output.err` after
// each job and "wrote {} questions to {}; label them with: zelphgw label {}"
// on `output.out` at the end. Fails with the gateway's reasons ("no --model
// and no planner.model", "no planner operations to augment", "unknown model
// {}", "provider {} not initialised", "generation timed out", the provider's
// error) or the system's error of writing the file; a failure leaves no
// output file.
boost::asio::awaitable<Result<void>> run_augment(const Router& router, cli::Augment args,
                                                 OfflineOutput output = OfflineOutput::standard());

}  // namespace zelph
