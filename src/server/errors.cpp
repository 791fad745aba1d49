/*
 * Builds JSON error answers: the other builders all go through error_response, which writes the
 * body and uses one code for both its "code" field and the response status, then some add headers
 * telling the client whether to retry.
 */
#include "server/errors.hpp"

#include "util/json_write.hpp"

namespace zelph {

HttpResponse error_response(ApiError error) {
  std::string body = "{\"error\":{\"message\":";
  append_json_string(body, error.message);
  body += ",\"type\":";
  append_json_string(body, error.type);
  body += ",\"param\":";
  // The key is written even without a param, so the body keeps one shape: message "m", type "t",
  // code 400 gives {"error":{"message":"m","type":"t","param":null,"code":400}}.
  if (error.param) {
    append_json_string(body, *error.param);
  } else {
    body += "null";
  }
  body += ",\"code\":";
  body += std::to_string(error.code);
  body += "}}";
  return json_text_response(std::move(body), error.code);
}

HttpResponse error_response_with(uint16_t status, std::string_view type, std::string_view message) {
  return error_response(ApiError{std::string(message), std::string(type), status});
}

HttpResponse invalid_request(std::string message, std::optional<std::string> param) {
  HttpResponse r = error_response(ApiError{std::move(message), "invalid_request_error", 400, std::move(param)});
  mark_not_retryable(r);
  return r;
}

HttpResponse body_rejection_response(BodyRejection rejection) {
  HttpResponse r = error_response(ApiError{std::move(rejection.text), "invalid_request_error",
                                           static_cast<uint16_t>(rejection.status), std::move(rejection.param)});
  if (rejection.final) mark_not_retryable(r);
  return r;
}

HttpResponse rate_limit_response(BudgetRejection rejection) {
  HttpResponse r = error_response(ApiError{std::move(rejection.message), "rate_limit_error", 429});
  // A 429 carries either a wait in seconds or the no-retry mark, never both: without a known wait,
  // clients that retry 429 by default are told not to.
  if (rejection.retry_after_secs) {
    r.set_header("retry-after", std::to_string(*rejection.retry_after_secs));
  } else {
    mark_not_retryable(r);
  }
  return r;
}

void mark_not_retryable(HttpResponse& response) { response.set_header("x-should-retry", "false"); }

}  // namespace zelph
