// The `route` command: analyses one question from the command line against
// the offline Router and prints the routing decision as indented JSON.
// Called once from the command dispatcher; never waits.
#pragma once

#include "api/route_request.hpp"
#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The request `route` analyses: one user message with the question, one
// chunk per score (empty text), the tags as given; nothing else set.
RouteRequest route_command_request(const cli::Route& args);

// Writes the pretty decision and a line feed to standard output; on a
// writer failure prints nothing and returns that error.
Result<void> run_route(const Router& router, const cli::Route& args);

}  // namespace zelph
