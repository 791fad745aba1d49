// The client of the external decision engine: one JSON POST that puts named
// choice questions about a user's question, and the reading of its reply.
// The client is built once by the Router when the configuration asks for an
// external engine with a URL; its members are fixed afterwards. Exchanges run
// in request coroutines, any number at once, over the client's own pooled
// HTTP client; the request/reply builders are pure.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cache_decisions.hpp"
#include "util/error.hpp"

namespace zelph {

class HttpClient;

// One option of a decision: the label the caller acts on and the text the
// external engine reads beside it.
struct DecisionOption {
  std::string label;
  std::string description;
  bool operator==(const DecisionOption&) const = default;
};

// One named choice question of an exchange.
struct DecisionQuestion {
  std::string name;  // "operation", "tool" or a parameter name
  std::string instructions;
  std::vector<DecisionOption> options;
};

// The engine's answer to one question: a label among its options and a
// confidence in [0, 1].
struct DecisionAnswer {
  std::string label;
  double confidence = 0;
  bool operator==(const DecisionAnswer&) const = default;
};

// Question name -> its answer.
using DecisionAnswers = std::map<std::string, DecisionAnswer, std::less<>>;

struct DecisionEngineClient {
  DecisionConfig config;                  // a copy of the whole `decisions` section
  std::optional<std::string> bearer_key;  // read once at start; never logged or written anywhere
  std::shared_ptr<HttpClient> http;       // its own client; every transfer bounded by the engine's time-out
};

// The client of `config`: the bearer key from the variable named by
// `api_key_env` (none when unnamed, unset, empty or not UTF-8), and an HTTP
// client on `executor` whose whole exchange, from connecting to the last body
// byte, is limited to max(`timeout_ms`, 1) ms. Fails only when no HTTP client
// can be made. Reads the environment: call at start-up only.
Result<DecisionEngineClient> make_decision_engine_client(const DecisionConfig& config,
                                                         const boost::asio::any_io_executor& executor);

// The POSTed object: "state" (the question), "questions" (one member per
// question in order, each {"type":"choice","instructions","criteria"}, the
// criteria keyed by option label: a repeated label keeps the first one's
// place and the last one's description), then "model" when configured.
boost::json::object build_decision_request(const DecisionConfig& config, std::string_view question,
                                           const std::vector<DecisionQuestion>& questions);

// The answers that `reply` gives to `questions`: read under "answers" when
// the reply is an object with that member, else at the top level; per
// question the label is the first text of "choice", "label", "answer", else
// the largest of "probabilities" (the later of equals); it must be one of the
// question's option labels exactly. The confidence is the first number of
// "answer_confidence", the label's probability, "confidence", else 0, clamped
// to [0, 1]. Questions without a usable answer are left out. Never fails.
DecisionAnswers parse_decision_reply(const boost::json::value& reply, const std::vector<DecisionQuestion>& questions);

// A completed exchange: the answers (never empty) and its whole time.
struct EngineExchange {
  DecisionAnswers answers;
  uint64_t elapsed_ms = 0;  // whole milliseconds, rounded down
};

// POSTs the questions to `decisions.url` (content-type application/json, and
// "authorization: Bearer <key>" with a key) and reads the reply. Fails, with
// a text for the caller to drop or log, when the request cannot be sent or
// times out, the body cannot be read, the status is not 2xx (whatever the
// body), the body is not JSON, or no question gets a usable answer. Keeps
// nothing afterwards; no retry. `client` must outlive the call.
boost::asio::awaitable<Result<EngineExchange>> ask_decision_engine(const DecisionEngineClient& client,
                                                                  std::string question,
                                                                  std::vector<DecisionQuestion> questions);

}  // namespace zelph
