// Reading a chat request's body as the server does, and its outcome as one
// line, for the tests of the body reader and of the request conversion.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/chat_request.hpp"
#include "api/json_body.hpp"

namespace zelph::test::request_bodies {

inline const std::optional<std::string> kJson = std::string("application/json");

// The start of the refusal of a body that is not JSON.
inline const std::string kParse = "400 Failed to parse the request body as JSON: ";

inline std::variant<ChatRequest, BodyRejection> chat(std::string body, const std::optional<std::string>& ct = kJson) {
  return extract_chat_request(ct, CollectedBody(std::move(body)));
}

// "" when the body reads, otherwise "{status} {text}".
template <typename T>
std::string outcome(const std::variant<T, BodyRejection>& v) {
  if (const auto* r = std::get_if<BodyRejection>(&v)) return std::to_string(r->status) + " " + r->text;
  return "";
}

}  // namespace zelph::test::request_bodies
