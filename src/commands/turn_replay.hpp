// Turn replay for `warm --replay`: one logged question sent through the full
// route as a one-message chat turn, and, when the router answers with a tool
// call and the line carries the tool's result, the result hop as well, so
// the router learns from the call as it does while serving. Each replay runs
// as a task of its own on the command's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "api/route_request.hpp"

namespace zelph {

class Router;

// The first hop's request of a line: one user message with the line's
// "question" (the empty text when absent or not a string), the tools named
// by "tool_names", and the "cache_key" and "prompt" texts when they are
// strings (the empty text included). A line that is not an object has none
// of these keys.
RouteRequest replay_request(const boost::json::value& line);

// Routes the line's first hop and, when the answer carries a tool call and
// the line's "tool_result" is a string, the result hop: the first request
// with an assistant message holding a copy of the first tool call, and a
// user message with the result text answering that call's id. None when the
// first hop was answered (the result hop's outcome is dropped); the first
// hop's error text when it failed. Nothing is printed.
boost::asio::awaitable<std::optional<std::string>> replay_turn(boost::json::value line,
                                                               std::shared_ptr<Router> router);

}  // namespace zelph
