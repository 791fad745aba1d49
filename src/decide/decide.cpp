/*
 * Answers a multiple-choice question with a label, a confidence, the threshold to hold it against
 * and the time taken. decide picks the path from the settings: decide_native predicts from the
 * question's shape, while the external path sends one named question and looks the answer up by
 * that name. Neither compares confidence with threshold; that is left to the caller.
 */
#include "decide/decide.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "learn/shapes.hpp"
#include "native/prediction.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/race.hpp"

namespace zelph {

namespace {

// The steady clock ignores changes to the wall time, and the floor of 0 keeps a negative count
// from becoming a huge unsigned one.
uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
}

}  // namespace

std::optional<Decision> decide_native(const std::vector<DecisionOption>& options, const Router& router,
                                      std::string_view kind, std::string_view question) {
  const std::optional<DecisionConfig>& settings = router.config.decisions;
  if (!settings) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const NativeModelCell& slot = kind == "tool" ? router.tool_model : router.plan_model;
  // The model in place now; a reload replaces the slot's model, never this one.
  const std::shared_ptr<const NativeModel> model = slot.get();
  if (!model) return std::nullopt;

  std::vector<std::string> labels;
  labels.reserve(options.size());
  for (const DecisionOption& o : options) labels.push_back(o.label);
  const std::string shape = shape_of(question, scan_slots(question, router.route_memory.vocab()));
  std::optional<NativePrediction> p = predict_native(*model, shape, labels);
  if (!p) return std::nullopt;

  const double coverage = known_word_coverage(model->known_words, shape);
  // Starts at infinity so that an unfamiliar question cannot pass: with min_known_words 0.5 and
  // coverage 0.4, an ordinary label keeps a threshold no probability reaches. NO_TOOL and
  // UNSUPPORTED skip this gate.
  double threshold = std::numeric_limits<double>::infinity();
  if (coverage >= settings->min_known_words || p->option == kNoTool || p->option == kUnsupported) {
    // The model's recommendation can raise the bar but not lower it: 0.8 configured and 0.9
    // recommended give 0.9.
    threshold = std::max(settings->consensus_confidence, model->recommended_threshold.value_or(0.0));
  }
  return Decision{std::move(p->option), p->probability, threshold, micros_since(start)};
}

std::string engine_question_name(std::string_view kind) {
  if (kind == "plan") return "operation";
  // The prefix is five characters long, so "enum:region" becomes "region".
  if (kind.starts_with("enum:")) return std::string(kind.substr(5));
  return std::string(kind);
}

boost::asio::awaitable<std::optional<Decision>> decide(std::vector<DecisionOption> options, const Router& router,
                                                      std::string kind, std::string question,
                                                      std::string instructions, MonoTime deadline) {
  const std::optional<DecisionConfig>& settings = router.config.decisions;
  if (!settings) co_return std::nullopt;
  if (settings->engine == DecisionEngineKind::Native) {
    co_return decide_native(options, router, kind, question);
  }
  // No option can be the engine's answer: nothing to ask.
  if (!router.decision_engine || options.empty()) co_return std::nullopt;
  std::vector<DecisionQuestion> questions;
  questions.push_back(DecisionQuestion{engine_question_name(kind), std::move(instructions), std::move(options)});
  // Copied now because questions is moved into the call below, and the answer is looked up under
  // this name later.
  const std::string name = questions.front().name;
  auto asking = ask_decision_engine(*router.decision_engine, question, std::move(questions));
  std::optional<Result<EngineExchange>> answered;
  if (deadline == MonoTime::max()) {
    answered = co_await std::move(asking);
  } else {
    // The engine's own time-out bounds the exchange; the request's deadline
    // may come first.
    const std::chrono::nanoseconds left = time_left(deadline, router.health().clock().now());
    // Zero means the deadline has come, so the exchange is not awaited at all.
    if (left.count() == 0) co_return std::nullopt;
    answered = co_await race_deadline(std::move(asking), left);
  }
  if (!answered || !answered->ok()) co_return std::nullopt;
  Result<EngineExchange>& exchange = *answered;
  auto it = exchange->answers.find(name);
  if (it == exchange->answers.end()) co_return std::nullopt;
  // Word coverage plays no part for an external answer. The factor 1000 gives the microseconds
  // decide_native also reports: 12 ms becomes 12000.
  co_return Decision{it->second.label, it->second.confidence, settings->consensus_confidence,
                     exchange->elapsed_ms * 1000};
}

}  // namespace zelph
