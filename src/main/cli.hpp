// The command line: the parser that builds the record `Cli`
// (commands/options.hpp) from the process arguments. Called once, from the
// start-up sequence on the main thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/options.hpp"

namespace zelph::cli {

inline constexpr std::string_view kProgramName = "zelphgw";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kAbout = "The LLM gateway that learns to skip the LLM";

// The outcome of parsing: either a Cli to run, or the exit status of a parse
// that already printed what it had to (help, version, usage error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// Parses `args` (args[0] is the program's path). Help and version go to
// `out` with status 0; usage errors go to `err` with status 2; called with no
// arguments at all, the help goes to `err` with status 2.
ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zelph::cli
