/*
 * Scores the decision the gateway takes without a generative model against labelled questions. A
 * single loop reads one JSONL record at a time, drops those that carry no usable question and
 * label or belong to another task, and times one decision for each of the rest. The answer is
 * reduced to a text that is either the fallback marker or compared with the label, and the
 * counters follow from that. Output is built only after the last line, so an error midway prints
 * nothing.
 */
#include "commands/decide_eval_command.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "commands/jsonl_lines.hpp"
#include "commands/label_command.hpp"
#include "decide/operation_decision.hpp"
#include "native/select_prompts.hpp"
#include "router/router.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Truncates to whole microseconds, so a decision of 999 ns counts as 0.
uint64_t whole_us_since(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return us.count() > 0 ? static_cast<uint64_t>(us.count()) : 0;
}

// `whole` must not be 0; the callers test for that first.
double decide_eval_share(uint64_t part, uint64_t whole) {
  return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

std::string decision_time_line(std::vector<uint64_t> times_us) {
  uint64_t p50 = 0;
  uint64_t p99 = 0;
  if (!times_us.empty()) {
    std::sort(times_us.begin(), times_us.end());
    const size_t last = times_us.size() - 1;
    // Both positions round down. With 250 times `last` is 249, so p50 is at index 124.
    p50 = times_us[last / 2];
    // (n-1)*99/100 without overflow.
    p99 = times_us[last / 100 * 99 + last % 100 * 99 / 100];
  }
  return fmt::format("decision time: p50 {} us, p99 {} us\n", p50, p99);
}

asio::awaitable<Result<void>> run_decide_eval(const Router& router, cli::DecideEval args, OfflineOutput output) {
  if (Result<void> task = check_label_task(args.task); !task.ok()) co_return task;
  Result<JsonlLines> opened = JsonlLines::open(args.file);
  if (!opened.ok()) co_return std::move(opened).error();
  JsonlLines lines = std::move(opened).value();
  const bool skill_task = args.task == "skill";

  // At the end questions = decided + fallback and decided = correct + wrong; confident_unsupported
  // is a part of correct.
  uint64_t questions = 0, decided = 0, correct = 0, wrong = 0, confident_unsupported = 0, fallback = 0;
  std::vector<uint64_t> times;
  std::vector<std::string> wrong_lines;
  while (true) {
    Result<std::optional<JsonlRecord>> record = lines.next_value();
    if (!record.ok()) co_return std::move(record).error();
    if (!record.value()) break;
    const json::object* obj = record.value()->value.if_object();
    if (obj == nullptr) continue;
    const json::value* q = obj->if_contains("question");
    const json::value* l = obj->if_contains("label");
    if (q == nullptr || !q->is_string() || l == nullptr || !l->is_string()) continue;
    const json::value* t = obj->if_contains("task");
    // A line whose task is absent or not a string counts as a plan line.
    const std::string_view task =
        t != nullptr && t->is_string() ? std::string_view(t->get_string().data(), t->get_string().size()) : "plan";
    if (task != args.task) continue;
    ++questions;
    const std::string question(q->get_string().data(), q->get_string().size());
    const std::string expected(l->get_string().data(), l->get_string().size());

    // Stays in place unless a branch below reaches a decision, so a plan question without a
    // catalog also counts as fallback, with a time of 0.
    std::string said = "FALLBACK";
    double confidence = 0;
    uint64_t took_us = 0;
    if (skill_task) {
      const auto start = std::chrono::steady_clock::now();
      std::optional<NativePrediction> choice = decide_skill_natively(
          router.skill_model, router.prompt_set, router.config, router.route_memory.vocab(), question);
      took_us = whole_us_since(start);
      if (choice) {
        said = choice->option;
        confidence = choice->probability;
      }
    } else if (router.plan_catalog) {
      const auto start = std::chrono::steady_clock::now();
      OperationDecision d = co_await decide_operation(router, question);
      took_us = whole_us_since(start);
      if (d.outcome == OperationDecision::Outcome::Decided) said = d.plan.op;
      if (d.outcome == OperationDecision::Outcome::Unsupported) said = "UNSUPPORTED";
      if (d.decision) confidence = d.decision->confidence;
    }
    // Recorded before the fallback test: the percentiles cover every counted question, not just
    // the decided ones.
    times.push_back(took_us);

    if (said == "FALLBACK") {
      ++fallback;
      continue;
    }
    ++decided;
    if (said == expected) {
      ++correct;
      // Counts only refusals the label agrees with; a mistaken one goes to `wrong`.
      if (said == "UNSUPPORTED") ++confident_unsupported;
    } else {
      ++wrong;
      // The cap limits the lines shown, while `wrong` keeps counting.
      if (wrong_lines.size() < args.show) {
        wrong_lines.push_back(fmt::format("  wrong: said {} ({:.2f}) wanted {}: {}\n", said, confidence, expected,
                                          question));
      }
    }
  }
  // Also keeps the shares below from dividing by zero.
  if (questions == 0) co_return Error(fmt::format("no labelled {} lines in {}", args.task, args.file));

  std::string report = fmt::format("questions: {}\n", questions);
  report += fmt::format("decided without a model: {} ({:.1f}%)\n", decided, decide_eval_share(decided, questions));
  // Precision is over decided questions only: 8 correct of 10 decided among 40 questions gives
  // 80.00%, with 25.0% decided.
  report += fmt::format("  correct: {}  wrong: {}  precision: {:.2f}%\n", correct, wrong,
                        decided == 0 ? 0.0 : decide_eval_share(correct, decided));
  report += fmt::format("  of which confident UNSUPPORTED (planner call skipped): {}\n", confident_unsupported);
  report += fmt::format("sent to the generative planner: {} ({:.1f}%)\n", fallback, decide_eval_share(fallback, questions));
  report += decision_time_line(std::move(times));
  for (const std::string& w : wrong_lines) report += w;
  co_return offline_put(output.out, report);
}

}  // namespace zelph
