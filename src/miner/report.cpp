/*
 * Renders a finished MineReport as pretty JSON or as Markdown, and its tuning part alone as
 * compact JSON for storage. The JSON side first builds a value tree and leaves the text to
 * write_json, with one shared builder for the tuning so that the report and the stored copy have
 * the same form. The Markdown side appends line by line to one string, rounding numbers for
 * reading and leaving out some sections that have no entries. Nothing is measured or sorted here:
 * lists appear in the order the report holds them.
 */
#include "miner/report.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

json::array texts(const std::vector<std::string>& list) {
  json::array a;
  for (const std::string& s : list) a.emplace_back(json::string(s));
  return a;
}

// Missing values are written as null rather than left out, so both keys are there in every tuning
// object. A model without a measured time-out, however, has no entry in timeouts_secs.
json::object tuning_object(const Tuning& t) {
  json::object o;
  o["hedge_after_ms"] = t.hedge_after_ms ? json::value(*t.hedge_after_ms) : json::value(nullptr);
  o["decision_min_confidence"] = json_opt_f64(t.decision_min_confidence);
  json::object secs;
  for (const auto& [name, s] : t.timeouts_secs) secs[name] = s;
  o["timeouts_secs"] = std::move(secs);
  o["measured_at_ms"] = static_cast<int64_t>(t.measured_at_ms);
  return o;
}

// Keeps numbers unrounded and shares as fractions: a share of 0.425 stays 0.425 here, while the
// Markdown shows 42.5%. Empty lists become empty arrays, so a reader finds every key whatever the
// run measured.
json::value report_value(const MineReport& r) {
  json::object o;
  o["window_hours"] = r.window_hours;
  o["traces"] = r.traces;
  o["answered"] = r.answered;
  o["failed"] = r.failed;
  o["model_free_share"] = r.model_free_share;
  o["p50_ms"] = r.p50_ms;
  o["p95_ms"] = r.p95_ms;
  o["cost_usd"] = r.cost_usd;
  json::array lanes;
  for (const Lane& l : r.lanes) {
    json::object x;
    x["served_by"] = l.served_by;
    x["requests"] = l.requests;
    x["model_free"] = l.model_free;
    x["p50_ms"] = l.p50_ms;
    x["p95_ms"] = l.p95_ms;
    x["cost_usd"] = l.cost_usd;
    lanes.emplace_back(std::move(x));
  }
  o["lanes"] = std::move(lanes);
  json::array misses;
  for (const Miss& m : r.top_misses) {
    json::object x;
    x["shape"] = m.shape;
    x["count"] = m.count;
    x["example"] = json_opt_string(m.example);
    misses.emplace_back(std::move(x));
  }
  o["top_misses"] = std::move(misses);
  o["learned_from_logs"] = r.learned_from_logs;
  o["quarantined"] = texts(r.quarantined);
  json::array vocab;
  // Each suggestion becomes a two-element array of name and question count, such as ["Berlin", 4],
  // not an object.
  for (const auto& [name, count] : r.vocab_suggestions) vocab.emplace_back(json::array{json::string(name), count});
  o["vocab_suggestions"] = std::move(vocab);
  o["tuning"] = tuning_object(r.tuning);
  o["heal_events"] = r.heal_events;
  o["pruned"] = r.pruned;
  json::array calibration;
  for (const CalibrationRow& c : r.decision_calibration) {
    json::object x;
    x["kind"] = c.kind;
    x["threshold"] = c.threshold;
    x["covered"] = c.covered;
    x["total"] = c.total;
    x["precision"] = c.precision;
    calibration.emplace_back(std::move(x));
  }
  o["decision_calibration"] = std::move(calibration);
  json::array native;
  for (const NativeTaskReport& n : r.native) {
    json::object x;
    x["task"] = n.task;
    x["examples"] = n.examples;
    x["labels"] = texts(n.labels);
    // Null when too few examples were held out to measure the model, which is different from an
    // accuracy of 0.
    x["holdout_accuracy"] = json_opt_f64(n.holdout_accuracy);
    x["recommended_threshold"] = json_opt_f64(n.recommended_threshold);
    x["saved"] = n.saved;
    native.emplace_back(std::move(x));
  }
  o["native"] = std::move(native);
  return o;
}

// Only the shapes table escapes its cells: a bar would end the cell, and a
// line break would end the row.
std::string table_cell(std::string_view s) {
  // Turns "a|b", a line feed and "c" into "a\|b c"; a carriage return with a line feed gives two
  // spaces. Working byte by byte leaves UTF-8 intact, because no byte of a multi-byte character
  // equals one of these ASCII characters. The reserved size is only a start, as each escaped bar
  // adds a byte.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string report_to_json(const MineReport& report) { return write_json(report_value(report), JsonStyle::Pretty); }

// The form that the miner stores under its tuning key, in one piece without the layout of the
// pretty style.
std::string tuning_to_json(const Tuning& tuning) { return write_json(tuning_object(tuning), JsonStyle::Compact); }

// Lanes, shapes, learning and tuning always get their heading, even with no data; vocabulary,
// native models and calibration appear only with entries. Each section writes a blank line before
// its heading, so one can be added or left out without touching its neighbours.
std::string render_report_markdown(const MineReport& r) {
  std::string out;
  // Ends every line with a line feed, so the text also ends with one; an empty argument makes the
  // blank line that Markdown needs around headings and tables.
  auto line = [&out](std::string_view s) {
    out += s;
    out.push_back('\n');
  };
  line(fmt::format("# zelphgw miner report (last {} h)", r.window_hours));
  line("");
  line(fmt::format(
      "{:.1f}% of {} answered requests were answered without a model call; {} failed requests are not counted. "
      "p50 {} ms, p95 {} ms, model spend ${:.4f}.",
      r.model_free_share * 100.0, r.answered, r.failed, r.p50_ms, r.p95_ms, r.cost_usd));
  line("");

  line("## Lanes");
  line("");
  line("| Served by | Requests | Model-free | p50 ms | p95 ms | Cost USD |");
  line("| --- | ---: | --- | ---: | ---: | ---: |");
  for (const Lane& l : r.lanes) {
    line(fmt::format("| {} | {} | {} | {} | {} | {:.4f} |", l.served_by, l.requests, l.model_free ? "yes" : "no",
                     l.p50_ms, l.p95_ms, l.cost_usd));
  }

  line("");
  line("## Shapes that still needed a model");
  line("");
  line("| Shape | Count | Example |");
  line("| --- | ---: | --- |");
  for (const Miss& m : r.top_misses) {
    // Shape and example come from requests and may hold bars or line breaks. A miss without an
    // example gets an empty cell, which keeps the row at three columns.
    line(fmt::format("| {} | {} | {} |", table_cell(m.shape), m.count, table_cell(m.example.value_or(""))));
  }

  line("");
  line("## Learning and healing");
  line("");
  line(fmt::format("- Routes learned from logs this run: {}", r.learned_from_logs));
  line(fmt::format("- Heal events in window: {}", r.heal_events));
  line(fmt::format("- Traces pruned by retention: {}", r.pruned));
  if (!r.quarantined.empty()) {
    line("- Quarantined shapes:");
    // Indented by four spaces so that the shapes nest under the bullet above.
    for (const std::string& s : r.quarantined) line(fmt::format("    - {}", s));
  }

  if (!r.vocab_suggestions.empty()) {
    line("");
    line("## Vocabulary suggestions");
    line("");
    // The number in this sentence is fixed text; it has to match kMinVocabularyQuestions in the
    // miner.
    line("Names seen in three or more questions that needed a model. Add real entities to "
         "`learned_routes.vocab_file`.");
    line("");
    for (const auto& [name, count] : r.vocab_suggestions) line(fmt::format("- {} ({})", name, count));
  }

  if (!r.native.empty()) {
    line("");
    line("## zelphgw's own decision models");
    line("");
    line("| Task | Examples | Labels | Held-out accuracy | Threshold | Saved |");
    line("| --- | ---: | ---: | ---: | ---: | --- |");
    for (const NativeTaskReport& n : r.native) {
      // A missing accuracy is put into words, because a model is still trained and listed when too
      // few examples could be held out.
      std::string accuracy = n.holdout_accuracy ? fmt::format("{:.1f}%", *n.holdout_accuracy * 100.0)
                                                : std::string("too few to hold out");
      std::string threshold =
          n.recommended_threshold ? fmt::format("{:.2f}", *n.recommended_threshold) : std::string("-");
      line(fmt::format("| {} | {} | {} | {} | {} | {} |", n.task, n.examples, n.labels.size(), accuracy, threshold,
                       n.saved ? "yes" : "no (--apply)"));
    }
  }

  if (!r.decision_calibration.empty()) {
    line("");
    line("## Decision engine calibration (shadow)");
    line("");
    line("| Kind | Threshold | Covered | Agreement |");
    line("| --- | ---: | ---: | ---: |");
    for (const CalibrationRow& c : r.decision_calibration) {
      // Coverage is shown as counts, such as "45 of 60", so that a high agreement resting on few
      // decisions is easy to spot. A threshold that covered nothing shows 0.0%.
      line(fmt::format("| {} | {:.2f} | {} of {} | {:.1f}% |", c.kind, c.threshold, c.covered, c.total,
                       c.precision * 100.0));
    }
  }

  line("");
  line("## Tuning");
  line("");
  if (r.tuning.hedge_after_ms) {
    line(fmt::format("- hedge.after_ms: {}", *r.tuning.hedge_after_ms));
  } else {
    line("- hedge.after_ms: not enough data");
  }
  // Unlike the hedge delay, a missing confidence gets no line at all.
  if (r.tuning.decision_min_confidence) {
    line(fmt::format("- decisions.min_confidence: {:.2f}", *r.tuning.decision_min_confidence));
  }
  // std::map orders its names by bytes already.
  for (const auto& [name, secs] : r.tuning.timeouts_secs) line(fmt::format("- {} timeout_secs: {}", name, secs));
  return out;
}

}  // namespace zelph
