// Where the JSON text of a complete answer is written. Escaping an answer of
// tens of megabytes into freshly faulted pages takes a shard for hundreds of
// milliseconds, and every other request of that shard (a /health check
// included) would wait meanwhile: a large answer's text is written on the
// blocking pool, where the result it is written from is also freed. Called
// from a handler's coroutine on a shard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <type_traits>
#include <utility>

#include "api/route_result.hpp"
#include "execution/large_answer.hpp"
#include "util/async.hpp"

namespace zelph {

// `write(result)`, the text of the answer: in place for an answer under
// kLargeAnswerBytes, else on the blocking pool. The text is the same either
// way; `write` must own what it reads besides the result.
template <typename Write>
  requires std::is_invocable_r_v<std::string, Write&, const RouteResult&>
boost::asio::awaitable<std::string> complete_answer_text(RouteResult result, Write write) {
  if (!is_large_answer(result)) co_return write(std::as_const(result));
  auto build = [result = std::move(result), write = std::move(write)]() mutable {
    return write(std::as_const(result));
  };
  co_return co_await run_blocking(build);
}

}  // namespace zelph
