// The `ask` command: one question through the whole routing pipeline, the
// answer on standard output and a short status report on standard error,
// plain or streamed piece by piece. Runs in the command's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <memory>

#include "api/route_request.hpp"
#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// Where the command writes: the answer and the status report.
struct AskOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Reads the context files (after the gateway exists; an unreadable file ends
// the command with the system's text, naming no file), routes the question
// and prints the answer. Without --stream: the answer, then the status line
// "[zelphgw] model={} tier={} cost=${:.5} attempts={}". With --stream: the
// pieces as they come, tool calls and the token counts on standard error, and
// a failure after the opening ends the command with that failure.
boost::asio::awaitable<Result<void>> run_ask(std::shared_ptr<Router> router, cli::Ask args, AskOutput output = {});

}  // namespace zelph
