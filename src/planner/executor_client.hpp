// The client of the executor: the external HTTP service that runs one
// catalog operation with concrete parameters and answers with rows or a
// ready answer. One POST per validated plan, bounded by the executor's
// time-out and the request's deadline; nothing is retried. Called from
// request coroutines (on a strand of their own, as the HTTP client asks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/planner.hpp"
#include "planner/plan.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace zelph {

class HttpClient;

// Below this much time for the exchange, the executor is not called at all,
// so the request keeps its last milliseconds for the fall-through path.
inline constexpr std::chrono::milliseconds kMinExecutorBudget{50};

// What one executor call is about.
struct ExecutorCall {
  std::string_view op;
  const boost::json::object* params = nullptr;  // the normalised parameters; never null
  std::string_view question;
  const std::optional<std::string>* user = nullptr;    // the request's user; may be null (none)
  const std::optional<std::string>* tenant = nullptr;  // the request's cache key; may be null (none)
  std::string_view trace_id;
};

// The JSON body of a call: {"op","params","question","user","tenant",
// "trace_id"} in this order; user and tenant are null when absent.
std::string executor_request_body(const ExecutorCall& call);

// The outcome of one reply body that came with a 2xx status, or the failure
// text: "executor did not return JSON"; "executor error: {}" with the
// "error" member as compact JSON (null when absent) when "ok" is false or
// "error" is not null. A reply that is not an object is data as a whole.
Result<ExecutorOutcome> read_executor_reply(std::string_view body);

// Runs `call` on the executor of `settings` over `client`. The budget is the
// smaller of `settings.timeout_ms` and the time left until `deadline` on
// `clock`; under kMinExecutorBudget nothing is sent and the call fails with
// "no time left for the executor". The budget limits the whole exchange
// (connecting, sending, reading the reply). Headers: "content-type", then
// "x-zelph-user" when there is a user, "x-zelph-tenant" when there is a
// tenant, and "authorization: Bearer {}" when `settings.api_key_env` names a
// variable that is set (read on every call; an empty value still gives the
// header). A header value the HTTP client refuses (a line break, say) fails
// the send. Failure texts, besides those of read_executor_reply: "executor
// unreachable: {}" (the request was not sent or no reply head came), the
// HTTP client's text alone (the body could not be read; this wins over a
// bad status), "executor {} {}: {}" (status, reason phrase, the body made
// valid UTF-8 and cut to 200 characters). The key never appears in a
// failure text: an executor quoting it back finds it replaced by
// "[redacted]". Logs nothing. Every argument must outlive the call.
boost::asio::awaitable<Result<ExecutorOutcome>> call_executor(const ExecutorConfig& settings, HttpClient& client,
                                                              const Clock& clock, MonoTime deadline,
                                                              const ExecutorCall& call);

}  // namespace zelph
