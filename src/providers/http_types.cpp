/*
 * Turns the client's plain HTTP values into text fit for logs and checks headers before a request
 * goes out. A request describes itself by passing its URL through the credential filter and each
 * header name through the secret-name test, so a new secret header needs adding in one place.
 * Header checks report through the returned HttpError and stop at the first bad header. The
 * functions keep no state between calls, and the name and reason tables return views of string
 * literals, which stay valid for the whole run.
 */
#include "providers/http_types.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace zelph {

// The switch has no default, so a compiler can warn when a new kind is left out; the last return
// covers a value outside the enumerators.
std::string_view http_error_kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Timeout: return "timeout";
    case HttpError::Kind::Connect: return "connect";
    case HttpError::Kind::Other: return "other";
    case HttpError::Kind::TooLarge: return "too_large";
    case HttpError::Kind::LocalShortage: return "local_shortage";
  }
  return "other";
}

bool is_secret_header(std::string_view name) {
  // Header names ignore letter case, so "X-API-Key" must match too. The whole name is compared:
  // "x-api-key-id" is not hidden.
  const std::string lower = ascii_lower(name);
  return lower == "authorization" || lower == "api-key" || lower == "x-api-key" ||
         lower == "proxy-authorization";
}

std::string url_without_credentials(std::string_view url) {
  // The authority runs from after the scheme's "://" (the start when there is
  // no scheme) to the next '/', '?' or '#'; its user information ends at its
  // last '@'.
  size_t start = 0;
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && scheme < url.find_first_of("/?#")) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "[redacted]";
  out += url.substr(start + at);
  return out;
}

std::string HttpClientRequest::describe() const {
  std::string out = fmt::format("{} {}", method, url_without_credentials(url));
  for (const auto& h : headers) {
    // Either test is enough to hide a value, so a key header added without the sensitive flag
    // still stays out of the log.
    const bool hide = h.sensitive || is_secret_header(h.name);
    out += fmt::format(" [{}: {}]", h.name, hide ? std::string_view("[redacted]") : std::string_view(h.value));
  }
  out += fmt::format(" ({} body bytes)", body.size());
  return out;
}

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61). The neighbours stay outside the range: '@'
  // becomes '`' and '[' becomes '{'. Bytes from 0x80 up keep their high bit and fail too.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

HttpResult<std::monostate> validate_headers(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (h.name.empty()) return HttpError{HttpError::Kind::Other, "invalid header name: empty"};
    for (unsigned char c : h.name) {
      if (!is_token_char(c)) {
        // The name is ours, not a secret, but may itself hold the bad byte.
        return HttpError{HttpError::Kind::Other, "invalid header name"};
      }
    }
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, fall below
    // 0x20 and get UTF-8 values refused. An empty value passes.
    for (unsigned char c : h.value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        // Quoting the name is possible here because it has already passed the token check above.
        return HttpError{HttpError::Kind::Other,
                         fmt::format("invalid value for header {}: control character", h.name)};
      }
    }
  }
  return std::monostate{};
}

// Codes without an entry, such as 306 or 418, take the default.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace zelph
