// The one JSON error body of the server's own answers, {"error": {"message",
// "type", "param", "code"}}, and the shorthands every layer and handler builds
// it with. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include <optional>

#include "api/json_body.hpp"
#include "server/http.hpp"

namespace zelph {

struct ApiError {
  std::string message;
  std::string type;
  uint16_t code = 500;
  // The request parameter at fault, when one is; written as null otherwise
  // (typed clients read the key as required).
  std::optional<std::string> param = std::nullopt;
};

// Why a request is over its user's budget, and when to try again: none when
// no retry of the same request can pass (it names no user where one is
// required).
struct BudgetRejection {
  std::string message;
  std::optional<uint64_t> retry_after_secs = std::nullopt;
};

// Status `code`, "content-type: application/json", the error body.
HttpResponse error_response(ApiError error);
HttpResponse error_response_with(uint16_t status, std::string_view type, std::string_view message);
// 400 "invalid_request_error", not retryable; `param` names the request
// parameter at fault, when one is.
HttpResponse invalid_request(std::string message, std::optional<std::string> param = std::nullopt);
// A body the reader refused (content type, size, JSON syntax or record
// shape): its status and text as an "invalid_request_error" body.
HttpResponse body_rejection_response(BodyRejection rejection);
// 429 "rate_limit_error" with "retry-after" in whole seconds, or, for a
// rejection without a wait, "x-should-retry: false" and no "retry-after".
HttpResponse rate_limit_response(BudgetRejection rejection);
// Adds "x-should-retry: false", which the official clients honour in place
// of their own retry rules: for answers that a retry of the same request
// cannot change (a refused request, refused credentials upstream, a
// configuration that no model satisfies).
void mark_not_retryable(HttpResponse& response);

}  // namespace zelph
