/*
 * Rates how far an answer can be relied on, from 0 to 1. A heuristic computed from the request's
 * signals and the answer text comes first and costs no model call. Only when it falls below a
 * configured limit is a second model asked to grade the answer, and its verdict is then blended
 * with the heuristic. Each failure along the way, from a missing verifier to an unreadable reply,
 * falls back to the heuristic, so the caller gets a report and no error.
 */
#include "execution/confidence.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "api/chat_message.hpp"
#include "execution/model_call.hpp"
#include "providers/model_request.hpp"
#include "providers/provider.hpp"
#include "router/router.hpp"
#include "util/duration.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

constexpr const char* kGraderSystem = "You are a strict grader for a retrieval-augmented assistant. Output JSON only.";
// The key names must match those apply_verdict reads. "issue" does not affect the score; it is
// only kept as part of the stored verdict.
constexpr const char* kGraderInstruction =
    "Judge the answer. Reply with only a JSON object: {\"grounded\": 0-1 (claims supported by the context), "
    "\"complete\": 0-1 (fully addresses the question), \"needs_clarification\": true|false (the question was too "
    "vague to answer well), \"issue\": \"one short sentence or empty\"}";
// A reply cut off before any closing brace is discarded by apply_verdict, so too low a limit would
// silently turn grading off.
constexpr uint32_t kGraderMaxTokens = 200;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }


// A "[" directly followed by an ASCII digit. Both are ASCII, so a byte scan
// never matches inside a multi-byte character.
bool has_citation(std::string_view answer) {
  // Written as i + 1 < size because size() - 1 would wrap around for an empty answer. "[1]"
  // matches, "[a1]" does not.
  for (size_t i = 0; i + 1 < answer.size(); ++i) {
    if (answer[i] == '[' && answer[i + 1] >= '0' && answer[i + 1] <= '9') return true;
  }
  return false;
}

// A member of the verdict that is a JSON number, else 0.5; clamped.
double verdict_number(const boost::json::value& verdict, std::string_view key) {
  // The neutral middle: a missing key or a string such as "0.8" gives 0.5, while the number 7 is
  // clamped to 1.
  double v = 0.5;
  if (const boost::json::object* obj = verdict.if_object()) {
    if (const boost::json::value* member = obj->if_contains(key)) {
      // Boost.JSON stores a plain 1 as an integer and 1.0 as a double, so reading doubles alone
      // would miss the most common whole grades.
      if (member->is_int64()) {
        v = static_cast<double>(member->get_int64());
      } else if (member->is_uint64()) {
        v = static_cast<double>(member->get_uint64());
      } else if (member->is_double()) {
        v = member->get_double();
      }
    }
  }
  return clamp01(v);
}

ModelRequest grader_request(const RouteRequest& request, std::string_view answer) {
  ModelRequest r;
  r.system = kGraderSystem;
  r.messages.push_back(ChatMessage::user(grader_prompt(request, answer)));
  r.max_tokens = kGraderMaxTokens;
  return r;
}

}  // namespace

// Adds up a base score and then multiplies it down for each doubt. With a top score of 0.8 the
// base is 0.5 * 0.8 + 0.4 = 0.8, a citation makes it 0.9, and a hedged answer ends at 0.9 * 0.35 =
// 0.315. The penalties multiply, so several of them together push the score down quickly.
ConfidenceReport score_confidence(const Config& config, const RouteExplanation& decision, std::string_view answer,
                                  bool hedged) {
  const RouteSignals& signals = decision.signals;
  const bool has_context = signals.n_chunks > 0;
  // Stands when there is neither a score nor any context, giving a base of 0.575. Context without
  // a score uses 0.6 and gives 0.7.
  double g = 0.35;
  if (signals.top_score) {
    g = clamp01(*signals.top_score);
  } else if (has_context) {
    g = 0.6;
  }
  double s = 0.5 * g + 0.4;
  // Without retrieved chunks a bracketed number refers to nothing, so it earns no bonus.
  const bool cited = has_context && has_citation(answer);
  if (cited) s += 0.1;
  if (hedged) s *= 0.35;
  if (signals.ambiguous) s *= 0.6;
  // Very short answers are normal for lookups and small talk, so only other intents are penalised.
  // The length is in bytes, after trimming.
  if (trim_white_space(answer).size() < 20 && signals.intent != Intent::Lookup && signals.intent != Intent::Chitchat) s *= 0.7;
  const RoutingConfig& routing = config.routing;
  // Applies when the intent calls for a higher tier than the one set for tool selection. Answers
  // made of tool calls are not scored here by run_cascade, so this concerns text given in that
  // phase.
  if (signals.phase == Phase::ToolSelect && routing.tier_for(signals.intent) > routing.agent_loop.tool_select) {
    s *= 0.6;
  }

  ConfidenceReport report;
  report.score = clamp01(s);
  report.grounding = g;
  report.hedged = hedged;
  report.cited = cited;
  report.ambiguous = signals.ambiguous;
  return report;
}

std::string grader_prompt(const RouteRequest& request, std::string_view answer) {
  std::string out = "Question:\n";
  // Without a user question the section stays empty and the rest of the prompt is unchanged.
  if (const ChatMessage* q = last_user_question(request.messages)) out += q->content;
  out += "\n\nRetrieved context:\n";
  if (request.context.empty()) {
    out += "(none)\n";
  } else {
    size_t number = 0;
    for (const Chunk& chunk : request.context) {
      out += "[";
      // Numbered from 1 in the same bracketed form that has_citation looks for in answers.
      out += std::to_string(++number);
      out += "] ";
      out += chunk.text;
      out += "\n";
    }
  }
  out += "Answer under review:\n";
  out += answer;
  out += "\n\n";
  out += kGraderInstruction;
  return out;
}

ConfidenceReport apply_verdict(const ConfidenceReport& heuristic, std::string_view reply) {
  // Takes the span from the first to the last brace, so prose or a code fence around the object
  // does no harm.
  const size_t first = reply.find('{');
  const size_t last = reply.rfind('}');
  // A reply such as "} {" has both braces in the wrong order, and the length computed below would
  // wrap around.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return heuristic;
  auto parsed = parse_json(reply.substr(first, last - first + 1));
  if (!parsed.ok()) return heuristic;
  boost::json::value verdict = std::move(parsed).value();

  const double grounded = verdict_number(verdict, "grounded");
  const double complete = verdict_number(verdict, "complete");
  ConfidenceReport out = heuristic;
  // The verdict weighs 60 percent and the heuristic 40. With complete 0.5, grounded 1.0 and a
  // heuristic of 0.5 the verdict part is 0.2 + 0.6 = 0.8, and the result is 0.48 + 0.2 = 0.68.
  out.score = clamp01(0.6 * (0.4 * complete + 0.6 * grounded) + 0.4 * heuristic.score);
  if (const boost::json::object* obj = verdict.if_object()) {
    const boost::json::value* flag = obj->if_contains("needs_clarification");
    // The verdict can raise the flag but not clear it: a false leaves what the heuristic found.
    if (flag != nullptr && flag->is_bool() && flag->get_bool()) out.ambiguous = true;
  }
  // Moved last, because the lookups above point into this value.
  out.verifier = std::move(verdict);
  return out;
}

asio::awaitable<ConfidenceReport> assess_confidence(Router& router, const RouteRequest& request,
                                                    const RouteExplanation& decision, const std::string& answer,
                                                    bool hedged, MonoTime deadline) {
  const Config& config = router.config;
  ConfidenceReport heuristic = score_confidence(config, decision, answer, hedged);
  const ConfidenceConfig& settings = config.routing.confidence;
  // The negated comparison also sends a NaN score straight back instead of spending a call on it.
  if (!settings.enabled || !(heuristic.score < settings.verify_below) || !settings.verifier) co_return heuristic;
  const ModelConfig* model = find_model(config, *settings.verifier);
  if (model == nullptr || router.in_cooldown(model->name)) co_return heuristic;
  std::shared_ptr<Provider> provider = provider_of(router, *model);
  if (!provider) co_return heuristic;
  const Clock& clock = router.health().clock();
  const std::chrono::nanoseconds left = time_left(deadline, clock.now());
  // Too little time for a useful call, so the request keeps what remains.
  if (left < kMinCallBudget) co_return heuristic;

  const uint64_t model_secs = model->call_timeout_secs(config.routing.default_timeout_secs);
  // The shortest of three limits applies: with 9 seconds left, 30 for the model and 1500 ms for
  // the verifier, the call gets 1.5 seconds. A configured 0 is raised to 1 ms.
  const std::chrono::nanoseconds timeout = std::min(
      {left, duration_from_secs(model_secs), duration_from_ms(std::max<uint64_t>(settings.verifier_timeout_ms, 1))});

  const ModelRequest grader = grader_request(request, answer);
  const MonoTime started = clock.now();
  auto outcome = co_await chat_with_timeout(*provider, *model, grader, timeout);
  const uint64_t latency = whole_ms(clock.now() - started);

  if (!outcome) {
    log::warn(kTargetRouter, "verifier exceeded verifier_timeout_ms; using heuristic confidence",
              {{"verifier", model->name}});
    // A timeout is recorded as an error with the last argument true, unlike the other outcomes,
    // and starts no cooldown here.
    router.record_call(model->name, AttemptOutcome::Error, latency, 0.0, true);
    co_return heuristic;
  }
  if (!outcome->ok()) {
    const ProviderError& err = outcome->error();
    log::warn(kTargetRouter, "verifier failed; using heuristic confidence",
              {{"verifier", model->name}, {"error", err.display()}});
    // The gateway's own shortage is not the verifier's failure.
    if (err.local_shortage()) co_return heuristic;
    // Only these kinds put the verifier in cooldown, after which the check above skips it for
    // later requests. Other errors are recorded without one.
    if (err.kind() == ProviderError::Kind::Retryable || err.kind() == ProviderError::Kind::Transport) {
      router.start_cooldown(model->name);
    }
    router.record_call(model->name, AttemptOutcome::Error, latency, 0.0, false);
    co_return heuristic;
  }
  const Completion& reply = outcome->value();
  // The grading cost is reported to the router only; the usage in the route's answer covers just
  // the attempt that produced it.
  router.record_call(model->name, AttemptOutcome::Ok, latency,
                     usage_of(*model, reply.input_tokens, reply.output_tokens).cost_usd, false);
  co_return apply_verdict(heuristic, reply.text);
}

}  // namespace zelph
