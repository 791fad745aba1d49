/*
 * Decides which planner operation answers a question and with which parameters. Structural fits
 * narrow the operations offered and the decision engine picks one; the pick must then fit, reach
 * its threshold and have its open parameters settled by further decisions before fill_slots builds
 * the final object. A failed step ends in a fallback with its reason, and once an operation
 * decision has been taken it travels along with the result. The steps run in sequence and share
 * one deadline.
 */
#include "decide/operation_decision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "api/offline_lists.hpp"
#include "decide/decide.hpp"
#include "planner/fits.hpp"
#include "planner/slots.hpp"
#include "planner/validate_plan.hpp"
#include "router/router.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

constexpr const char* kOperationInstructions = "Which operation answers this request exactly?";
constexpr const char* kUnsupportedDescription =
    "None of these operations answers it exactly, or it asks why, for an explanation, a judgement or a prediction.";

OperationDecision fallback(std::string reason, std::optional<Decision> info = std::nullopt) {
  OperationDecision d;
  d.outcome = OperationDecision::Outcome::Fallback;
  d.reason = std::move(reason);
  d.decision = std::move(info);
  return d;
}

OperationDecision decided(std::string op, json::object params, Decision info) {
  OperationDecision d;
  d.outcome = OperationDecision::Outcome::Decided;
  d.plan = Plan{std::move(op), json::value(std::move(params))};
  d.decision = std::move(info);
  return d;
}

// The pointer aims into fits, so it holds only while that vector is alive and unchanged.
const StructuralFit* fit_named(const std::vector<StructuralFit>& fits, std::string_view name) {
  for (const StructuralFit& f : fits) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<DecisionOption> enum_options(const SlotSpec& spec) {
  std::vector<DecisionOption> out;
  out.reserve(spec.values.size());
  for (const std::string& v : spec.values) {
    // The label keeps the exact value, which becomes the parameter; only the description is made
    // readable, past_due being described as "past due".
    std::string description = v;
    std::replace(description.begin(), description.end(), '_', ' ');
    out.push_back(DecisionOption{v, std::move(description)});
  }
  return out;
}

}  // namespace

boost::asio::awaitable<OperationDecision> decide_operation(const Router& router, std::string question,
                                                           MonoTime deadline) {
  const std::optional<DecisionConfig>& settings = router.config.decisions;
  if (!settings || !settings->planner) co_return fallback("decisions off");
  if (!router.plan_catalog) co_return fallback("no decision model available");
  const PlanCatalog& catalog = *router.plan_catalog;
  const std::vector<std::string>& vocab = router.route_memory.vocab();

  const std::vector<StructuralFit> fits = find_structural_fits(vocab, question, catalog);
  std::vector<DecisionOption> offered;
  offered.reserve(catalog.operations.size() + 1);
  for (const PlanOperation& op : catalog.operations) {
    // With no fit the whole catalogue is offered; with two fits out of five operations, just those
    // two and UNSUPPORTED.
    if (fits.empty() || fit_named(fits, op.name) != nullptr) offered.push_back(DecisionOption{op.name, op.description});
  }
  offered.push_back(DecisionOption{std::string(kUnsupported), kUnsupportedDescription});

  std::string kind = "plan";
  std::string instructions = kOperationInstructions;
  std::optional<Decision> first = co_await decide(std::move(offered), router, kind, question, instructions, deadline);
  if (!first) co_return fallback("no decision model available");
  const Decision info = *first;

  if (first->label == kUnsupported) {
    // UNSUPPORTED stands only if no structure matched and the confidence reaches min_confidence;
    // the decision's own threshold is not consulted. A single fit is enough to make it a fallback.
    if (fits.empty() && first->confidence >= settings->min_confidence) {
      OperationDecision d;
      d.outcome = OperationDecision::Outcome::Unsupported;
      d.decision = info;
      co_return d;
    }
    co_return fallback(fmt::format("unsupported at {:.2f} with {} structural fits", first->confidence, fits.size()),
                       info);
  }

  // The first round offered only fitting operations, so the native model is asked again over the
  // full catalogue. Instructions stay empty because that model ignores them.
  if (settings->engine == DecisionEngineKind::Native && !fits.empty()) {
    std::vector<DecisionOption> all;
    for (const ChoicePair& p : collect_pairs(catalog.operations, ChoicePair{std::string(kUnsupported), std::string()})) {
      all.push_back(DecisionOption{p.first, p.second});
    }
    std::string no_instructions;
    std::optional<Decision> consensus = co_await decide(std::move(all), router, kind, question, no_instructions, deadline);
    // Only a different operation that does not fit vetoes the first pick, at whatever confidence.
    // UNSUPPORTED, another fitting operation or no answer lets the pick stand.
    if (consensus && consensus->label != first->label && consensus->label != kUnsupported &&
        fit_named(fits, consensus->label) == nullptr) {
      co_return fallback(fmt::format("model prefers {} ({:.2f}), which the question does not fit", consensus->label,
                                     consensus->confidence),
                         info);
    }
  }

  // Without fits, an operation picked from the whole catalogue ends here, since only UNSUPPORTED
  // was settled above.
  const StructuralFit* fit = fit_named(fits, first->label);
  if (fit == nullptr) co_return fallback(fmt::format("{} does not fit the question's structure", first->label), info);
  // Written so that a confidence or threshold that is not a number fails.
  if (!(first->confidence >= first->threshold)) {
    co_return fallback(fmt::format("{} at {:.2f} below {:.2f}", first->label, first->confidence, first->threshold),
                       info);
  }
  // With no open choices, the parameters found by the structural fit are taken as they are.
  if (fit->choices.empty()) co_return decided(first->label, fit->params, info);

  const PlanOperation* op = find_operation(catalog.operations, first->label);
  if (op == nullptr) co_return fallback("unknown op", info);
  const std::vector<SlotSpec> specs = build_slot_specs(catalog, *op);
  json::object chosen;
  for (const std::string& name : fit->choices) {
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const SlotSpec& s) { return s.name == name; });
    // A name without a spec leaves chosen one short, so the count test after the loop turns it
    // into a fallback.
    if (spec == specs.end()) continue;
    std::string enum_kind = "enum:" + name;
    std::string enum_instructions = fmt::format("Which {} does the request ask about?", name);
    std::vector<DecisionOption> values = enum_options(*spec);
    std::optional<Decision> answer = co_await decide(std::move(values), router, enum_kind, question, enum_instructions, deadline);
    if (answer && answer->confidence >= answer->threshold) chosen[name] = answer->label;
  }
  // A missing or weak answer stored nothing: two choices with one confident answer give 1 < 2, and
  // no partly resolved plan is returned.
  if (chosen.size() < fit->choices.size()) co_return fallback("could not resolve every unnamed parameter", info);

  std::variant<json::object, SlotOutcome> filled = fill_slots(question, specs, vocab, chosen);
  // fill_slots yields either the finished object or an outcome telling why there is none; info
  // still carries the operation decision, not those on parameters.
  if (auto* outcome = std::get_if<SlotOutcome>(&filled)) {
    co_return fallback("slots: " + outcome->debug_text(), info);
  }
  co_return decided(first->label, std::move(std::get<json::object>(filled)), info);
}

}  // namespace zelph
