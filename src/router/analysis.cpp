/*
 * Turns a request into one explanation in a fixed series of steps: prompts are applied, the
 * question is found, matched against the rules and measured, and those signals pick a target tier
 * that the ambiguity or retrieval policy may raise by one step. Later steps read what earlier ones
 * wrote, so the intent must stand before the ambiguity check and the tier before candidate
 * selection. The question is a view into the request's own message text, so that request must stay
 * alive throughout. Reasons are appended as decisions fall, and candidate selection adds the last
 * ones.
 */
#include "router/analysis.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <re2/re2.h>

#include "native/select_prompts.hpp"
#include "router/candidates.hpp"
#include "router/heuristics.hpp"
#include "router/router.hpp"
#include "util/json_debug.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Sums are kept in 64 bits and clamped only when stored, so a huge request reads as the maximum
// instead of wrapping to a small count.
uint32_t clamp_u32(uint64_t n) { return n > kU32Max ? kU32Max : static_cast<uint32_t>(n); }

// One step towards the reasoning tier; none at the top.
std::optional<Tier> tier_above(Tier t) {
  switch (t) {
    case Tier::Fast: return Tier::Balanced;
    case Tier::Balanced: return Tier::Reasoning;
    case Tier::Reasoning: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view phase_reason_name(Phase p) {
  switch (p) {
    case Phase::Plain: return "Plain";
    case Phase::ToolSelect: return "ToolSelect";
    case Phase::AfterToolResult: return "AfterToolResult";
  }
  return "Plain";
}

// The largest score among the chunks that carry one; a NaN never beats a number.
std::optional<double> top_chunk_score(const std::vector<Chunk>& chunks) {
  std::optional<double> top;
  for (const Chunk& c : chunks) {
    if (!c.score) continue;
    // A NaN already held gives way to whatever score comes next: NaN, 0.2, 0.7 ends at 0.7. The
    // result is NaN only when each scored chunk has NaN.
    if (!top || std::isnan(*top) || *c.score > *top) top = c.score;
  }
  return top;
}

}  // namespace

uint32_t estimate_tokens(std::string_view text) {
  // chars / 3.6 rounded up, in exact integer arithmetic: ceil(5n / 18).
  uint64_t n = char_count(text);
  // Adding 17 before dividing by 18 rounds up: 0 characters give 17 / 18 = 0, 1 gives 22 / 18 = 1,
  // and 18 give 107 / 18 = 5, exactly 18 / 3.6.
  return clamp_u32((n * 5 + 17) / 18);
}

std::string_view request_question(const RouteRequest& request) {
  const ChatMessage* m = last_user_question(request.messages);
  return m == nullptr ? std::string_view() : std::string_view(m->content);
}

std::optional<size_t> match_rule(const Router& router, std::string_view question) {
  const std::vector<Rule>& rules = router.config.routing.rules;
  if (rules.empty()) return std::nullopt;
  // Lowered once, and only when some rule has keywords.
  std::optional<std::string> lowered;
  for (size_t i = 0; i < rules.size(); ++i) {
    // The keyword table runs parallel to the rules, so index i must exist in it. The pattern table
    // may be shorter or hold null, and then the rule matches by keywords alone.
    for (const std::string& keyword : router.rule_keywords.at(i)) {
      if (!lowered) lowered = unicode_lower(question);
      // Keywords are compared as stored, so they must already be lower-cased the same way: a
      // stored "Refund" would not be found in the lowered text.
      if (lowered->find(keyword) != std::string::npos) return i;
    }
    if (i < router.rule_patterns.size() && router.rule_patterns[i] != nullptr &&
        RE2::PartialMatch(re2::StringPiece(question.data(), question.size()), *router.rule_patterns[i])) {
      return i;
    }
  }
  return std::nullopt;
}

std::string optional_score_text(std::optional<double> score) {
  if (!score) return "None";
  return "Some(" + debug_f64(*score) + ")";
}

std::string threshold_text(double x) {
  // Fixed form can pass 300 characters: 1e308 has 309 digits, and 5e-324 puts its digit 324 places
  // after the point. to_chars writes no terminating null, hence the string built from its end
  // pointer.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (res.ec != std::errc()) return debug_f64(x);
  return std::string(buf, res.ptr);
}

RouteExplanation analyze_request(const Router& router, const RouteRequest& received) {
  const RoutingConfig& routing = router.config.routing;

  // 1. A prompt that cannot be applied is route execution's error to report;
  // the analysis goes on with the request as received.
  Result<std::optional<RouteRequest>> selected =
      select_prompts(router.prompt_set, router.config, router.route_memory.vocab(), router.skill_model, received);
  // An applied request lives inside `selected`, so `selected` must stay in scope as long as this
  // reference and the question view are used.
  const RouteRequest& req = selected.ok() && selected->has_value() ? **selected : received;

  // 2. The question and the rule it matches.
  std::string_view question = request_question(req);
  std::optional<size_t> rule_index = match_rule(router, question);
  const Rule* rule = rule_index ? &routing.rules[*rule_index] : nullptr;

  RouteExplanation e;
  RouteSignals& s = e.signals;

  // 3. Token estimates, saturating at the 32-bit limit.
  s.query_tokens = estimate_tokens(question);
  uint64_t context = 0;
  for (const Chunk& c : req.context) context += estimate_tokens(c.text);
  s.context_tokens = clamp_u32(context);
  uint64_t all_messages = 0;
  for (const ChatMessage& m : req.messages) {
    // The question is one of the messages: its estimate is already known.
    const bool is_question = m.content.data() == question.data() && m.content.size() == question.size();
    all_messages += is_question ? s.query_tokens : estimate_tokens(m.content);
  }
  // The question is taken out here so that the total counts it once: messages estimated at 40, 10
  // and a question of 5 sum to 55 and leave a history of 50.
  s.history_tokens = clamp_u32(all_messages > s.query_tokens ? all_messages - s.query_tokens : 0);
  s.total_input_tokens = clamp_u32(uint64_t{s.context_tokens} + s.query_tokens + s.history_tokens);
  s.n_chunks = req.context.size();

  // 4. Retrieval signals.
  s.top_score = top_chunk_score(req.context);
  // A score equal to the threshold is not weak, and a NaN score fails the comparison too. Chunks
  // without scores leave nothing to judge and count as good enough; with no chunks, retrieval is
  // weak only if the request has no tools either.
  if (s.top_score) {
    s.weak_retrieval = *s.top_score < routing.weak_retrieval.threshold;
  } else if (!req.context.empty()) {
    s.weak_retrieval = false;
  } else {
    s.weak_retrieval = req.tools.empty();
  }

  // 5. Intent.
  QuestionHeuristics heuristics(question);
  // The request's own intent wins over the matched rule's. A matched rule that sets no intent
  // still falls through to the heuristic, while its name and index are recorded below.
  if (req.intent) {
    s.intent = *req.intent;
    s.intent_source = IntentSource::Override;
  } else if (rule != nullptr && rule->intent) {
    s.intent = *rule->intent;
    s.intent_source = IntentSource::Rule;
  } else {
    s.intent = heuristics.intent(req.context.size());
    s.intent_source = IntentSource::Heuristic;
  }
  if (rule != nullptr) s.matched_rule = rule->name;
  e.matched_rule_index = rule_index;

  // 6. Phase.
  if (req.tools.empty()) {
    s.phase = Phase::Plain;
  } else if (!req.messages.empty() && req.messages.back().tool_call_id) {
    s.phase = Phase::AfterToolResult;
  } else {
    s.phase = Phase::ToolSelect;
  }

  // 7. Question signals.
  s.has_code = heuristics.has_code();
  s.required_tags = req.tags;
  s.ambiguous = heuristics.under_specified(s.intent, !req.tools.empty(), req.context.size(), req.messages);

  // 8.
  if (req.prompt) e.reasons.push_back(fmt::format("skill/agent prompt {} applied", *req.prompt));

  // 9. The tier comes from the matched rule itself, also when an earlier
  // rule carries the same name.
  const Tier* rule_tier = rule != nullptr && rule->tier ? &*rule->tier : nullptr;

  // 10. Target tier.
  bool agent_phase = s.phase != Phase::Plain && routing.agent_loop.enabled;
  // The first source that speaks wins: the request, the matched rule, the agent phase, then the
  // intent. With the agent loop disabled, a request with tools ends at the intent mapping.
  if (req.tier) {
    e.target_tier = *req.tier;
    e.reasons.push_back(fmt::format("tier forced to {}", tier_name(e.target_tier)));
  } else if (rule_tier != nullptr) {
    e.target_tier = *rule_tier;
    e.reasons.push_back(fmt::format("rule '{}' sets tier {} (intent {})", rule->name, tier_name(e.target_tier),
                                    intent_text(s.intent)));
  } else if (agent_phase) {
    e.target_tier =
        s.phase == Phase::ToolSelect ? routing.agent_loop.tool_select : routing.agent_loop.after_tool_result;
    e.reasons.push_back(fmt::format("agent loop phase {} maps to tier {}", phase_reason_name(s.phase),
                                    tier_name(e.target_tier)));
  } else {
    e.target_tier = routing.tier_for(s.intent);
    e.reasons.push_back(fmt::format("intent {} ({}) maps to tier {}", intent_text(s.intent),
                                    intent_source_text(s.intent_source), tier_name(e.target_tier)));
  }

  // 11. Under-specified policy.
  bool escalated = false;
  if (s.ambiguous && routing.confidence.enabled && !req.tier) {
    switch (routing.confidence.on_ambiguous) {
      case OnAmbiguous::Clarify:
        e.reasons.push_back("question is under-specified: will ask for clarification");
        e.clarify = true;
        break;
      case OnAmbiguous::Escalate:
        // At Reasoning nothing lies above, so no reason is added and `escalated` stays false; the
        // weak-retrieval policy may then still abstain.
        if (std::optional<Tier> up = tier_above(e.target_tier)) {
          e.reasons.push_back(fmt::format("question is under-specified: escalates {} to {}",
                                          tier_name(e.target_tier), tier_name(*up)));
          e.target_tier = *up;
          escalated = true;
        }
        break;
      case OnAmbiguous::Ignore: break;
    }
  }

  // 12. Weak-retrieval policy.
  if (s.weak_retrieval && s.intent != Intent::Chitchat && !req.tier && !e.clarify && !escalated) {
    switch (routing.weak_retrieval.action) {
      case WeakRetrievalAction::Abstain:
        e.reasons.push_back("weak retrieval: policy says abstain");
        e.abstain = true;
        break;
      case WeakRetrievalAction::Escalate:
        if (std::optional<Tier> up = tier_above(e.target_tier)) {
          // The text names both tiers, so it is built before the target is overwritten. Without
          // chunks the score is shown as None.
          e.reasons.push_back(fmt::format("weak retrieval (top score {} < {}) escalates {} to {}",
                                          optional_score_text(s.top_score),
                                          threshold_text(routing.weak_retrieval.threshold),
                                          tier_name(e.target_tier), tier_name(*up)));
          e.target_tier = *up;
        }
        break;
      case WeakRetrievalAction::Ignore: break;
    }
  }

  // 13. Candidates, also when abstaining or clarifying.
  CandidateInputs in;
  in.target_tier = e.target_tier;
  in.total_input_tokens = s.total_input_tokens;
  // The request's limits win over the configured ones. The budget may stay empty, and then no
  // model is rejected for its cost.
  in.requested_output_tokens = req.max_tokens ? *req.max_tokens : routing.default_max_tokens;
  in.budget_usd = req.max_cost_usd ? req.max_cost_usd : routing.max_cost_usd;
  in.forced_model = req.model;
  in.required_tags = s.required_tags;
  select_candidates(router, in, e);
  return e;
}

}  // namespace zelph
