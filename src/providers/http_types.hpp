// Plain values of the upstream HTTP client: requests, transport errors, the
// status reason table. No I/O here; any thread may use them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/expected.hpp"

namespace zelph {

// The most an upstream answer may carry: what HttpBody::read_all gathers of
// a complete body, and the text and tool-call arguments of a streamed answer
// together. An upstream answer is never this big.
inline constexpr size_t kHttpMaxBody = 64 * 1024 * 1024;

// A failure of the HTTP client itself (not an HTTP status): the request could
// not be built or sent, the connection failed, the body could not be read.
// The provider layer turns it into its own error kinds; `kind` is what it
// needs to tell time-outs, connect failures and oversized answers apart.
struct HttpError {
  // TooLarge: the answer passed one of the named size limits (a body, or a
  // line or event of an event stream); it is a malformed answer, not a
  // transport failure. LocalShortage: connecting failed for want of this
  // process's own descriptors or memory; the upstream was never reached.
  enum class Kind { Timeout, Connect, Other, TooLarge, LocalShortage };
  Kind kind = Kind::Other;
  std::string message;

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool operator==(const HttpError&) const = default;
};

// "timeout", "connect", "other", "too_large" or "local_shortage".
std::string_view http_error_kind_name(HttpError::Kind kind);

// Value or HttpError.
template <typename T>
using HttpResult = Expected<T, HttpError>;

struct HttpHeader {
  std::string name;
  std::string value;
  // Kept out of every printed form of the request. The key-carrying headers
  // (authorization, api-key, x-api-key) are hidden whatever this says.
  bool sensitive = false;
};

struct HttpClientRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // A limit of this one exchange, from connecting until the body has been
  // read to its end, in place of the client's request time-out (the connect
  // time-out still applies). 0 (or less) fails the send at once with a
  // Timeout error and nothing is sent.
  std::optional<std::chrono::milliseconds> time_limit;
  // The request must reach the peer at most once (it is not safe to repeat):
  // it is never sent a second time, not even when a pooled connection turns
  // out to have been closed by the peer. A pooled connection is taken for it
  // only when the peer has not closed it yet.
  bool at_most_once = false;

  // Appends a header; names keep their spelling on the wire.
  HttpClientRequest& header(std::string name, std::string value, bool sensitive = false) {
    headers.push_back({std::move(name), std::move(value), sensitive});
    return *this;
  }

  // A one-line description for logs and debugging: method, URL (without its
  // user and password, see url_without_credentials) and headers, with the
  // value of every sensitive or key-carrying header replaced by "[redacted]".
  // The body is given by its length only.
  std::string describe() const;
};

// `url` with the user information of its authority (the "user:password"
// before an '@') replaced by "[redacted]", so that a URL can be logged: a
// base_url may carry credentials for a proxy or a basic-auth upstream.
// Unchanged when the authority holds no '@'.
std::string url_without_credentials(std::string_view url);

// True for header names whose values must never be printed.
bool is_secret_header(std::string_view name);

// Checks names (HTTP tokens) and values (no CR, LF, NUL or other control
// character except horizontal tab) before anything is sent. The error never
// quotes the value.
HttpResult<std::monostate> validate_headers(const std::vector<HttpHeader>& headers);

// The registered reason phrase of a status code ("Service Unavailable"), or
// "<unknown status code>" for a number without one. Never taken from the wire.
std::string_view reason_phrase(uint16_t status);

}  // namespace zelph
