// What the command line asks of one run: the configuration file and the
// chosen command with its options. The parser in main/ builds it; the
// commands read it. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelph::cli {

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

}  // namespace zelph::cli
