/*
 * Keeps headers as an ordered list searched from the front by exact, case-sensitive comparison, so
 * callers pass lower-case names. A view returned by a lookup points into the stored string and
 * lasts only until that header is changed or removed.
 */
#include "server/http.hpp"

namespace zelph {

void HttpResponse::set_header(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->first != name) {
      ++it;
      continue;
    }
    if (!placed) {
      // The value is moved out here, so this may run only once: setting a on the list a, b, a
      // gives a, b.
      it->second = std::move(value);
      placed = true;
      ++it;
    } else {
      // The iterator erase returns already stands on the next entry; advancing as well would skip
      // one.
      it = headers.erase(it);
    }
  }
  if (!placed) headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

boost::asio::awaitable<CollectedBody> HttpRequest::body() const {
  CollectedBody collected = co_await read_body(body_limit);
  body_bytes = collected_bytes(collected);
  co_return collected;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

HttpResponse text_response(uint16_t status, std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse json_text_response(std::string body, uint16_t status) {
  return text_response(status, "application/json", std::move(body));
}

}  // namespace zelph
