/*
 * Takes one chat request from body to answer and maps failed routes to error answers. The handler
 * converts the body first, then charges the user, then routes, so a request refused in conversion
 * costs no budget token and a user over budget reaches no route. The complete answer is built in
 * two forms, as boost::json values and as text put straight into a JsonTextWriter; both must keep
 * the same members in the same order, so a change to one belongs in the other. Nothing is stored
 * here between requests: results are moved from step to step, and what is still needed is read out
 * before each move.
 */
#include "server/chat_completions.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>

#include "api/chat_request.hpp"
#include "api/explanation_json.hpp"
#include "execution/route.hpp"
#include "execution/stream_route.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "server/answer_text.hpp"
#include "server/budgets.hpp"
#include "server/chat_conversion.hpp"
#include "server/chat_stream.hpp"
#include "server/errors.hpp"
#include "server/front_layer.hpp"
#include "util/async.hpp"
#include "util/ids.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kProgramName = "zelphgw";

// A result that names no upstream model answers with the program's name. A client may send that
// name back as its next "model": chat_to_route_request reads it like "auto" and pins nothing.
std::string answer_model(const std::string& model) { return model.empty() ? std::string(kProgramName) : model; }

// Whole seconds since the epoch on the Router's wall clock; 0 before 1970.
uint64_t created_secs(const Router& router) {
  // A negative time would turn into a huge number in the unsigned cast, so it is cut to 0 first.
  // The division drops the milliseconds: 1999 ms gives 1.
  const int64_t ms = router.health().clock().wall_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

json::object usage_object(const Usage& usage) {
  json::object u;
  u["prompt_tokens"] = usage.input_tokens;
  u["completion_tokens"] = usage.output_tokens;
  // The total is taken modulo 2^32, exactly as write_usage_and_extension does it, so that the
  // value and the text agree for any counts.
  u["total_tokens"] = static_cast<uint32_t>(usage.input_tokens + usage.output_tokens);
  return u;
}

// A failure of the routing itself rather than of an upstream: no candidate
// was left, or the request named a prompt that is not configured.
bool is_routing_failure(std::string_view message) {
  // The phrases are looked for anywhere in the message, so text put around them does no harm. They
  // are a contract with the code that raises the failure: reworded there, the failure would be
  // answered here as an "upstream_error" that clients may retry.
  return message.find("no model satisfies") != std::string_view::npos ||
         message.find("unknown prompt") != std::string_view::npos;
}

}  // namespace

// Works from the wording alone, for errors that carry no class. "no model satisfies ..." gives 422
// on the Complete road and 502 on the other two, "routing_error" each time; "policy abstained ..."
// gives 502 "routing_error" on every road; other text gives 502 "upstream_error". Only the first
// kind is marked as not worth retrying.
HttpResponse route_failure_response(RouteFailureRoad road, std::string_view message) {
  const bool routing = is_routing_failure(message);
  // Only a stream can abstain with an error; it is the policy's answer, not
  // an upstream's.
  const bool abstained = message.starts_with("policy abstained");
  HttpResponse r;
  if (routing && road == RouteFailureRoad::Complete) {
    r = error_response_with(422, "routing_error", message);
  } else if (routing || abstained) {
    r = error_response_with(502, "routing_error", message);
  } else {
    r = error_response_with(502, "upstream_error", message);
  }
  // Unclassed, these are not the cooldown's: the same request meets the
  // same configuration again.
  if (routing) mark_not_retryable(r);
  return r;
}

// The class, where there is one, outranks both the wording and the road; without one the overload
// above decides. A new Kind needs its own case, or it is answered like Unavailable by the lines
// after the switch.
HttpResponse route_failure_response(RouteFailureRoad road, const Error& error) {
  const std::optional<FailureClass>& c = error.failure_class();
  if (!c) return route_failure_response(road, error.message());
  // A class may come without a text of its own; the error's message then keeps the answer from
  // being blank.
  const std::string& message = c->message.empty() ? error.message() : c->message;
  switch (c->kind) {
    case FailureClass::Kind::InvalidRequest: {
      HttpResponse r = error_response_with(400, "invalid_request_error", message);
      mark_not_retryable(r);
      return r;
    }
    case FailureClass::Kind::CredentialsRefused: {
      HttpResponse r = error_response_with(502, "upstream_error", message);
      mark_not_retryable(r);
      return r;
    }
    case FailureClass::Kind::RateLimited: {
      HttpResponse r = error_response_with(429, "rate_limit_error", message);
      // No default here, unlike the two 503 answers: without a wait named upstream the client is
      // left to its own backoff.
      if (c->retry_after_secs) r.set_header("retry-after", std::to_string(*c->retry_after_secs));
      return r;
    }
    case FailureClass::Kind::Overloaded: {
      // The gateway's own shortage: the same request may well pass soon.
      HttpResponse r = error_response_with(503, "overloaded", message);
      r.set_header("retry-after", std::to_string(c->retry_after_secs.value_or(1)));
      return r;
    }
    case FailureClass::Kind::Unavailable:
      // Leaves the switch for the 503 below, which names a wait of 1 second when the class has
      // none.
      break;
  }
  HttpResponse r = error_response_with(503, "routing_error", message);
  r.set_header("retry-after", std::to_string(c->retry_after_secs.value_or(1)));
  return r;
}

// boost::json objects keep insertion order, so the order of these assignments is the order on the
// wire. write_complete_extension repeats it member by member.
json::object complete_extension(const RouteResult& result) {
  json::object ext;
  ext["model"] = result.served_by;
  ext["abstained"] = result.abstained;
  ext["clarification"] = result.clarification;
  ext["confidence"] = confidence_to_json(result.confidence);
  ext["cost_usd"] = json_f64(result.usage.cost_usd);
  ext["cache"] = cache_info_to_json(result.cache);
  ext["decision"] = to_json(result.decision);
  ext["attempts"] = attempts_to_json(result.attempts);
  return ext;
}

json::object finished_events_extension(const RouteResult& result) {
  json::object ext;
  ext["model"] = result.served_by;
  ext["decision"] = to_json(result.decision);
  ext["attempts"] = attempts_to_json(result.attempts);
  ext["cost_usd"] = json_f64(result.usage.cost_usd);
  return ext;
}

// The handler below does not build this value: it passes the same four parts on as a
// LiveExtension, so a member added here does not reach its stream by itself.
json::object stream_extension(const StreamedRoute& route) {
  json::object ext;
  ext["model"] = route.served_by;
  ext["decision"] = to_json(route.decision);
  ext["attempts"] = attempts_to_json(route.attempts);
  ext["cache"] = cache_info_to_json(route.cache);
  return ext;
}

json::object chat_completion_object(std::string_view id, uint64_t created, const RouteResult& result) {
  const bool has_calls = !result.tool_calls.empty();
  json::object message;
  message["role"] = "assistant";
  // Content is null only when tool calls take its place. An empty answer with one call gives null
  // and finish_reason "tool_calls"; an empty answer without calls gives "" and "stop".
  if (has_calls && result.answer.empty()) {
    message["content"] = nullptr;
  } else {
    message["content"] = result.answer.view();
  }
  // Typed clients read both keys as required, so they are null when the
  // upstream gave neither.
  if (result.refusal) {
    message["refusal"] = *result.refusal;
  } else {
    message["refusal"] = nullptr;
  }
  // The key is left out, not sent as an empty list, when there are no calls.
  if (has_calls) message["tool_calls"] = chat_tool_call_delta(result.tool_calls);

  json::object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  if (result.logprobs) {
    choice["logprobs"] = *result.logprobs;
  } else {
    choice["logprobs"] = nullptr;
  }
  choice["finish_reason"] = has_calls ? "tool_calls" : "stop";
  json::array choices;
  choices.push_back(std::move(choice));

  json::object out;
  out["id"] = id;
  out["object"] = "chat.completion";
  out["created"] = created;
  out["model"] = answer_model(result.model);
  out["choices"] = std::move(choices);
  out["usage"] = usage_object(result.usage);
  out["zelphgw"] = complete_extension(result);
  return out;
}

// Writes members only, not an object: the caller must have an object open in `w` and must close it
// afterwards. The key names are parameters so that answers with other names for the token counts
// can share this.
void write_usage_and_extension(JsonTextWriter& w, const RouteResult& result, std::string_view input_key,
                               std::string_view output_key) {
  w.key("usage");
  w.begin_object();
  w.key(input_key);
  w.unsigned_integer(result.usage.input_tokens);
  w.key(output_key);
  w.unsigned_integer(result.usage.output_tokens);
  w.key("total_tokens");
  w.unsigned_integer(static_cast<uint32_t>(result.usage.input_tokens + result.usage.output_tokens));
  w.end_object();
  w.key("zelphgw");
  write_complete_extension(w, result);
}

void write_complete_extension(JsonTextWriter& w, const RouteResult& result) {
  w.begin_object();
  w.member("model", result.served_by);
  w.key("abstained");
  w.boolean(result.abstained);
  w.key("clarification");
  w.boolean(result.clarification);
  w.key("confidence");
  write_confidence_json(w, result.confidence);
  w.key("cost_usd");
  // JSON has no way to write infinity or NaN, so such a cost becomes null.
  if (std::isfinite(result.usage.cost_usd)) {
    w.number(result.usage.cost_usd);
  } else {
    w.null();
  }
  w.key("cache");
  write_cache_info_json(w, result.cache);
  w.key("decision");
  write_explanation_json(w, result.decision);
  w.key("attempts");
  write_attempts_json(w, result.attempts);
  w.end_object();
}

// Repeats chat_completion_object step by step, so each branch there (null content, null refusal,
// absent tool_calls, null logprobs) has its twin here. Every begin must meet its end in the right
// order, since the nesting is spelled out by hand.
std::string chat_completion_text(std::string_view id, uint64_t created, const RouteResult& result) {
  const bool has_calls = !result.tool_calls.empty();
  std::string out;
  // Reserving first spares the repeated regrowing and copying of a long answer as it is appended.
  out.reserve(answer_text_reserve(result));
  JsonTextWriter w(out);
  w.begin_object();
  w.member("id", id);
  w.member("object", "chat.completion");
  w.key("created");
  w.unsigned_integer(created);
  // Same fallback as answer_model, but through a view, so the model name is not copied.
  w.member("model", result.model.empty() ? kProgramName : std::string_view(result.model));
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.integer(0);
  w.key("message");
  w.begin_object();
  w.member("role", "assistant");
  w.key("content");
  if (has_calls && result.answer.empty()) {
    w.null();
  } else {
    w.string(result.answer.view());
  }
  w.key("refusal");
  if (result.refusal) {
    w.string(*result.refusal);
  } else {
    w.null();
  }
  if (has_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (size_t i = 0; i < result.tool_calls.size(); ++i) {
      const ToolCall& call = result.tool_calls[i];
      w.begin_object();
      w.key("index");
      w.unsigned_integer(i);
      w.member("id", call.id);
      w.member("type", "function");
      w.key("function");
      w.begin_object();
      w.member("name", call.name);
      w.member("arguments", call.arguments);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.key("logprobs");
  if (result.logprobs) {
    w.value(*result.logprobs);
  } else {
    w.null();
  }
  w.member("finish_reason", has_calls ? "tool_calls" : "stop");
  w.end_object();
  w.end_array();
  write_usage_and_extension(w, result, "prompt_tokens", "completion_tokens");
  w.end_object();
  return out;
}

asio::awaitable<HttpResponse> chat_completions(std::shared_ptr<Router> router, HttpRequest& request) {
  std::optional<std::string> content_type;
  // The header's view is copied into a string of its own, which stays valid across the waits that
  // follow.
  if (std::optional<std::string_view> ct = request.header("content-type")) content_type.emplace(*ct);
  const CollectedBody collected = co_await request.body();
  // The body read into a request: its parse and conversion, with whether
  // the client asked for its usage in a chunk of its own.
  struct Read {
    std::variant<RouteRequest, HttpResponse> converted;
    bool usage_chunk = false;
  };
  // Captures by reference, which holds because the coroutine waits for the read below and so keeps
  // its locals alive meanwhile. A rejected body comes back as a ready answer in the same variant
  // as a refused conversion, leaving one check for both.
  auto read = [&]() -> Read {
    std::variant<ChatBody, BodyRejection> extracted = extract_chat_body(content_type, collected);
    if (auto* rejected = std::get_if<BodyRejection>(&extracted)) {
      return Read{body_rejection_response(std::move(*rejected))};
    }
    const std::optional<json::value>& stream_options = std::get<ChatBody>(extracted).request.stream_options;
    const json::value* include_usage = stream_options && stream_options->is_object()
                                           ? stream_options->as_object().if_contains("include_usage")
                                           : nullptr;
    // Only a literal true counts. Missing or null options, options that are no object, and values
    // such as 1 or "true" all mean no usage chunk.
    const bool usage = include_usage != nullptr && include_usage->is_bool() && include_usage->get_bool();
    // The flag has to be read before this line: `stream_options` refers into the body that is
    // moved away here.
    return Read{chat_to_route_request(std::move(std::get<ChatBody>(extracted)), request.headers), usage};
  };
  Read body = co_await read_collected_body(collected, read);
  if (auto* refused = std::get_if<HttpResponse>(&body.converted)) co_return std::move(*refused);
  const bool usage_chunk = body.usage_chunk;
  RouteRequest route = std::move(std::get<RouteRequest>(body.converted));
  // The key's digest and identity come from the HTTP request, not the body, so conversion cannot
  // fill them in.
  route.client_key = presented_key_digest(request);
  route.client_identity = presented_key_identity(request);

  const std::string id = prefixed_id("chatcmpl-");

  // Must precede the routing calls, which take `route` by move and with it the user's name.
  if (std::optional<BudgetRejection> rejection = check_user_budget(*router, route.user)) {
    co_return rate_limit_response(std::move(*rejection));
  }

  if (!route.stream) {
    Result<RouteResult> result = co_await route_request(router, std::move(route));
    if (!result.ok()) co_return route_failure_response(RouteFailureRoad::Complete, result.error());
    // Id and time are captured by value, so the writer depends on neither the Router nor this
    // coroutine's locals.
    auto write = [id, created = created_secs(*router)](const RouteResult& r) {
      return chat_completion_text(id, created, r);
    };
    std::string text = co_await complete_answer_text(std::move(result).value(), write);
    co_return json_text_response(std::move(text));
  }

  // A streamed question that the analysis would answer with a clarifying
  // question is routed whole and sent as events; with tools it never is.
  std::optional<RouteExplanation> analysed;
  // With tools the analysis is skipped and stays empty. Otherwise it is handed on to route_stream
  // below, together with the route it was made from.
  if (route.tools.empty()) analysed = analyze_request(*router, route);
  if (analysed && analysed->clarify) {
    Result<RouteResult> result = co_await route_request(router, std::move(route));
    if (!result.ok()) co_return route_failure_response(RouteFailureRoad::FinishedEvents, result.error());
    RouteResult finished = std::move(result).value();
    const ChunkContext context{id, answer_model(finished.model), created_secs(*router)};
    // Context and extension are both read out of `finished` before the next line moves it away.
    json::object extension = finished_events_extension(finished);
    co_return chat_result_events(context, std::move(finished), std::move(extension));
  }

  Result<StreamedRoute> streamed = co_await route_stream(router, std::move(route), std::move(analysed));
  if (!streamed.ok()) co_return route_failure_response(RouteFailureRoad::Stream, streamed.error());
  // A reference into `streamed`; its parts are moved out one by one, each once. The model's name
  // goes into the context as a copy.
  StreamedRoute& live = streamed.value();
  ChunkContext context{id, answer_model(live.model), created_secs(*router)};
  // The extension is written with the role chunk, after the head.
  LiveExtension extension{std::move(live.served_by), std::move(live.decision), std::move(live.attempts),
                          std::move(live.cache)};
  co_return chat_event_stream(std::move(context), std::move(extension), std::move(live.events), usage_chunk);
}

}  // namespace zelph
