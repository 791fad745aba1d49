// The command line: the parsed record `Cli` with its `Command` variants, and
// the parser that builds it from the process arguments. Called once, from the
// start-up sequence on the main thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelph::cli {

inline constexpr std::string_view kProgramName = "zelphgw";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kAbout = "The LLM gateway that learns to skip the LLM";

struct Serve {
  std::string host;
  uint16_t port = 0;
};
struct Route {
  std::string question;
  std::vector<double> scores;
  std::vector<std::string> tags;
};
struct Ask {
  std::string question;
  std::vector<std::string> context;
  std::vector<std::string> tags;
  std::optional<std::string> prompt;
  bool stream = false;
};
struct Check {};
struct Mine {
  uint64_t since_hours = 0;
  bool apply = false;
  std::optional<std::string> report;
  bool json = false;
  std::optional<std::string> export_decisions;
};
struct Label {
  std::string file;
  size_t concurrency = 0;
  std::optional<std::string> out;
  std::string task;
  std::optional<std::string> teacher_model;
};
struct ExportModels {
  std::string out;
};
struct DecideEval {
  std::string file;
  size_t show = 0;
  std::string task;
};
struct Augment {
  std::string out;
  size_t per_op = 0;
  std::optional<std::string> model;
};
struct Warm {
  std::string file;
  bool replay = false;
  size_t concurrency = 0;
};
struct Eval {
  std::string file;
  double min_accuracy = 0;
  size_t show = 0;
};

// In the order of the subcommands.
using Command = std::variant<Serve, Route, Ask, Check, Mine, Label, ExportModels, DecideEval, Augment, Warm, Eval>;

struct Cli {
  std::string config;
  Command command;
};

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
