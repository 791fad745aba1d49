// The `export-models` command: writes the native decision models the Router
// holds (plan, tool, skill) to one models file that another gateway loads
// through `decisions.models_file`, and summarises each model. Called once
// from the command dispatcher; writes the file on the calling thread.
#pragma once

#include <string>

#include "commands/offline_output.hpp"
#include "commands/options.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;
struct ModelsFile;

// The summary lines of `file`, one per model in name order, "{:6} labels
// {:>3}  weights {:>8}  trained on {:>7}  held-out accuracy {}" (the
// accuracy as "{:.1}%" or "-"), each ended by a line feed.
std::string models_summary(const ModelsFile& file);

// The whole command: the file first (created or replaced; the system's
// error text on failure, with nothing printed), then the summary and "wrote
// {} ({:.1} KB)" with the size in units of 1024 bytes.
Result<void> run_export_models(const Router& router, const cli::ExportModels& args,
                               OfflineOutput output = OfflineOutput::standard());

}  // namespace zelph
