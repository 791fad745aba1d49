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

namespace {

// An upstream body quoted in an error is cut at 400 characters (and "..."
// added): a key the cut went through leaves its first part at the end of the
// text. Such a part, of kMaskedKeyPrefix characters or more, is masked too.
constexpr size_t kMaskedKeyPrefix = 4;

void mask_cut_secret(std::string& text, std::string_view secret) {
  constexpr std::string_view kCut = "...";
  const std::string_view whole = text;
  const std::string_view body = whole.ends_with(kCut) ? whole.substr(0, whole.size() - kCut.size()) : whole;
  for (size_t n = std::min(secret.size() - 1, body.size()); n >= kMaskedKeyPrefix; --n) {
    if (body.ends_with(secret.substr(0, n))) {
      text.replace(body.size() - n, n, kMaskedKey);
      return;
    }
  }
}

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  size_t at = text.find(secret);
  if (at != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(secret, from)) {
      out.append(text, from, at - from);
      out.append(kMaskedKey);
      from = at + secret.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  if (secret.size() > kMaskedKeyPrefix) mask_cut_secret(text, secret);
  return text;
}

ProviderError ProviderError::without_secret(std::string_view secret) && {
  text_ = mask_secret(std::move(text_), secret);
  if (refusal_) refusal_->message = mask_secret(std::move(refusal_->message), secret);
  return std::move(*this);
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
  if (e.kind == HttpError::Kind::LocalShortage) {
    return ProviderError(ProviderError::Kind::Transport, e.message).as_local_shortage();
  }
  return ProviderError(ProviderError::Kind::Transport, e.message);
}

namespace {

// A whole number of seconds, as "retry-after" gives it; none for a date or
// anything else.
std::optional<uint64_t> retry_after_secs(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view v = trim_white_space(*header);
  if (v.empty() || v.size() > 9) return std::nullopt;
  uint64_t secs = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = secs * 10 + static_cast<uint64_t>(c - '0');
  }
  return secs;
}

// The message of an OpenAI- or Anthropic-style error body, else the body.
std::string upstream_message(std::string_view body) {
  JsonReader r(body);
  auto v = read_whole(r, [](JsonReader& rr) { return rr.read_value(); });
  if (v.ok() && v->is_object()) {
    if (const auto* error = v->as_object().if_contains("error")) {
      if (error->is_string()) return std::string(error->as_string());
      if (error->is_object()) {
        if (const auto* m = error->as_object().if_contains("message"); m != nullptr && m->is_string()) {
          return std::string(m->as_string());
        }
      }
    }
  }
  return truncate_chars(body, 400);
}

}  // namespace

ProviderError classify_http_failure(uint16_t status, std::string_view body, std::optional<std::string_view> retry_after) {
  std::string text = fmt::format("{} {}: {}", status, reason_phrase(status), truncate_chars(body, 400));
  ProviderError::Kind kind;
  if (status == 429 || status == 408 || (status >= 500 && status <= 599)) {
    kind = ProviderError::Kind::Retryable;
  } else if (status == 400 || status == 422) {
    kind = ProviderError::Kind::Invalid;
  } else {
    kind = ProviderError::Kind::Rejected;
  }
  return ProviderError(kind, std::move(text))
      .with_refusal(UpstreamRefusal{status, retry_after_secs(retry_after), upstream_message(body)});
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
