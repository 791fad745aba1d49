// The `warm` command: offline training of the learned-route memory from a
// JSONL file of conversation turns. Completed tool-call turns are learned
// without a model call; with --replay, lines that carry only a question are
// routed in full (turn_replay.hpp), at most --concurrency at a time. Ends by
// persisting the memory. Runs as the command's coroutine; replays run on the
// same io_context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "commands/offline_output.hpp"
#include "commands/options.hpp"
#include "learn/observed_turn.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// A turn line read strictly from its text: the keys of ObservedTurn, in any
// order, others ignored; "missing field `{}`" for question, tool or
// arguments, "duplicate field `{}`" for a key given twice, the reader's
// type error for a value of the wrong type (each with its position in the
// line, counted from `line_number`).
Result<ObservedTurn> read_turn_line(std::string_view line, size_t line_number = 1);

// The whole command. Prints "ingested {}, replayed {}, skipped {}; routes
// now {} (learned {}, served {})" and, with a persist path, "saved to {}".
// Logs why each skipped line was skipped ("warm line skipped", with the
// file's line: the first kLoggedSkippedTurns, then one line counting the
// rest), and, with learned routes on, warns when neither the persist path
// nor a trace store keeps the routes, which then end with the command.
// Fails, printing nothing and persisting nothing, with the system's error
// for a file that cannot be opened or read, the JSON reader's message for a
// line that is not JSON, the reader's message for a turn line that does not
// read as a turn (each in the context "reading {file}"), or the error of
// the final persist (in the context "persisting learned routes to {path}",
// the store's path when the store did not take them); replays already
// started are then cancelled, and the command ends once they have.
boost::asio::awaitable<Result<void>> run_warm(std::shared_ptr<Router> router, cli::Warm args,
                                              OfflineOutput output = OfflineOutput::standard());

}  // namespace zelph
