#include "providers/provider_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "util/char_codes.hpp"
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

// A spelling of a text that an upstream may have quoted the key in: the
// text with its line breaks taken out (an upstream that wraps a long line
// may break a key anywhere, and the two pieces would each be too short to be
// recognised), or with its escapes decoded (a JSON string's "\u0073",
// "\/" and "\n", percent-encoding's "%73"). Each of its bytes knows the
// bytes of the original text it stands for, so that a run of the key found
// here is masked there, escapes and line breaks inside it included.
struct Spelling {
  struct Span {
    uint32_t begin;
    uint32_t end;
  };
  std::string text;
  std::vector<Span> from;
};

// The text a spelling is decoded from: the original (`from` empty: each
// byte stands for itself) or another spelling.
struct Source {
  std::string_view text;
  const std::vector<Spelling::Span>* from = nullptr;
  Spelling::Span span(size_t i) const {
    if (from == nullptr) return {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)};
    return (*from)[i];
  }
};

// Builds one spelling from a source, byte by byte.
class SpellingWriter {
 public:
  explicit SpellingWriter(const Source& in) : in_(in) {
    out_.text.reserve(in.text.size());
    out_.from.reserve(in.text.size());
  }
  // Appends `bytes`, standing for the source's bytes [first, last].
  void put(std::string_view bytes, size_t first, size_t last) {
    const Spelling::Span span{in_.span(first).begin, in_.span(last).end};
    for (char c : bytes) {
      out_.text.push_back(c);
      out_.from.push_back(span);
    }
  }
  void put(char c, size_t at) { put(std::string_view(&c, 1), at, at); }
  // The source's bytes from the last one put up to `last` decode to nothing
  // of their own (the start of an escape that a cut quote left): the byte
  // before them takes them in, so that a mask over it covers them too.
  void fold(size_t last) {
    if (!out_.from.empty()) out_.from.back().end = in_.span(last).end;
  }
  Spelling done() && { return std::move(out_); }

 private:
  const Source& in_;
  Spelling out_;
};

bool line_break(char c) { return c == '\r' || c == '\n'; }

// Where escapes of `text` may run: up to its end, or up to the "..." of a
// cut quote. An escape that this end cuts short is folded into the byte
// before it.
size_t escapes_end(std::string_view text) {
  constexpr std::string_view kCut = "...";
  return text.ends_with(kCut) ? text.size() - kCut.size() : text.size();
}

// Whether text[from, to) are all hex digits.
bool all_hex(std::string_view text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

// The code unit of the "\uXXXX" at `at` (its four digits known to be there).
uint32_t code_unit(std::string_view text, size_t at) {
  uint32_t v = 0;
  for (size_t k = 2; k < 6; ++k) v = (v << 4) | static_cast<uint32_t>(hex_digit_value(text[at + k]));
  return v;
}

bool full_unicode_escape(std::string_view text, size_t at, size_t end) {
  return at + 6 <= end && text[at] == '\\' && text[at + 1] == 'u' && all_hex(text, at + 2, at + 6);
}

Spelling without_line_breaks(const Source& in) {
  SpellingWriter out(in);
  for (size_t i = 0; i < in.text.size(); ++i) {
    if (!line_break(in.text[i])) out.put(in.text[i], i);
  }
  return std::move(out).done();
}

// The source with the escapes of a JSON string decoded: "\n" and "\r" taken
// out as line breaks, "\uXXXX" (a surrogate pair as one character) written
// as UTF-8, "\/", "\\", "\"" and the rest as the byte they stand for. An
// escape that is none stays as written.
Spelling json_unescaped(const Source& in) {
  const std::string_view t = in.text;
  const size_t end = escapes_end(t);
  SpellingWriter out(in);
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (line_break(c)) continue;
    if (c != '\\' || i >= end) {
      out.put(c, i);
      continue;
    }
    if (i + 1 >= end) {
      out.fold(end - 1);
      i = end - 1;
      continue;
    }
    const char e = t[i + 1];
    if (e == 'u') {
      if (!full_unicode_escape(t, i, end)) {
        if (i + 6 > end && all_hex(t, i + 2, end)) {
          out.fold(end - 1);
          i = end - 1;
        } else {
          out.put(c, i);
        }
        continue;
      }
      uint32_t cp = code_unit(t, i);
      size_t last = i + 5;
      if (cp >= 0xD800 && cp <= 0xDBFF && full_unicode_escape(t, i + 6, end)) {
        const uint32_t low = code_unit(t, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000u + ((cp - 0xD800u) << 10) + (low - 0xDC00u);
          last = i + 11;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        out.put(c, i);  // a lone surrogate stands for no character
        continue;
      }
      std::string bytes;
      append_utf8(bytes, cp);
      out.put(bytes, i, last);
      i = last;
      continue;
    }
    char decoded = 0;
    switch (e) {
      case 'n':
      case 'r': ++i; continue;
      case '"':
      case '\\':
      case '/': decoded = e; break;
      case 't': decoded = '\t'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      default: out.put(c, i); continue;
    }
    out.put(std::string_view(&decoded, 1), i, i + 1);
    ++i;
  }
  return std::move(out).done();
}

// The source with its percent-encoding decoded ("%73" and "%6b" alike) and
// its line breaks taken out; a "%" without two hex digits stays as written.
Spelling percent_decoded(const Source& in) {
  const std::string_view t = in.text;
  const size_t end = escapes_end(t);
  SpellingWriter out(in);
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (line_break(c)) continue;
    if (c != '%' || i >= end) {
      out.put(c, i);
    } else if (i + 3 <= end && all_hex(t, i + 1, i + 3)) {
      const char decoded = static_cast<char>(hex_digit_value(t[i + 1]) * 16 + hex_digit_value(t[i + 2]));
      out.put(std::string_view(&decoded, 1), i, i + 2);
      i += 2;
    } else if (i + 3 > end && all_hex(t, i + 1, end)) {
      out.fold(end - 1);
      i = end - 1;
    } else {
      out.put(c, i);
    }
  }
  return std::move(out).done();
}

// The source with its HTML character references decoded ("&#47;",
// "&#x2F;", "&sol;", written as UTF-8) and its line breaks taken out; an
// "&" that starts no reference stays as written.
Spelling html_unescaped(const Source& in) {
  const std::string_view t = in.text;
  const size_t end = escapes_end(t);
  SpellingWriter out(in);
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (line_break(c)) continue;
    if (c != '&' || i >= end) {
      out.put(c, i);
    } else if (std::optional<HtmlReference> ref = html_reference(t.substr(0, end), i)) {
      std::string bytes;
      append_utf8(bytes, ref->code_point);
      out.put(bytes, i, i + ref->length - 1);
      i += ref->length - 1;
    } else if (html_reference_start(t, i, end)) {
      out.fold(end - 1);
      i = end - 1;
    } else {
      out.put(c, i);
    }
  }
  return std::move(out).done();
}

// The first `width` (at most 8) bytes of `s`, packed into one number, ASCII
// letters made small: a key is found in any letter case.
uint64_t pack(std::string_view s, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(ascii_lower_byte(s[i]));
  return v;
}

// Whether `text` ends with `tail`, ignoring the case of ASCII letters.
bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
  if (tail.size() > text.size()) return false;
  const std::string_view end = text.substr(text.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (ascii_lower_byte(end[i]) != ascii_lower_byte(tail[i])) return false;
  }
  return true;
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
    v = ((v << 8) | static_cast<unsigned char>(ascii_lower_byte(flat[end]))) & keep;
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
    if (ends_with_ignoring_case(body, secret.substr(0, n))) return std::pair{body.size() - n, body.size()};
  }
  return std::nullopt;
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A JSON string quoted inside another one escapes twice ("\\u0073"): the
// escapes are decoded this many times over.
constexpr int kEscapeLevels = 2;

// Adds to `ranges` the bytes of the original text that the runs of `secret`
// in `in`, and the start of it that a cut left at its end, stand for.
void find_secret(const Source& in, std::string_view secret, std::vector<Spelling::Span>& ranges) {
  const auto add = [&](size_t begin, size_t end) {
    ranges.push_back({in.span(begin).begin, in.span(end - 1).end});
  };
  const size_t width = std::min(kMaskedKeyRun, secret.size());
  for (const auto& [begin, end] : secret_runs(in.text, secret, width)) add(begin, end);
  if (secret.size() > kMaskedKeyPrefix) {
    if (auto cut = cut_secret(in.text, secret)) add(cut->first, cut->second);
  }
}

// Adds what `find_secret` finds in `in` and in its percent-decoded spelling.
void find_secret_percent(const Source& in, std::string_view secret, std::vector<Spelling::Span>& ranges) {
  find_secret(in, secret, ranges);
  if (in.text.find('%') == std::string_view::npos) return;
  const Spelling decoded = percent_decoded(in);
  find_secret({decoded.text, &decoded.from}, secret, ranges);
}

// An HTML page quoted in another escapes its "&" once more ("&amp;#47;"):
// references are decoded this many times over.
constexpr int kHtmlLevels = 2;

// Adds what `find_secret_percent` finds in `in` and in it with its HTML
// character references decoded, once and again.
void find_secret_encoded(const Source& in, std::string_view secret, std::vector<Spelling::Span>& ranges) {
  find_secret_percent(in, secret, ranges);
  std::optional<Spelling> level;
  Source at = in;
  for (int n = 0; n < kHtmlLevels && at.text.find('&') != std::string_view::npos; ++n) {
    level = html_unescaped(at);
    at = Source{level->text, &level->from};
    find_secret_percent(at, secret, ranges);
  }
}

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty() || text.empty()) return text;
  // The spans count in 32 bits: no upstream text comes near 4 GiB, and one
  // that did would be masked whole rather than searched.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return std::string(kMaskedKey);

  std::vector<Spelling::Span> ranges;
  // As written, and across its line breaks.
  const Source original{text};
  find_secret_encoded(original, secret, ranges);
  if (text.find_first_of("\r\n") != std::string::npos) {
    const Spelling unbroken = without_line_breaks(original);
    find_secret({unbroken.text, &unbroken.from}, secret, ranges);
  }
  // With the escapes of a JSON string decoded, once and again.
  std::optional<Spelling> level;
  Source at = original;
  for (int n = 0; n < kEscapeLevels && at.text.find('\\') != std::string_view::npos; ++n) {
    Spelling next = json_unescaped(at);
    level = std::move(next);
    at = Source{level->text, &level->from};
    find_secret_encoded(at, secret, ranges);
  }
  if (ranges.empty()) return text;
  std::sort(ranges.begin(), ranges.end(),
            [](const Spelling::Span& a, const Spelling::Span& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const auto& [begin, end] : ranges) {
    // Out to whole characters, so that what is left stays valid UTF-8.
    size_t a = begin;
    size_t b = end;
    while (a > from && utf8_continuation(text[a])) --a;
    while (b < text.size() && utf8_continuation(text[b])) ++b;
    if (b <= from) continue;  // inside a run masked already
    a = std::max(a, from);
    // Runs that overlap or touch get one mask.
    if (out.empty() || a > from) {
      out.append(text, from, a - from);
      out.append(kMaskedKey);
    }
    from = b;
  }
  out.append(text, from, std::string::npos);
  return out;
}

ProviderError ProviderError::without_secret(std::string_view secret) && {
  text_ = mask_secret(std::move(text_), secret);
  if (refusal_) {
    refusal_->message = mask_secret(std::move(refusal_->message), secret);
    refusal_->code = mask_secret(std::move(refusal_->code), secret);
  }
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

std::string ProviderError::shown() const {
  if (!refusal_ || (refusal_->status != 401 && refusal_->status != 403)) return display();
  std::string out = fmt::format("request rejected: {} {}: the upstream refused the gateway's credentials",
                                refusal_->status, reason_phrase(refusal_->status));
  if (!refusal_->code.empty()) out += fmt::format(" (error code {})", refusal_->code);
  out += "; check the provider's key and what it may use";
  return out;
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

// Whether an upstream's error code is a short plain word, fit to be shown.
bool plain_code(std::string_view code) {
  constexpr size_t kMaxCode = 64;
  if (code.empty() || code.size() > kMaxCode) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

// The error code of an OpenAI-, Azure- or Anthropic-style "error" object:
// its "code" (text or a whole number), else its "type".
std::string upstream_code(const boost::json::object& error) {
  for (std::string_view key : {"code", "type"}) {
    const auto* field = error.if_contains(key);
    if (field == nullptr) continue;
    std::string code;
    if (field->is_string()) {
      code = std::string(field->as_string());
    } else if (field->is_int64()) {
      code = std::to_string(field->as_int64());
    } else if (field->is_uint64()) {
      code = std::to_string(field->as_uint64());
    } else {
      continue;
    }
    if (plain_code(code)) return code;
  }
  return std::string();
}

// The refusal of a non-2xx answer: the message of an OpenAI- or
// Anthropic-style error body (at most kUpstreamMessageChars), else the body
// cut to 400 characters, and the body's error code.
UpstreamRefusal upstream_refusal(uint16_t status, std::string_view body, std::optional<std::string_view> retry_after) {
  UpstreamRefusal out{status, retry_after_secs(retry_after), std::string()};
  JsonReader r(body);
  auto v = read_whole(r, [](JsonReader& rr) { return rr.read_value(); });
  if (v.ok() && v->is_object()) {
    if (const auto* error = v->as_object().if_contains("error")) {
      if (error->is_string()) {
        out.message = truncate_chars(error->as_string(), kUpstreamMessageChars);
        return out;
      }
      if (error->is_object()) {
        out.code = upstream_code(error->as_object());
        if (const auto* m = error->as_object().if_contains("message"); m != nullptr && m->is_string()) {
          out.message = truncate_chars(m->as_string(), kUpstreamMessageChars);
          return out;
        }
      }
    }
  }
  out.message = truncate_chars(body, 400);
  return out;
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
      .with_refusal(upstream_refusal(status, body, retry_after));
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
