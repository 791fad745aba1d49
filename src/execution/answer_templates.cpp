/*
 * Answers a returned tool result from a template instead of calling a model again, and parks the
 * templates that make this possible. One path finds its template through the configured rule that
 * matches the question; the other takes an entry parked under the tool-call id.
 * capture_answer_plan fills that map when a model turn carries a plan, and a later request
 * bringing the result takes the entry out, picks the text whose context runs it writes, and
 * renders it. Both paths return nullopt to decline. The map's lock is held only inside the `with`
 * callbacks, so it does not span a co_await.
 */
#include "execution/answer_templates.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution/learning.hpp"
#include "learn/answer_template.hpp"
#include "learn/context_runs.hpp"
#include "learn/run_check.hpp"
#include "learn/trace_support.hpp"
#include "learn/template_derivation.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "router/rule_tool_call.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// Searches from the end and skips user messages that carry a tool_call_id, so a tool result sent
// under the user role is not taken for the question. The view points into `messages`, which must
// outlive it; it is empty when there is no such message.
std::string_view question_of(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user" && !it->tool_call_id) return it->content;
  }
  return {};
}

// Text that does not parse becomes JSON null, so a plain-text tool result is no error and can
// still reach the renderer as raw text.
boost::json::value parse_or_null(std::string_view text) {
  auto v = parse_json(text);
  return v.ok() ? std::move(v).value() : boost::json::value();
}

RouteResult template_answer(std::string answer, std::string label, std::string detail, double score,
                            const RouteExplanation& decision) {
  RouteResult result;
  result.answer = std::move(answer);
  // Copied here because the next line moves `label` into the attempt; swapping the two lines would
  // leave served_by with a moved-from string.
  result.served_by = label;
  result.attempts.push_back(Attempt{std::move(label), AttemptOutcome::Ok, std::move(detail), 0, Usage{}});
  result.confidence.score = score;
  result.confidence.grounding = 1.0;
  result.decision = decision;
  return result;
}

// A rendered answer is never longer than the largest body the gateway takes
// from a client, nor than kMaxRenderedAnswer: a short template repeating a
// placeholder over a large tool result must not build a gigabyte answer on a
// shard.
size_t rendered_answer_cap(const Router& router) {
  // The minimum is taken in 64 bits and narrowed afterwards, so a large configured limit is
  // bounded before the cast.
  return static_cast<size_t>(std::min<uint64_t>(router.config.server.max_body_bytes(), kMaxRenderedAnswer));
}

// Counts without overlap, resuming two characters after each match: "{{a}} {{b}}" gives 2 and
// "{{{" gives 1. render_for_call compares this with the number of placeholders that resolved.
size_t count_opens(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) ++n;
  return n;
}

}  // namespace

void insert_pending_template(ParkedMap<PendingTemplate>& map, std::string call_id, PendingTemplate entry,
                             uint64_t ttl_secs) {
  // The new entry's own creation time serves as the current time, so it must be read before the
  // move below. A ttl of 0 is raised to 1 because entries parked in the same second have age 0,
  // and one turn's calls would otherwise expire each other as they are inserted.
  map.expire(entry.created_at, std::max<uint64_t>(ttl_secs, 1));
  map.insert_or_assign(std::move(call_id), std::move(entry));
}

// Nothing is parked for this path. The rule is matched afresh from the messages, so it works only
// while the request still carries both the question and the assistant's call.
std::optional<RouteResult> answer_from_rule_template(Router& router, const std::vector<ChatMessage>& messages,
                                                     const RouteExplanation& decision) {
  if (decision.signals.phase != Phase::AfterToolResult) return std::nullopt;
  const std::string_view question = question_of(messages);
  std::optional<size_t> index = match_rule(router, question);
  if (!index) return std::nullopt;
  const Rule& rule = router.config.routing.rules[*index];
  if (!rule.respond_with_tool || !rule.respond_with_tool->after_result) return std::nullopt;
  if (messages.empty() || !messages.back().tool_call_id) return std::nullopt;
  const std::string& awaited = *messages.back().tool_call_id;

  const ToolCall* call = nullptr;
  // Goes newest first, so a repeated id resolves to the latest message that holds it. The break
  // leaves only the inner loop; the test on `call` ends the outer one.
  for (auto m = messages.rbegin(); m != messages.rend() && call == nullptr; ++m) {
    for (const ToolCall& c : m->tool_calls) {
      if (c.id == awaited) {
        call = &c;
        break;
      }
    }
  }
  // A matching question is not enough: the trailing result may belong to another tool called for
  // the same question, and its data would not fit this template.
  if (call == nullptr || call->name != rule.respond_with_tool->name) return std::nullopt;

  const std::string& raw = messages.back().content;
  const boost::json::value value = parse_or_null(raw);
  NamedValues named;
  for (auto& [name, text] : rule_named_captures(router, *index, question)) named.emplace(std::move(name), std::move(text));
  const AfterResult& after = *rule.respond_with_tool->after_result;
  // Only the renderer can decline here. The checks render_for_call makes for blank text and
  // unresolved placeholders are not applied to a rule's template.
  std::optional<std::string> answer =
      render_template_within(after.template_text, value, raw, named, after.max_rows, rendered_answer_cap(router));
  if (!answer) return std::nullopt;
  return template_answer(std::move(*answer), "rule:" + rule.name, "deterministic answer from after_result template",
                         1.0, decision);
}

namespace {

// The entry parked for the trailing tool result of `request`, taken out of
// the map: none when speculative answers are off, the phase is another,
// nothing was parked for this owner, or the entry needs analysis.
std::optional<PendingTemplate> take_pending_template(Router& router, const RouteRequest& request,
                                                     const RouteExplanation& decision) {
  const SpeculativeAnswer& spec = router.config.routing.speculative_answer;
  const std::vector<ChatMessage>& messages = request.messages;
  // These checks come before the map is touched, so a request that cannot use the entry leaves it
  // parked.
  if (!spec.enabled || decision.signals.phase != Phase::AfterToolResult) return std::nullopt;
  if (messages.empty() || !messages.back().tool_call_id) return std::nullopt;
  const std::string& call_id = *messages.back().tool_call_id;

  // Call ids are published in traces: a result posted under someone else's
  // call must neither read their answer nor spend it.
  const Digest128 owner = parked_owner(request);
  // The owner test and the removal happen under one lock, so of two requests posting the same
  // result at once only one gets the entry.
  std::optional<PendingTemplate> entry = router.pending_templates.with([&](ParkedMap<PendingTemplate>& map) {
    return map.extract_if(call_id, [&](const PendingTemplate& e) { return e.owner == owner; });
  });
  // The entry has already left the map, so one that needs analysis is dropped here together with
  // its other texts.
  if (!entry || entry->needs_analysis) return std::nullopt;
  return entry;
}

}  // namespace

void hold_back_pending_template(Router& router, const RouteRequest& request, const PendingTemplate& entry) {
  if (!entry.learned_from || request.messages.empty() || !request.messages.back().tool_call_id) return;
  const PendingTemplate::LearnedFrom& from = *entry.learned_from;
  // Collects every text the entry carried: its current one, the others, then those already held
  // when the route was served. With two others and three held, six are passed on.
  std::vector<FrozenText> held{entry.template_text};
  for (const ServedTemplate& t : entry.more) held.push_back(t.text);
  held.insert(held.end(), from.held.begin(), from.held.end());
  park_route_observation(router, request, *request.messages.back().tool_call_id, from.route_key, entry.args,
                         from.identity, request_question(request), std::move(held));
}

std::optional<std::string> render_for_call(const Router& router, std::string_view template_text,
                                           std::string_view tool_result, std::string_view arguments) {
  const SpeculativeAnswer& spec = router.config.routing.speculative_answer;
  boost::json::value result = parse_or_null(tool_result);
  boost::json::object scope;
  // An object's members become the top level of the scope, anything else goes under "_value":
  // {"temp":7} stays {"temp":7}, while [1,2] becomes {"_value":[1,2]} and unparsable text
  // {"_value":null}.
  if (result.is_object()) {
    scope = std::move(result.get_object());
  } else {
    scope["_value"] = std::move(result);
  }
  // Set last, so the call's arguments replace a member of the result that is itself named "args".
  scope["args"] = parse_or_null(arguments);
  const boost::json::value value(std::move(scope));

  std::optional<std::string> answer = render_template_within(template_text, value, tool_result, NamedValues{},
                                                             spec.max_rows, rendered_answer_cap(router));
  if (!answer) return std::nullopt;
  // A successful render is not enough. Every "{{" must have found data: with two opens and one
  // resolved, 1 < 2 declines. A template without placeholders has 0 opens and passes both tests.
  const size_t opens = count_opens(template_text);
  if (opens >= 1 && trim_white_space(*answer).empty()) return std::nullopt;
  if (count_resolved_placeholders(template_text, value) < opens) return std::nullopt;
  return answer;
}

namespace {

// Makes the `more_index`th of an entry's other texts its template (the one
// set aside goes first among the others); false when there is none.
bool use_template(PendingTemplate& entry, size_t more_index) {
  if (more_index >= entry.more.size()) return false;
  // Moved out before the erase, which would destroy it. With template A, others [B, C, D] and
  // index 1, the result is template C and others [A, B, D].
  ServedTemplate chosen = std::move(entry.more[more_index]);
  entry.more.erase(entry.more.begin() + static_cast<ptrdiff_t>(more_index));
  // The text set aside stays among those held back, should the request
  // write none.
  entry.more.insert(entry.more.begin(), ServedTemplate{std::move(entry.template_text), entry.needs_analysis,
                                                       std::move(entry.context)});
  entry.template_text = std::move(chosen.text);
  entry.needs_analysis = chosen.needs_analysis;
  entry.context = std::move(chosen.context);
  return true;
}

std::optional<RouteResult> render_pending_template(Router& router, const RouteRequest& request,
                                                   PendingTemplate taken, const RouteExplanation& decision) {
  // Checked again because use_template may have swapped in a text with its own flag;
  // take_pending_template saw only the first one.
  if (taken.needs_analysis) return std::nullopt;
  std::optional<std::string> answer =
      render_for_call(router, taken.template_text, request.messages.back().content, taken.args);
  if (!answer) return std::nullopt;
  return template_answer(std::move(*answer), "speculative-template",
                         "rendered from the planning model's answer template", 0.95, decision);
}

}  // namespace

boost::asio::awaitable<std::optional<RouteResult>> answer_from_pending_template(Router& router,
                                                                                const RouteRequest& request,
                                                                                const RouteExplanation& decision) {
  // Taken before the first co_await, so no other request can use the entry while its runs are
  // checked. It is not put back if rendering declines later.
  std::optional<PendingTemplate> entry = take_pending_template(router, request, decision);
  if (!entry) co_return std::nullopt;
  // A learned template is rendered only for a request whose texts write
  // what the template copied from its learner's: the first of the entry's
  // texts (the newest first) whose runs the request writes is rendered;
  // when it writes none a model answers, and its answer is one more turn
  // for the route's templates.
  const auto no_runs = [](const ServedTemplate& t) { return t.context.empty(); };
  std::optional<RequestProfile> profile;
  // The profile is built only if some text has runs to check. Both dereferences below sit behind a
  // non-empty context, which guarantees that it exists.
  if (!entry->context.empty() || !std::all_of(entry->more.begin(), entry->more.end(), no_runs)) {
    profile.emplace(RequestProfile::of(request));
  }
  // Starts true because a text without context runs asks nothing of the request and is used as it
  // stands.
  bool written = true;
  if (!entry->context.empty()) written = co_await await_request_writes(request, *profile, entry->context);
  // use_template reorders `more`, but it also sets `written`, which ends the loop before the index
  // is used again.
  for (size_t i = 0; !written && i < entry->more.size(); ++i) {
    bool writes_these = true;
    if (!entry->more[i].context.empty()) {
      writes_these = co_await await_request_writes(request, *profile, entry->more[i].context);
    }
    if (writes_these) written = use_template(*entry, i);
  }
  if (!written) {
    // Reached only when no text fitted. A text that fitted but failed to render is not held back.
    hold_back_pending_template(router, request, *entry);
    co_return std::nullopt;
  }
  co_return render_pending_template(router, request, std::move(*entry), decision);
}

std::vector<ToolCall> capture_answer_plan(Router& router, const RouteRequest& request, std::vector<ToolCall> calls) {
  const SpeculativeAnswer& spec = router.config.routing.speculative_answer;
  if (!spec.enabled || calls.empty()) return calls;
  const std::string& plan_tool = spec.tool_name;
  if (std::none_of(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.name == plan_tool; })) return calls;

  std::vector<ToolCall> kept;
  std::optional<PendingTemplate> plan;
  // Every call to the plan tool is left out of `kept`, even when its plan is rejected below, so it
  // never goes further as a tool call.
  for (ToolCall& call : calls) {
    if (call.name != plan_tool) {
      kept.push_back(std::move(call));
      continue;
    }
    auto args = parse_json(call.arguments);
    if (!args.ok() || !args->is_object()) continue;
    const boost::json::value* tmpl = args->get_object().if_contains("template");
    if (tmpl == nullptr || !tmpl->is_string()) continue;
    const std::string_view text(tmpl->get_string().data(), tmpl->get_string().size());
    if (trim_white_space(text).empty()) continue;
    if (!template_has_no_literal_data(router.route_memory.vocab(), text)) {
      log::warn(kTargetRouter, "planning model's answer template contained literal data; discarded");
      continue;
    }
    const boost::json::value* needs = args->get_object().if_contains("needs_analysis");
    PendingTemplate p;
    p.template_text = std::string(text);
    // A missing or non-boolean flag counts as false: "needs_analysis": "yes" still lets the
    // template answer directly.
    p.needs_analysis = needs != nullptr && needs->is_bool() && needs->get_bool();
    // A later acceptable plan replaces an earlier one, while a rejected one leaves it in place.
    plan = std::move(p);
  }
  if (!plan) return kept;

  plan->created_at = router.health().clock().now();
  plan->owner = parked_owner(request);
  router.pending_templates.with([&](ParkedMap<PendingTemplate>& map) {
    // A captured plan purges even when it parks nothing; each purge costs
    // only the entries it drops.
    map.expire(plan->created_at, std::max<uint64_t>(spec.ttl_secs, 1));
    // Runs after the whole turn was read, so a plan also covers calls listed before it: [A, plan,
    // B] parks one copy under A and one under B, each with its own arguments. A turn of plan calls
    // alone parks nothing.
    for (const ToolCall& call : kept) {
      PendingTemplate copy = *plan;
      copy.args = call.arguments;
      insert_pending_template(map, call.id, std::move(copy), spec.ttl_secs);
    }
  });
  return kept;
}

}  // namespace zelph
