/*
 * Measures how often the offline request analysis agrees with the tier and intent a labelled file
 * expects. Each JSONL record is turned into a route request, analysed once under a clock, and
 * folded into running totals, a table by expected intent and a table of tier pairs. The report is
 * formatted from these after the last record. Printing comes later, in the command body, which
 * then holds the tier accuracy against the required minimum.
 */
#include "commands/eval_command.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "api/intent_json.hpp"
#include "api/offline_lists.hpp"
#include "commands/jsonl_lines.hpp"
#include "commands/offline_output.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "util/json_reader.hpp"
#include "util/json_debug.hpp"
#include "util/text.hpp"
#include "util/log.hpp"

namespace zelph {

namespace {

// Analysis times are summed in nanoseconds; 128 bits never overflow.
__extension__ typedef unsigned __int128 Nanos;

// Gives null both for a missing key and for a record that is not an object, so callers need just
// one test.
const boost::json::value* eval_member(const boost::json::value& v, std::string_view key) {
  const boost::json::object* obj = v.if_object();
  return obj == nullptr ? nullptr : obj->if_contains(key);
}

// One row of the per-intent table; tier_hits never exceeds records.
struct IntentRow {
  uint64_t records = 0;
  uint64_t tier_hits = 0;
};

// `n` must not be 0: the totals are used after the empty-file check, and a row exists only once a
// record was counted in it.
double percent(uint64_t hits, uint64_t n) { return static_cast<double>(hits) * 100.0 / static_cast<double>(n); }

}  // namespace

std::string quoted_literal(std::string_view s) {
  return debug_str(s, DebugStrOptions{.nul_as_backslash_zero = true, .escape_combining_marks = true});
}

// Any error returns at once and discards the totals so far, so a report always covers the whole
// file.
Result<EvalOutcome> evaluate_lines(const Router& router, const cli::Eval& args, JsonlLines& lines) {
  uint64_t records = 0;
  uint64_t tier_hits = 0;
  uint64_t intent_hits = 0;
  Nanos total_ns = 0;
  Nanos longest_ns = 0;
  std::map<std::string, IntentRow> per_intent;
  std::map<std::pair<std::string, std::string>, uint64_t> confusion;
  std::vector<std::string> mismatches;

  for (;;) {
    // Blank lines are skipped by the reader; a line past its cap ends the run.
    ZELPH_TRY_ASSIGN(std::optional<std::string> next, lines.next_line());
    if (!next) break;
    const std::string& line = *next;
    JsonReader reader(line);
    // A malformed line ends the run instead of being skipped, which would change the accuracy
    // unnoticed.
    ZELPH_TRY_ASSIGN(boost::json::value record, reader.read_value());
    ZELPH_TRY(reader.finish());

    // A missing or non-string question leaves this empty, and the record is still analysed and
    // counted.
    std::string question;
    if (const boost::json::value* q = eval_member(record, "question"); q != nullptr && q->is_string()) {
      question = std::string(q->get_string());
    }
    const boost::json::value* tier_value = eval_member(record, "expected_tier");
    // An absent tier is passed on as JSON null; a tier the parser refuses ends the run.
    ZELPH_TRY_ASSIGN(Tier expected_tier, tier_map_from_json(tier_value != nullptr ? *tier_value : nullptr));
    // Unlike the tier, the intent is optional: one that is absent or does not parse leaves this
    // empty without an error.
    std::optional<Intent> expected_intent;
    if (const boost::json::value* iv = eval_member(record, "expected_intent"); iv != nullptr) {
      if (Result<Intent> parsed = intent_map_from_json(*iv); parsed.ok()) expected_intent = *parsed;
    }

    RouteRequest req;
    req.messages.push_back(ChatMessage::user(question));
    req.context = collect_json_scores(eval_member(record, "scores"));
    req.tags = collect_json_strings(eval_member(record, "tags"));
    req.tools = collect_json_tools(eval_member(record, "tools"));

    // The clock covers the analysis alone, not the JSON parsing or the building of the request.
    auto started = std::chrono::steady_clock::now();
    RouteExplanation decision = analyze_request(router, req);
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    Nanos took = ns > 0 ? static_cast<Nanos>(ns) : 0;
    total_ns += took;
    if (took > longest_ns) longest_ns = took;

    ++records;
    bool tier_ok = decision.target_tier == expected_tier;
    // Without an expected intent there is nothing to contradict, so the record counts as an intent
    // hit.
    bool intent_ok = !expected_intent || decision.signals.intent == *expected_intent;
    if (tier_ok) ++tier_hits;
    if (intent_ok) ++intent_hits;
    // Records without an expected intent share the row "?".
    IntentRow& row = per_intent[expected_intent ? std::string(intent_text(*expected_intent)) : std::string("?")];
    ++row.records;
    if (tier_ok) ++row.tier_hits;
    // Agreeing pairs are counted too and left out when the table is printed.
    ++confusion[{std::string(tier_name(expected_tier)), std::string(tier_name(decision.target_tier))}];
    // One miss, in tier or intent, is enough for a line here; the cap does not affect the
    // accuracies.
    if ((!tier_ok || !intent_ok) && mismatches.size() < args.show) {
      mismatches.push_back(fmt::format("  expected {}/{} got {}/{}  {}",
                                       expected_intent ? intent_text(*expected_intent) : std::string_view(),
                                       tier_name(expected_tier), intent_text(decision.signals.intent),
                                       tier_name(decision.target_tier), quoted_literal(question)));
    }
  }
  // Returns before the divisions by `records` below.
  if (records == 0) return Error(fmt::format("no records in {}", args.file));

  EvalOutcome outcome;
  outcome.tier_accuracy = percent(tier_hits, records);
  std::string& out = outcome.report;
  out += fmt::format("records: {}\n", records);
  out += fmt::format("tier accuracy:   {:.2f}%  ({}/{})\n", outcome.tier_accuracy, tier_hits, records);
  out += fmt::format("intent accuracy: {:.2f}%  ({}/{})\n", percent(intent_hits, records), intent_hits, records);
  double total = static_cast<double>(total_ns);
  // Nanoseconds become microseconds or milliseconds here: 3 records taking 4,500,000 ns in total
  // give a mean of 1500.0 us and a total of 4.5 ms.
  out += fmt::format("decision latency: mean {:.1f} us, max {:.1f} us, total {:.1f} ms\n",
                     total / static_cast<double>(records) / 1000.0, static_cast<double>(longest_ns) / 1000.0,
                     total / 1'000'000.0);
  out += "per expected intent (tier accuracy):\n";
  for (const auto& [key, row] : per_intent) {
    out += fmt::format("  {:<14} {:>6.2f}%  n={}\n", key, percent(row.tier_hits, row.records), row.records);
  }
  out += "tier confusion (expected -> got):\n";
  for (const auto& [names, count] : confusion) {
    if (names.first == names.second) continue;
    out += fmt::format("  {:<10} -> {:<10} {}\n", names.first, names.second, count);
  }
  if (!mismatches.empty()) {
    // The number is how many lines were kept, which can be fewer than args.show.
    out += fmt::format("mismatches (first {}):\n", mismatches.size());
    for (const std::string& line : mismatches) out += line + "\n";
  }
  return outcome;
}

Result<void> run_eval(const Router& router, const cli::Eval& args) {
  ZELPH_TRY_ASSIGN(JsonlLines lines, JsonlLines::open(args.file));
  ZELPH_TRY_ASSIGN(EvalOutcome outcome, evaluate_lines(router, args, lines));
  ZELPH_TRY(offline_put(stdout, outcome.report));
  // Tested after printing, so a failed run still shows its report. The unrounded percentage is
  // compared, and one equal to the minimum passes.
  if (args.min_accuracy > outcome.tier_accuracy) {
    return Error(fmt::format("tier accuracy {:.2f}% is below the required {:.2f}%", outcome.tier_accuracy,
                             args.min_accuracy));
  }
  return {};
}

}  // namespace zelph
