/*
 * Turns shadow decisions into JSON lines. export_decision_rows reads the store's file through a
 * read-only connection of its own, collects the rows of the window in memory through append_row
 * and writes them in one go at the end.
 */
#include "miner/export.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "miner/measures.hpp"
#include "miner/miner.hpp"
#include "router/router.hpp"
#include "store/store_reader.hpp"
#include "util/json_write.hpp"
#include "util/gateway_files.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

constexpr std::string_view kShadowPrefix = "shadow:";

// `row.question` and `row.tool_args` must be set; the caller filters out rows without them.
void append_row(std::string& out, const TraceRow& row, std::string_view kind,
                const std::vector<std::pair<std::string, std::string>>& operations) {
  JsonTextWriter w(out);
  w.begin_object();
  w.member("state", *row.question);
  w.key("question");
  w.begin_object();
  w.member("type", "choice");
  const bool plan = kind == "plan";
  w.member("instructions", plan ? "Which operation answers this request exactly?"
                                 : "Which tool should handle this request?");
  w.key("criteria");
  w.begin_object();
  // Only "plan" rows list choices: the catalog's operations and UNSUPPORTED. For other kinds
  // `criteria` stays an empty object.
  if (plan) {
    for (const auto& [name, description] : operations) w.member(name, description);
    w.member("UNSUPPORTED", "none of these operations answers it exactly");
  }
  w.end_object();
  w.end_object();
  w.member("label", *row.tool_args);
  w.member("kind", kind);
  w.end_object();
  out.push_back('\n');
}

}  // namespace

Result<uint64_t> export_decision_rows(Router& router, uint64_t since_hours, const std::string& path,
                                      const Clock* clock) {
  if (!router.trace_store) return Error("no `store` configured");
  // Traces still queued would be missing from the separate connection, so they are flushed first.
  router.trace_store->flush();
  ZELPH_TRY_ASSIGN(SqliteConnection conn, open_store_readonly(router.trace_store->path()));
  const Clock& wall = clock ? *clock : system_clock();
  // A clock before 1970 is taken as 0.
  const int64_t start = window_start_ms(std::max<int64_t>(wall.wall_ms(), 0), since_hours);

  std::vector<std::pair<std::string, std::string>> operations;
  if (router.plan_catalog) {
    for (const PlanOperation& op : router.plan_catalog->operations) operations.emplace_back(op.name, op.description);
  }

  std::string out;
  uint64_t rows = 0;
  ZELPH_TRY(for_each_trace(conn, start, kMineRowLimit, [&](TraceRow&& row) {
    std::string_view kind = row.surface;
    // The prefix is stripped as often as it occurs: "shadow:shadow:plan" gives the kind "plan".
    // The view points into `row`, which lives until the callback returns.
    if (kind.substr(0, kShadowPrefix.size()) != kShadowPrefix || !row.question || !row.tool_args) return;
    while (kind.substr(0, kShadowPrefix.size()) == kShadowPrefix) kind.remove_prefix(kShadowPrefix.size());
    append_row(out, row, kind, operations);
    ++rows;
  }));
  ZELPH_TRY(write_output_file(path, out, OutputKind::QuotesTraces));
  return rows;
}

}  // namespace zelph
