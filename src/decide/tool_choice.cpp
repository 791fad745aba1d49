/*
 * Turns a question into a tool call whose arguments come from the question itself. The cursor
 * first narrows the request's tools to those it can fill, then a single decision picks among them
 * or declines, and the winner's arguments, filled before the decision was asked, are written into
 * the call. Candidates point at the request's tools, so the request must stay alive until the
 * result is built.
 */
#include "decide/tool_choice.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "decide/decide.hpp"
#include "decide/stages.hpp"
#include "planner/tool_schema.hpp"
#include "router/router.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

constexpr const char* kToolInstructions = "Which tool should handle this request?";
constexpr const char* kNoToolDescription =
    "Answer directly, or a tool not listed here, or the request needs explanation or judgement.";

RouteResult serve_tool_call(const ToolCandidate& chosen, const Decision& d, const RouteExplanation& explanation) {
  RouteResult r;
  r.served_by = "decision-tool:" + chosen.tool->name;
  // The call gets a fresh id, and its arguments travel as JSON text rather than as an object.
  r.tool_calls.push_back(ToolCall{prefixed_id("call_"), chosen.tool->name,
                                  write_json(json::value(chosen.arguments), JsonStyle::Compact)});
  Attempt a;
  a.model = r.served_by;
  a.outcome = AttemptOutcome::Ok;
  a.detail = fmt::format("decided at {:.2f} in {} us; arguments filled from the question", d.confidence, d.elapsed_us);
  // Integer division rounds down: 1999 us is reported as 1 ms, and anything under 1000 us as 0.
  a.latency_ms = d.elapsed_us / 1000;
  r.attempts.push_back(std::move(a));
  r.confidence.score = d.confidence;
  r.confidence.grounding = 1.0;
  r.decision = explanation;
  return r;
}

}  // namespace

// Each call resumes where the last one stopped. The position moves on before the checks, so a
// rejected tool is not looked at again, and an empty result means the list is used up.
std::optional<ToolCandidate> ToolCandidateCursor::next_tool_candidate() {
  static const json::object kNoPreset;
  static const std::vector<EnumMention> kNoMentions;
  while (next_ < tools_.size()) {
    const ToolSpec& tool = tools_[next_++];
    // An empty allow list admits every tool; otherwise the name must be on it.
    if (!allow_.empty() && !contains_text(allow_, tool.name)) continue;
    auto specs = slot_specs_from_json_schema(tool.parameters);
    // A tool whose parameter schema does not convert to slot specs is passed over, since there is
    // nothing to fill its arguments by.
    if (!std::holds_alternative<std::vector<SlotSpec>>(specs)) continue;
    auto filled = fill_slots(question_, std::get<std::vector<SlotSpec>>(specs), kNoPreset);
    auto* values = std::get_if<json::object>(&filled);
    if (values == nullptr) continue;
    if (!check_slot_fill(question_, *values, kNoMentions)) continue;
    // A call made without a model must not carry a piece of the sentence as
    // a name: the model reads such a question better.
    if (fill_holds_sentence_text(question_, *values)) continue;
    return ToolCandidate{&tool, std::move(*values)};
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<RouteResult>> choose_tool(MonoTime deadline, Router& router,
                                                              const RouteRequest& request,
                                                              const RouteExplanation& explanation) {
  const std::optional<DecisionConfig>& settings = router.config.decisions;
  // The test for missing settings comes first because the later ones dereference them.
  if (!settings || !settings->tools || explanation.signals.phase != Phase::ToolSelect || request.model) {
    co_return std::nullopt;
  }
  const ChatMessage* last = last_user_question(request.messages);
  // Without a user question the text is empty, and the search below still runs on it.
  const std::string question = last != nullptr ? last->content : std::string();

  std::vector<ToolCandidate> candidates;
  {
    // The block ends the question analysis and the cursor before the coroutine suspends; the
    // candidates keep their own filled arguments.
    const SlotQuestion q(question, router.route_memory.vocab());
    ToolCandidateCursor cursor(request.tools, settings->allow_tools, q);
    while (auto c = cursor.next_tool_candidate()) candidates.push_back(std::move(*c));
  }
  // With nothing fillable, no decision call is spent.
  if (candidates.empty()) co_return std::nullopt;

  std::vector<ToolSpec> offered_tools;
  offered_tools.reserve(candidates.size());
  // The parameter schemas are left out: the arguments are already settled, so only names and
  // descriptions go into the options.
  for (const ToolCandidate& c : candidates) offered_tools.push_back(ToolSpec{c.tool->name, c.tool->description, {}});
  std::vector<DecisionOption> options;
  options.reserve(candidates.size() + 1);
  for (ChoicePair& p : operation_descriptions(offered_tools)) {
    options.push_back(DecisionOption{std::move(p.first), std::move(p.second)});
  }
  // Declining is an option of its own, so even a lone candidate has to win against it: one
  // fillable tool makes two options.
  options.push_back(DecisionOption{std::string(kNoTool), kNoToolDescription});

  std::string kind = "tool";
  std::string instructions = kToolInstructions;
  std::optional<Decision> d = co_await decide(std::move(options), router, kind, question, instructions, deadline);
  if (!d) co_return std::nullopt;

  // This comes before the label and threshold tests, so declined and low-confidence decisions are
  // parked as well.
  if (settings->mode == DecisionMode::Shadow) {
    ShadowToolDecision parked{std::move(*d), router.health().clock().now()};
    // The key depends on the question's text alone, so two requests with the same text share it.
    const uint64_t key = stable_hash_str(question);
    router.shadow_tool_decisions.with([&](ShadowToolMap& map) { map.park(key, std::move(parked)); });
    co_return std::nullopt;
  }
  if (d->label == kNoTool) co_return std::nullopt;
  // Written so that a confidence or threshold that is not a number fails.
  if (!(d->confidence >= d->threshold)) co_return std::nullopt;
  // The label is mapped back to its candidate by name. The first match wins, and a label that
  // names no candidate yields no call.
  for (const ToolCandidate& c : candidates) {
    if (c.tool->name == d->label) co_return serve_tool_call(c, *d, explanation);
  }
  co_return std::nullopt;
}

}  // namespace zelph
