/*
 * Runs the miner, then the optional export, then the report, and looks at failed write-backs last,
 * so the report is out before they fail the command. An error from mining, the export or the
 * report's output returns at once and skips the later steps.
 */
#include "commands/mine_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "commands/offline_output.hpp"
#include "miner/export.hpp"
#include "miner/miner.hpp"
#include "miner/report.hpp"
#include "util/json_debug.hpp"
#include "util/gateway_files.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

// The run's failed write-backs as the command's error: the one failure
// itself, or all of them under one message.
Error write_back_error(std::vector<Error> failures) {
  // The caller passes a non-empty list; a single failure keeps its own error without the summary
  // message.
  if (failures.size() == 1) return std::move(failures[0]);
  std::vector<std::string> causes;
  for (const Error& e : failures) causes.push_back(e.chain_text());
  return Error("mine --apply could not write back all of its results", std::move(causes));
}

}  // namespace

Result<void> run_mine(Router& router, const cli::Mine& args) {
  MineOptions options;
  options.since_hours = args.since_hours;
  options.apply = args.apply;
  bool shown = false;
  if (::isatty(STDERR_FILENO) == 1) {
    // Captures shown by reference, which holds because the options are used only by the mine call
    // in this frame.
    options.progress = [&shown](uint64_t rows, bool done) {
      if (!done) {
        offline_progress(stderr, fmt::format("\rreading traces: {} rows", rows));
        shown = true;
      } else if (shown) {
        // Redraws with the final row count before ending the line; a read that finished without an
        // intermediate update shows nothing.
        offline_progress(stderr, fmt::format("\rreading traces: {} rows", rows));
        offline_progress_end();
      }
    };
  }
  ZELPH_TRY_ASSIGN(MineOutcome outcome, mine(router, options));
  const MineReport& report = outcome.report;

  if (args.export_decisions) {
    // A failed export returns here, before any report is written.
    ZELPH_TRY_ASSIGN(uint64_t rows, export_decision_rows(router, args.since_hours, *args.export_decisions));
    (void)offline_put(stderr, fmt::format("wrote {} decision training rows to {}\n", rows, shown_value(*args.export_decisions)));
  }

  std::string text = args.json ? report_to_json(report) : render_report_markdown(report);
  if (args.report) {
    ZELPH_TRY(write_output_file(*args.report, text, OutputKind::QuotesTraces));
    ZELPH_TRY(offline_put(stdout,
                          fmt::format("report written to {}: {:.1f}% model-free over {} answered requests ({} failed)\n",
                                      shown_value(*args.report), report.model_free_share * 100.0, report.answered, report.failed)));
  } else {
    // Only standard output gets this extra line feed; the report file holds the text as rendered.
    text.push_back('\n');
    ZELPH_TRY(offline_put(stdout, text));
  }

  std::vector<Error> failures = outcome.write_back_failures();
  if (!failures.empty()) return write_back_error(std::move(failures));
  return {};
}

}  // namespace zelph
