#include "providers/provider_types.hpp"

#include <fmt/format.h>

#include "util/ids.hpp"
#include "util/json_debug.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

std::string_view stop_reason_debug(StopReason s) {
  switch (s) {
    case StopReason::EndTurn: return "EndTurn";
    case StopReason::MaxTokens: return "MaxTokens";
    case StopReason::Refusal: return "Refusal";
    case StopReason::ToolUse: return "ToolUse";
    case StopReason::Other: return "Other";
  }
  return "Other";
}

std::string_view provider_error_kind_name(ProviderError::Kind k) {
  switch (k) {
    case ProviderError::Kind::Retryable: return "Retryable";
    case ProviderError::Kind::Transport: return "Transport";
    case ProviderError::Kind::Rejected: return "Rejected";
    case ProviderError::Kind::Invalid: return "Invalid";
    case ProviderError::Kind::Malformed: return "Malformed";
    case ProviderError::Kind::MissingKey: return "MissingKey";
  }
  return "Transport";
}

std::string ProviderError::display() const {
  switch (kind_) {
    case Kind::Retryable: return "retryable provider error: " + text_;
    case Kind::Transport: return "transport error: " + text_;
    case Kind::Rejected: return "request rejected: " + text_;
    case Kind::Invalid: return "invalid request: " + text_;
    case Kind::Malformed: return "malformed provider response: " + text_;
    case Kind::MissingKey: return "missing API key: set " + text_;
  }
  return text_;
}

std::string ProviderError::debug() const {
  return fmt::format("{}({})", provider_error_kind_name(kind_), debug_str(text_));
}

ProviderError transport_error(const HttpError& e) {
  if (e.is_timeout()) return ProviderError(ProviderError::Kind::Retryable, "timeout: " + e.message);
  if (e.kind == HttpError::Kind::TooLarge) return ProviderError(ProviderError::Kind::Malformed, e.message);
  return ProviderError(ProviderError::Kind::Transport, e.message);
}

ProviderError classify_http_failure(uint16_t status, std::string_view body) {
  std::string text = fmt::format("{} {}: {}", status, reason_phrase(status), truncate_chars(body, 400));
  ProviderError::Kind kind;
  if (status == 429 || status == 408 || (status >= 500 && status <= 599)) {
    kind = ProviderError::Kind::Retryable;
  } else if (status == 400 || status == 422) {
    kind = ProviderError::Kind::Invalid;
  } else {
    kind = ProviderError::Kind::Rejected;
  }
  return ProviderError(kind, std::move(text));
}

ProviderResult<boost::json::value> parse_upstream_json(std::string_view text) {
  JsonReader r(text);
  auto v = read_whole(r, [](JsonReader& rr) { return rr.read_value(); });
  if (!v.ok()) return ProviderError(ProviderError::Kind::Malformed, r.failure().text());
  return std::move(v).value();
}

StopReason openai_stop_reason(const std::optional<std::string>& finish_reason) {
  if (!finish_reason) return StopReason::Other;
  const std::string& r = *finish_reason;
  if (r == "stop") return StopReason::EndTurn;
  if (r == "length") return StopReason::MaxTokens;
  if (r == "content_filter") return StopReason::Refusal;
  if (r == "tool_calls" || r == "function_call") return StopReason::ToolUse;
  return StopReason::Other;
}

std::vector<ToolCall> collect_tool_calls(const boost::json::value* tool_calls) {
  std::vector<ToolCall> out;
  if (tool_calls == nullptr || !tool_calls->is_array()) return out;
  for (const auto& el : tool_calls->as_array()) {
    if (!el.is_object()) continue;
    const auto* fn = el.as_object().if_contains("function");
    if (fn == nullptr || !fn->is_object()) continue;
    const auto* name = fn->as_object().if_contains("name");
    if (name == nullptr || !name->is_string()) continue;
    ToolCall call;
    call.name = std::string(name->as_string());
    const auto* args = fn->as_object().if_contains("arguments");
    if (args == nullptr || args->is_null()) {
      call.arguments = "{}";
    } else if (args->is_string()) {
      call.arguments = std::string(args->as_string());
    } else {
      call.arguments = write_json(*args, JsonStyle::Compact);
    }
    const auto* id = el.as_object().if_contains("id");
    call.id = (id != nullptr && id->is_string()) ? std::string(id->as_string()) : prefixed_id("call_");
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace zelph
