// What every model provider returns: completions, stream events, stop
// reasons and the six kinds of provider error, with the helpers both clients
// share (failure classification, finish reasons, tool-call decoding).
// Plain values; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_result.hpp"
#include "providers/http_types.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace zelph {

enum class StopReason { EndTurn, MaxTokens, Refusal, ToolUse, Other };

// The variant name: "EndTurn", ..., "Other".
std::string_view stop_reason_debug(StopReason s);

struct Completion {
  std::string text;
  std::vector<ToolCall> tool_calls;
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  StopReason stop = StopReason::Other;
  // Figures the upstream gave beside its answer, passed on to the client as
  // they came; absent or zero when it gave none.
  std::optional<boost::json::value> logprobs = std::nullopt;
  std::optional<std::string> refusal = std::nullopt;
  uint32_t cached_tokens = 0;
  uint32_t reasoning_tokens = 0;
  uint32_t cache_write_tokens = 0;  // input written to the upstream's prompt cache
  bool operator==(const Completion&) const = default;
};

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ToolCallStart {
  uint64_t index = 0;
  std::string id;
  std::string name;
  bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallArgs {
  uint64_t index = 0;
  std::string delta;
  bool operator==(const ToolCallArgs&) const = default;
};
struct StreamDone {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  StopReason stop = StopReason::Other;
  bool operator==(const StreamDone&) const = default;
};
using StreamEvent = std::variant<TextDelta, ToolCallStart, ToolCallArgs, StreamDone>;

class ProviderError {
 public:
  enum class Kind { Retryable, Transport, Rejected, Invalid, Malformed, MissingKey };

  ProviderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The upstream's answer when the error is its non-2xx status.
  const std::optional<UpstreamRefusal>& refusal() const { return refusal_; }
  ProviderError with_refusal(UpstreamRefusal r) && {
    refusal_ = std::move(r);
    return std::move(*this);
  }
  // The call never reached the upstream because this process ran short of
  // descriptors or memory: the gateway's failure, not the model's.
  bool local_shortage() const { return local_shortage_; }
  ProviderError as_local_shortage() && {
    local_shortage_ = true;
    return std::move(*this);
  }

  // "retryable provider error: {}", "transport error: {}", ...
  std::string display() const;
  // The kind's name and the text as a quoted, escaped literal: Retryable("…").
  std::string debug() const;
  // What a client, a trace row or an attempt's detail may show: display(),
  // but for an upstream's refusal of the credentials (401, 403) the
  // gateway's own words with the upstream's status and error code, whatever
  // the upstream wrote (it may quote the key in a spelling no mask reads).
  // The log writes display().
  std::string shown() const;
  // As a general error value (the display text, no cause).
  Error to_error() const { return Error(display()); }
  // The same error with every occurrence of `secret` in its text and in its
  // refusal's message and code replaced by kMaskedKey.
  ProviderError without_secret(std::string_view secret) &&;
  // Kind and text; the refusal record is detail that only the route reads.
  bool operator==(const ProviderError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  Kind kind_;
  std::string text_;
  std::optional<UpstreamRefusal> refusal_;
  bool local_shortage_ = false;
};

std::string_view provider_error_kind_name(ProviderError::Kind k);

// What stands for a provider's key wherever a text from an upstream is shown:
// some upstreams and proxies quote the key they were sent in an error body,
// and such a body becomes error texts, attempt details, trace rows and log
// lines.
inline constexpr std::string_view kMaskedKey = "[redacted]";

// The longest upstream error message kept: it is masked for the key in
// several spellings on the shard, and a real message is a few lines.
inline constexpr size_t kUpstreamMessageChars = 16 * 1024;

// `text` with every run of 8 or more characters of `secret` (the whole of a
// shorter secret) replaced by kMaskedKey, wherever it stands and however it
// is spelled: in any letter case (ASCII letters), split by a line break (CR,
// LF, or the "\n" / "\r" of a JSON string), with the escapes of a JSON
// string ("\u0073", "\/", also escaped twice, as a JSON string quoted in
// another writes them), percent-encoded ("%73" or "%6B") or as HTML
// character references ("&#47;", "&#x2F;", "&sol;", also "&amp;#47;"), any
// of them mixed with plain characters; and
// the start of it (four characters or more) that a cut quote left at the
// end of the text, before its "...", an escape the cut went through
// included. Overlapping or touching runs become one kMaskedKey. Unchanged
// when `secret` is empty. Time linear in the text (a rolling window over
// each spelling) after sorting the secret's windows.
std::string mask_secret(std::string text, std::string_view secret);

template <typename T>
using ProviderResult = Expected<T, ProviderError>;

// A failure of the HTTP client: Retryable "timeout: …" for time-outs,
// Malformed with the client's message for an answer past a size limit,
// Transport with the client's message otherwise (marked a local shortage
// when the client ran short of descriptors or memory).
ProviderError transport_error(const HttpError& e);

// A non-2xx answer: "{status} {reason}: {body cut to 400 characters}", kind
// Retryable for 429, 408 and 5xx, Invalid for 400 and 422, Rejected else.
// The refusal record holds the status, the "retry-after" header when it is a
// whole number of seconds, the body's "error"."message" (or "error" when
// that is a string, else the body cut to 400 characters), and its
// "error"."code" (a string or a whole number), else its "error"."type", when
// that is 1 to 64 letters, digits and "_-.:".
ProviderError classify_http_failure(uint16_t status, std::string_view body,
                                    std::optional<std::string_view> retry_after = std::nullopt);

// An upstream answer body or stream payload as one JSON value; any other text
// is Malformed with the reader's message and position.
ProviderResult<boost::json::value> parse_upstream_json(std::string_view text);

// The Chat Completions finish_reason as a stop reason (exact comparison).
StopReason openai_stop_reason(const std::optional<std::string>& finish_reason);

// The "tool_calls" array of a Chat Completions message as tool calls; elements
// without a function name are skipped; missing ids get fresh "call_" ids.
std::vector<ToolCall> collect_tool_calls(const boost::json::value* tool_calls);

}  // namespace zelph
