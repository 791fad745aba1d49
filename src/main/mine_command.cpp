/*
 * Runs one mining pass, optionally exports decision rows, then shows the report as JSON or
 * Markdown in a file or on standard output. Failures to prune or persist do not suppress the
 * report: they are logged after it and only then become the command's error.
 */
#include "main/mine_command.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "miner/export.hpp"
#include "miner/miner.hpp"
#include "miner/report.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

void mine_put(std::FILE* f, std::string_view text) {
  // Writes by length, so the view needs no terminating zero; the flush makes a progress line
  // without a newline visible.
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

Result<void> run_mine(Router& router, const cli::Mine& args) {
  MineOptions options;
  options.since_hours = args.since_hours;
  options.apply = args.apply;
  bool shown = false;
  if (::isatty(STDERR_FILENO) == 1) {
    // `shown` is captured by reference and outlives the options that hold the callback. The
    // closing line is printed only if a count was shown before.
    options.progress = [&shown](uint64_t rows, bool done) {
      if (!done) {
        mine_put(stderr, fmt::format("\rreading traces: {} rows", rows));
        shown = true;
      } else if (shown) {
        mine_put(stderr, fmt::format("\rreading traces: {} rows\n", rows));
      }
    };
  }
  ZELPH_TRY_ASSIGN(MineOutcome outcome, mine(router, options));
  const MineReport& report = outcome.report;

  if (args.export_decisions) {
    // A failed export returns here, before any report is written.
    ZELPH_TRY_ASSIGN(uint64_t rows, export_decision_rows(router, args.since_hours, *args.export_decisions));
    mine_put(stderr, fmt::format("wrote {} decision training rows to {}\n", rows, *args.export_decisions));
  }

  std::string text = args.json ? report_to_json(report) : render_report_markdown(report);
  if (args.report) {
    ZELPH_TRY(write_file_bytes(*args.report, text));
    mine_put(stdout, fmt::format("report written to {}: {:.1f}% model-free over {} traces\n", *args.report,
                            report.model_free_share * 100.0, report.traces));
  } else {
    text.push_back('\n');
    mine_put(stdout, text);
  }

  if (outcome.prune_error) {
    log::warn(kTargetCli, "could not prune traces", {{"error", outcome.prune_error->chain_text()}});
  }
  if (outcome.persist_error) {
    log::warn(kTargetCli, "could not persist learned routes", {{"error", outcome.persist_error->chain_text()}});
  }
  if (outcome.prune_error || outcome.persist_error) {
    // If both failed, the error names the pruning; the log has both.
    return Error(outcome.prune_error ? "could not prune traces" : "could not persist learned routes");
  }
  return {};
}

}  // namespace zelph
