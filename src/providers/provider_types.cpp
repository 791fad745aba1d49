#include "providers/provider_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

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

// Any run of this many characters of a key is masked wherever it stands: an
// upstream that quotes part of the key it was sent (a prefix, the middle, a
// hint such as "sk-...fXYZ" followed by more of it) gives away that part,
// and a run this long is no accident of ordinary text.
constexpr size_t kMaskedKeyRun = 8;

// An upstream body quoted in an error is cut at 400 characters (and "..."
// added): a key the cut went through leaves its first part at the end of the
// text. Such a part, of kMaskedKeyPrefix characters or more, is masked too.
constexpr size_t kMaskedKeyPrefix = 4;

// A text with its line breaks taken out, and where each of its remaining
// bytes stood: an upstream (or the JSON of its body, which writes a line
// break as the two characters "\n") that wraps a long line may break a key
// anywhere, and the two pieces would each be too short to be recognised.
struct Unbroken {
  std::string text;
  std::vector<size_t> at;
};

Unbroken without_line_breaks(std::string_view text, bool json_escapes) {
  Unbroken out;
  out.text.reserve(text.size());
  out.at.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    out.text.push_back(c);
    out.at.push_back(i);
    if (!json_escapes || c != '\\' || i + 1 >= text.size()) continue;
    const char next = text[i + 1];
    if (next == 'n' || next == 'r') {
      out.text.pop_back();
      out.at.pop_back();
      ++i;
    } else if (next != '\r' && next != '\n') {
      // Any other escape (an escaped backslash too) stays as written.
      out.text.push_back(next);
      out.at.push_back(++i);
    }
  }
  return out;
}

// The first `width` (at most 8) bytes of `s`, packed into one number.
uint64_t pack(std::string_view s, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// The byte ranges [begin, end) of `flat` that a run of `secret` covers,
// sorted and merged: every window of `width` bytes that is also a window of
// the secret marks its bytes, so each common run of `width` or more is
// covered whole. One pass over the text with a rolling window.
std::vector<std::pair<size_t, size_t>> secret_runs(std::string_view flat, std::string_view secret, size_t width) {
  std::vector<uint64_t> windows;
  windows.reserve(secret.size() - width + 1);
  for (size_t i = 0; i + width <= secret.size(); ++i) windows.push_back(pack(secret.substr(i), width));
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());

  std::vector<std::pair<size_t, size_t>> runs;
  if (flat.size() < width) return runs;
  const uint64_t keep = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  uint64_t v = pack(flat, width - 1);
  for (size_t end = width - 1; end < flat.size(); ++end) {
    v = ((v << 8) | static_cast<unsigned char>(flat[end])) & keep;
    if (!std::binary_search(windows.begin(), windows.end(), v)) continue;
    const size_t begin = end + 1 - width;
    if (!runs.empty() && begin <= runs.back().second) {
      runs.back().second = end + 1;
    } else {
      runs.emplace_back(begin, end + 1);
    }
  }
  return runs;
}

// The range of the start of `secret` that a cut left at the end of `flat`
// (before its "..."), if there is one.
std::optional<std::pair<size_t, size_t>> cut_secret(std::string_view flat, std::string_view secret) {
  constexpr std::string_view kCut = "...";
  const std::string_view body = flat.ends_with(kCut) ? flat.substr(0, flat.size() - kCut.size()) : flat;
  for (size_t n = std::min(secret.size() - 1, body.size()); n >= kMaskedKeyPrefix; --n) {
    if (body.ends_with(secret.substr(0, n))) return std::pair{body.size() - n, body.size()};
  }
  return std::nullopt;
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty() || text.empty()) return text;
  // A key holding a backslash would have its own escapes in a JSON quote;
  // only keys without one are looked for across an escaped line break.
  const Unbroken flat = without_line_breaks(text, secret.find('\\') == std::string_view::npos);
  const size_t width = std::min(kMaskedKeyRun, secret.size());
  std::vector<std::pair<size_t, size_t>> runs = secret_runs(flat.text, secret, width);
  if (secret.size() > kMaskedKeyPrefix) {
    if (auto cut = cut_secret(flat.text, secret)) {
      // It lies at the end and may take in the last runs found.
      while (!runs.empty() && runs.back().second >= cut->first) {
        cut->first = std::min(cut->first, runs.back().first);
        cut->second = std::max(cut->second, runs.back().second);
        runs.pop_back();
      }
      runs.push_back(*cut);
    }
  }
  if (runs.empty()) return text;

  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const auto& [begin, end] : runs) {
    // Back to the text's own places, the line breaks inside a run included,
    // and out to whole characters so that what is left stays valid UTF-8.
    size_t a = flat.at[begin];
    size_t b = flat.at[end - 1] + 1;
    while (a > from && utf8_continuation(text[a])) --a;
    while (b < text.size() && utf8_continuation(text[b])) ++b;
    a = std::max(a, from);
    // Two runs that touch once widened to whole characters get one mask.
    if (out.empty() || a > from) {
      out.append(text, from, a - from);
      out.append(kMaskedKey);
    }
    from = std::max(from, b);
  }
  out.append(text, from, std::string::npos);
  return out;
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
