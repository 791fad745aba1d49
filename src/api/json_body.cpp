#include "api/json_body.hpp"

#include <algorithm>
#include <limits>

#include "util/mapped_pages.hpp"
#include "util/text.hpp"

namespace zelph {

bool BodyBuffer::append(std::string_view chunk) {
  if (over_ || failure_) return false;
  if (chunk.size() > limit_ - data_.size()) {
    over_ = true;
    std::string().swap(data_);
    return false;
  }
  if (chunk.size() > data_.capacity() - data_.size()) {
    // Doubling, as the string itself would, but within the limit.
    const size_t need = data_.size() + chunk.size();
    make_room(std::max(need, std::min(limit_, data_.capacity() * 2)));
  }
  data_.append(chunk);
  return true;
}

void BodyBuffer::make_room(size_t bytes) {
  if (bytes <= data_.capacity()) return;
  data_.reserve(bytes);
  advise_huge_pages(data_.data(), data_.capacity());
}

void BodyBuffer::fail(std::string message, uint16_t status) {
  if (over_ || failure_) return;
  failure_ = std::move(message);
  failure_status_ = status;
  std::string().swap(data_);
}

CollectedBody BodyBuffer::take() {
  if (over_) return BodyOverLimit{limit_};
  if (failure_) return BodyReceiveFailed{*failure_, failure_status_};
  return std::move(data_);
}

namespace {

// "Failed to buffer the request body: length limit exceeded
// (server.max_body_mb: 1 MiB)".
std::string over_limit_text(const BodyOverLimit& over) {
  // The operator's remedy is the key: name it, with the limit it gave.
  constexpr size_t kMiB = 1024 * 1024;
  std::string text = "Failed to buffer the request body: length limit exceeded (server.max_body_mb";
  if (over.limit > 0 && over.limit % kMiB == 0) {
    text += ": " + std::to_string(over.limit / kMiB) + " MiB";
  } else if (over.limit > 0) {
    text += ": " + std::to_string(over.limit) + " bytes";
  }
  text += ")";
  return text;
}

}  // namespace

bool body_read_on_pool(const CollectedBody& body, bool also_read_texts) {
  const std::string* text = std::get_if<std::string>(&body);
  if (text == nullptr) return false;
  if (!also_read_texts) return runs_on_pool(WorkStep::ReadBody, count_json_body(*text));
  // Reading texts word by word costs far more a byte than parsing them: the
  // bytes alone decide but for a short body, whose look is then cheap.
  if (runs_on_pool(WorkStep::ReadTexts, WorkCounts{.bytes = text->size()})) return true;
  const WorkCounts counts = count_json_body(*text, UINT64_MAX);
  return runs_on_pool(estimate_ns(WorkStep::ReadBody, counts) + estimate_ns(WorkStep::ReadTexts, counts));
}

size_t body_limit_bytes(uint64_t max_body_mb) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  const uint64_t mb = max_body_mb == 0 ? 1 : max_body_mb;
  if (mb > kMax / kMiB) return kMax;
  return static_cast<size_t>(mb * kMiB);
}

namespace {

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What follows the subtype: nothing but blanks, or "; name=value" pairs
// whose value is a token or a quoted string (a bare trailing ";" allowed).
bool parameters_well_formed(std::string_view s) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i == s.size()) return true;
    const size_t name = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == name || i == s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else {
      const size_t val = i;
      while (i < s.size() && is_token_char(s[i])) ++i;
      if (i == val) return false;
    }
  }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    const bool printable = c >= ' ' && c <= '~';
    if (!printable && c != '\t') return false;
  }
  // type "/" subtype, each a non-empty token, then optional parameters
  // after ";". Blanks around the media type are tolerated.
  size_t i = 0;
  while (i < value.size() && is_blank(value[i])) ++i;
  size_t start = i;
  while (i < value.size() && is_token_char(value[i])) ++i;
  if (i == start || i >= value.size() || value[i] != '/') return false;
  const std::string type = ascii_lower(value.substr(start, i - start));
  ++i;
  start = i;
  while (i < value.size() && is_token_char(value[i])) ++i;
  if (i == start) return false;
  const std::string subtype = ascii_lower(value.substr(start, i - start));
  if (!parameters_well_formed(value.substr(i))) return false;
  return type == "application" && (subtype == "json" || ends_with(subtype, "+json"));
}

std::variant<std::string_view, BodyRejection> check_json_body(const std::optional<std::string>& content_type,
                                                              const CollectedBody& body) {
  if (!content_type || !is_json_content_type(*content_type))
    return BodyRejection{415, "Expected request with `Content-Type: application/json`"};
  if (const auto* over = std::get_if<BodyOverLimit>(&body)) return BodyRejection{413, over_limit_text(*over)};
  if (const auto* failed = std::get_if<BodyReceiveFailed>(&body))
    return BodyRejection{failed->status, "Failed to buffer the request body: " + failed->message};
  return std::string_view(std::get<std::string>(body));
}

namespace {

// The parameter a data error is about: the path of the value it was read at,
// with the name of a missing field appended; absent when neither is known.
std::optional<std::string> failure_param(const JsonFailure& failure) {
  std::string param = failure.path;
  constexpr std::string_view kMissing = "missing field `";
  const std::string_view message = failure.message;
  if (message.starts_with(kMissing) && message.ends_with('`') && message.size() > kMissing.size() + 1) {
    if (!param.empty()) param += '.';
    param += message.substr(kMissing.size(), message.size() - kMissing.size() - 1);
  }
  if (param.empty()) return std::nullopt;
  return param;
}

}  // namespace

BodyRejection json_read_rejection(const JsonFailure& failure) {
  if (failure.is_data()) {
    return BodyRejection{422, "Failed to deserialize the JSON body into the target type: " + failure.detail(),
                         failure_param(failure)};
  }
  return BodyRejection{400, "Failed to parse the request body as JSON: " + failure.detail()};
}

JsonReaderOptions request_body_reader_options() {
  JsonReaderOptions o;
  o.trailing = JsonTrailing::Ignore;
  o.positions = true;
  o.path_in_message = false;
  return o;
}

}  // namespace zelph
