/*
 * Turns one parsed log line into a chat request and drives it through route_request once or twice.
 * Reading is lenient: a key that is absent or of the wrong type counts as missing, so a line never
 * fails here for its shape. The second request extends the first with two messages, which is why
 * the first call consumes a copy.
 */
#include "commands/turn_replay.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

#include "api/offline_lists.hpp"
#include "execution/route.hpp"
#include "router/router.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

const json::value* replay_member(const json::value& line, std::string_view key) {
  const json::object* obj = line.if_object();
  return obj == nullptr ? nullptr : obj->if_contains(key);
}

std::optional<std::string> replay_text(const json::value& line, std::string_view key) {
  const json::value* v = replay_member(line, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

}  // namespace

RouteRequest replay_request(const json::value& line) {
  RouteRequest request;
  request.messages.push_back(ChatMessage::user(replay_text(line, "question").value_or(std::string())));
  request.tools = collect_json_tools(replay_member(line, "tool_names"));
  request.cache_key = replay_text(line, "cache_key");
  request.prompt = replay_text(line, "prompt");
  return request;
}

asio::awaitable<std::optional<std::string>> replay_turn(json::value line, std::shared_ptr<Router> router) {
  RouteRequest request = replay_request(line);
  const std::optional<std::string> tool_result = replay_text(line, "tool_result");
  RouteRequest first = request;
  Result<RouteResult> answered = co_await route_request(router, std::move(first));
  if (!answered.ok()) co_return answered.error().chain_text();
  // Without a call there is no id for the result to answer, and without a logged result there is
  // nothing to send back; either way the first hop alone counts as success.
  if (answered.value().tool_calls.empty() || !tool_result) co_return std::nullopt;

  // The line holds a single result text, so further calls in the same answer are left out of the
  // second request.
  const ToolCall call = answered.value().tool_calls.front();
  ChatMessage assistant{"assistant", std::string(), {call}, std::nullopt};
  ChatMessage result{"user", *tool_result, {}, call.id};
  request.messages.push_back(std::move(assistant));
  request.messages.push_back(std::move(result));
  // Awaited although its outcome is discarded, because an Asio coroutine does not start until it
  // is awaited.
  Result<RouteResult> second = co_await route_request(router, std::move(request));
  (void)second;
  co_return std::nullopt;
}

}  // namespace zelph
