/*
 * Puts a set of choice questions to an external engine over HTTP and turns its reply into labels
 * with confidences. The HTTP client is made once and shared by the exchanges, which only read it.
 * An exchange builds the JSON body, sends it, reads the whole reply, checks the status, parses the
 * text and matches it against the questions. The same question list shapes the request and filters
 * the reply, so a label that was not offered never reaches the caller.
 */
#include "native/engine_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "providers/http_client.hpp"
#include "providers/provider_types.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

constexpr std::chrono::seconds kPoolIdle{90};

// The JSON reader keeps integers and doubles apart, so 1 and 1.0 arrive as different kinds and
// both must be accepted. A null pointer, a JSON null or a quoted number gives none, which lets a
// caller pass the result of a lookup straight in and go on to its next source.
std::optional<double> number_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// A missing key and a member of another type both give null, so callers need a single check.
const json::object* object_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// With options "a" and "b", {"probabilities":{"a":0.4,"b":0.6}} has no text label, so the larger
// number picks "b" and its 0.6 is also the confidence.
std::optional<DecisionAnswer> read_answer(const json::object& answer, const DecisionQuestion& q) {
  std::optional<std::string> label;
  // A member that is not text is passed over: {"choice":null,"label":"a"} gives "a". The first
  // text found is final, though. If it is no option, the answer is dropped below without trying
  // the later keys.
  for (std::string_view key : {"choice", "label", "answer"}) {
    const json::value* v = answer.if_contains(key);
    if (v != nullptr && v->is_string()) {
      label = std::string(v->get_string());
      break;
    }
  }
  const json::object* probabilities = object_member(answer, "probabilities");
  if (!label && probabilities != nullptr) {
    // Starts empty rather than at 0, so the first number is taken whatever its value. Entries that
    // are not numbers are skipped.
    std::optional<double> best;
    for (const auto& m : *probabilities) {
      std::optional<double> p = number_of(&m.value());
      // The later of equal values wins.
      if (p && (!best || *p >= *best)) {
        best = p;
        label = std::string(m.key());
      }
    }
  }
  if (!label) return std::nullopt;
  // The comparison is exact, including case, so "Plan" does not match an option "plan".
  const bool offered =
      std::any_of(q.options.begin(), q.options.end(), [&](const DecisionOption& o) { return o.label == *label; });
  if (!offered) return std::nullopt;

  std::optional<double> confidence = number_of(answer.if_contains("answer_confidence"));
  if (!confidence && probabilities != nullptr) confidence = number_of(probabilities->if_contains(*label));
  if (!confidence) confidence = number_of(answer.if_contains("confidence"));
  // An answer without a confidence is kept at 0 rather than dropped, leaving the caller's
  // threshold to decide. A value on another scale, such as 87, becomes 1.
  double c = confidence.value_or(0.0);
  // A NaN cannot come out of the JSON reader; clamp keeps the range either way.
  c = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, 1.0);
  return DecisionAnswer{std::move(*label), c};
}

}  // namespace

Result<DecisionEngineClient> make_decision_engine_client(const DecisionConfig& config,
                                                         const boost::asio::any_io_executor& executor) {
  DecisionEngineClient client;
  client.config = config;
  if (config.api_key_env) client.bearer_key = api_key_from_env(*config.api_key_env);
  HttpClientOptions options;
  // The cap is applied while the value is still unsigned, so a huge configured time-out cannot
  // turn negative in the cast.
  const auto limit = std::chrono::milliseconds(
      static_cast<int64_t>(std::min<uint64_t>(config.effective_timeout_ms(), kMaxTimeoutSecs * 1000)));
  // One limit over the whole exchange; connecting is part of it.
  options.request_timeout = limit;
  options.connect_timeout = limit;
  options.pool_idle_timeout = kPoolIdle;
  auto http = HttpClient::create(executor, options);
  if (!http.ok()) return Error("could not create an HTTP client: " + http.error().message);
  client.http = std::move(http).value();
  return client;
}

json::object build_decision_request(const DecisionConfig& config, std::string_view question,
                                    const std::vector<DecisionQuestion>& questions) {
  json::object body;
  body["state"] = question;
  json::object qs;
  for (const DecisionQuestion& q : questions) {
    json::object criteria;
    // Assignment keeps a repeated label at its first place with the last text.
    for (const DecisionOption& o : q.options) criteria[o.label] = o.description;
    json::object entry;
    entry["type"] = "choice";
    entry["instructions"] = q.instructions;
    entry["criteria"] = std::move(criteria);
    // Questions are keyed by name, so a second one with the same name replaces the first one's
    // entry.
    qs[q.name] = std::move(entry);
  }
  body["questions"] = std::move(qs);
  if (config.model) body["model"] = *config.model;
  return body;
}

DecisionAnswers parse_decision_reply(const json::value& reply, const std::vector<DecisionQuestion>& questions) {
  DecisionAnswers out;
  const json::value* root = &reply;
  if (const json::object* o = reply.if_object()) {
    // Once "answers" is present it is the only place looked at: if it is not an object, the result
    // is empty, with no return to the top level.
    if (const json::value* answers = o->if_contains("answers")) root = answers;
  }
  const json::object* answers = root->if_object();
  if (answers == nullptr) return out;
  for (const DecisionQuestion& q : questions) {
    const json::object* answer = object_member(*answers, q.name);
    if (answer == nullptr) continue;
    // Each question stands alone, so an unusable answer does not spoil the others.
    std::optional<DecisionAnswer> a = read_answer(*answer, q);
    if (a) out.insert_or_assign(q.name, std::move(*a));
  }
  return out;
}

// The question and the list are taken by value so that they live in the coroutine's frame: the
// list is needed again after the suspensions, to read the reply.
boost::asio::awaitable<Result<EngineExchange>> ask_decision_engine(const DecisionEngineClient& client,
                                                                  std::string question,
                                                                  std::vector<DecisionQuestion> questions) {
  const auto start = std::chrono::steady_clock::now();
  HttpClientRequest req;
  req.method = "POST";
  req.url = client.config.url.value_or(std::string());
  req.header("content-type", "application/json");
  if (client.bearer_key) req.header("authorization", "Bearer " + *client.bearer_key, true);
  req.body = write_json(build_decision_request(client.config, question, questions), JsonStyle::Compact);
  // One decision, one request: an engine that read it and closed the
  // connection has had its chance (no retry), and a repeat could be counted
  // or billed twice by the engine.
  req.at_most_once = true;

  // This copy keeps the HTTP client alive while the coroutine is suspended.
  std::shared_ptr<HttpClient> http = client.http;
  auto resp = co_await http->send(std::move(req));
  if (!resp.ok()) {
    if (resp.error().is_timeout()) co_return Error("decision engine timed out");
    co_return Error("decision engine unreachable: " + resp.error().message);
  }
  // The body is read before the status is judged because the error text quotes it. A failed read
  // is therefore reported instead of the status.
  auto text = co_await resp->body.read_all();
  if (!text.ok()) {
    if (text.error().is_timeout()) co_return Error("decision engine timed out");
    co_return Error(text.error().message);
  }
  if (resp->status < 200 || resp->status > 299) {
    // An engine that quotes the key it was sent must not put it in a text
    // that is logged.
    co_return Error("decision engine " + std::to_string(resp->status) + " " + std::string(resp->reason()) + ": " +
                    mask_secret(truncate_chars(*text, 200), client.bearer_key.value_or(std::string())));
  }
  auto parsed = parse_upstream_json(*text);
  if (!parsed.ok()) co_return Error("decision engine did not return JSON");
  DecisionAnswers answers = parse_decision_reply(*parsed, questions);
  // Some answers are enough for success, so the caller must still look up each question it asked.
  if (answers.empty()) co_return Error("decision engine returned no usable answers");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_return EngineExchange{std::move(answers),
                           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

}  // namespace zelph
