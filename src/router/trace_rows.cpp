#include "router/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/intent.hpp"
#include "learn/shapes.hpp"
#include "learn/trace_support.hpp"
#include "router/analysis.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// Longest question and error text a row keeps, in characters; longer texts
// keep that many followed by "...".
constexpr size_t kQuestionChars = 2000;
constexpr size_t kErrorChars = 500;

// The phase as the traces table writes it: the variant name in lower case,
// without the underscores of the explanation's JSON.
constexpr std::array<std::string_view, 3> kPhaseTraceNames = {"plain", "toolselect", "aftertoolresult"};

std::string_view phase_trace_name(Phase p) { return kPhaseTraceNames[static_cast<size_t>(p)]; }

// The fields every row kind fills the same way. The shape is that of the
// whole question, also where the row stores it cut or not at all.
TraceRow common_row(const Router& router, const RouteRequest& request, std::string_view question) {
  TraceRow row;
  row.id = random_id();
  row.ts_ms = std::max<int64_t>(0, router.health().clock().wall_ms());
  row.scope = request_scope(request);
  row.shape = shape_of(question, scan_slots(question, router.route_memory.vocab()));
  return row;
}

// The question as served and shadow rows store it: none when questions are
// redacted, else cut to kQuestionChars.
std::optional<std::string> stored_question(const Router& router, std::string_view question) {
  if (router.config.store && router.config.store->redact_questions) return std::nullopt;
  return truncate_chars(question, kQuestionChars);
}

// A training label of `task` for the request's question. A label row keeps
// the question only as its shape.
TraceRow label_row(const Router& router, const RouteRequest& request, std::string_view task,
                   std::string_view label) {
  TraceRow row = common_row(router, request, request_question(request));
  row.surface = "label:" + std::string(task);
  row.served_by = "label";
  row.tool = std::string(label);
  row.outcome = "label";
  return row;
}

}  // namespace

void Router::record_served_trace(std::string_view surface, const RouteRequest& request, const RouteResult* result,
                                 std::optional<std::string_view> error, uint64_t latency_ms) {
  if (!trace_store) return;
  const std::string_view question = request_question(request);
  TraceRow row = common_row(*this, request, question);
  row.surface = std::string(surface);

  if (!request.messages.empty() && request.messages.back().tool_call_id) {
    const ChatMessage& last = request.messages.back();
    row.result_for = *last.tool_call_id;
    row.result_error = tool_result_is_error(last.content);
  }
  if (request.user) row.user_hash = fmt::format("{:016x}", stable_hash_str(*request.user));
  row.question = stored_question(*this, question);

  if (error) {
    row.error = truncate_chars(*error, kErrorChars);
    row.outcome = "error";
  } else {
    row.outcome = "ok";
  }

  if (result != nullptr) {
    // A cached answer is recorded as the cache's, whoever produced it first.
    row.served_by = result->cache ? "cache:" + result->cache->kind : result->served_by;
    const RouteExplanation& decision = result->decision;
    row.intent = std::string(intent_text(decision.signals.intent));
    row.tier = std::string(tier_name(decision.target_tier));
    row.phase = std::string(phase_trace_name(decision.signals.phase));
    if (result->clarification) row.outcome = "clarification";
    if (result->abstained) row.outcome = "abstained";

    if (!result->tool_calls.empty()) {
      const ToolCall& call = result->tool_calls.front();
      row.tool = call.name;
      row.call_id = call.id;
      const LearnedRoutes& learned = config.routing.learned_routes;
      if (!check_learnable_arguments(call.arguments, learned.deny_arg_names, learned.max_arg_len)) {
        row.tool_args = call.arguments;
      }
    }
    row.input_tokens = result->usage.input_tokens;
    row.output_tokens = result->usage.output_tokens;
    row.cost_usd = result->usage.cost_usd;
    row.confidence = result->confidence.score;
  }

  row.latency_ms = latency_ms;
  trace_store->record(std::move(row));
}

void Router::record_shadow_trace(const RouteRequest& request, std::string_view task, std::string_view shadow,
                                 double confidence, std::string_view acted, uint64_t latency_us) {
  if (!trace_store) return;
  const std::string_view question = request_question(request);
  TraceRow row = common_row(*this, request, question);
  row.surface = "shadow:" + std::string(task);
  row.question = stored_question(*this, question);
  row.served_by = "shadow";
  row.tool = std::string(shadow);
  row.tool_args = std::string(acted);
  row.outcome = shadow == acted ? "agree" : "disagree";
  row.confidence = confidence;
  row.latency_ms = latency_us;
  trace_store->record(std::move(row));
}

void Router::record_label_trace(const RouteRequest& request, std::string_view task, std::string_view label) {
  if (!trace_store) return;
  trace_store->record(label_row(*this, request, task, label));
}

Result<void> Router::record_label_waiting(const RouteRequest& request, std::string_view task,
                                          std::string_view label, std::shared_ptr<StoreWriteTally> tally) {
  if (!trace_store) return {};
  return trace_store->record_waiting(label_row(*this, request, task, label), kStoreRecordWait, std::move(tally));
}

void Router::record_text_label(std::string_view task, std::string_view question, std::string_view label) {
  if (!trace_store) return;
  RouteRequest request;
  request.messages.push_back(ChatMessage::user(std::string(question)));
  record_label_trace(request, task, label);
}

void Router::record_skill_label(const RouteRequest& request) {
  if (!trace_store || !request.prompt || *request.prompt == "auto") return;
  std::string_view rest = *request.prompt;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view name = trim_white_space(rest.substr(0, comma));
    if (!name.empty()) {
      // Always-on prompts apply to every request, so naming one says nothing
      // about the skill asked for; an unknown name still does.
      auto it = prompt_set.prompts.find(std::string(name));
      if (it == prompt_set.prompts.end() || !it->second.meta.always) {
        record_label_trace(request, "skill", name);
        return;
      }
    }
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace zelph
