// Answers of a megabyte or more (a plan-stage answer whose template renders
// an executor's field of tens of megabytes, a model's long answer): their
// copies into and out of the response cache are made on the blocking pool,
// as is the client's text of them (server/answer_text.hpp). Copying tens of
// megabytes into freshly faulted pages takes a shard for a large part of a
// second, and every other request of that shard waits meanwhile. Called from
// request coroutines on a shard; the arguments must outlive each call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "api/route_request.hpp"
#include "api/route_result.hpp"
#include "router/cache_ops.hpp"
#include "router/response_cache.hpp"
#include "router/router.hpp"
#include "util/async.hpp"

namespace zelph {

// Answers whose texts come to at least this many bytes are large. Below it
// a copy costs microseconds, less than the hop to the pool and back.
inline constexpr size_t kLargeAnswerBytes = size_t{1} << 20;

// A large answer that is already whole goes to a streaming client in text
// deltas of at most this many bytes, each escaped and written before the
// next is built, so the shard serves its other requests in between.
inline constexpr size_t kStreamTextPieceBytes = size_t{64} << 10;

// The bytes of text an answer carries (a RouteResult or a CachedAnswer):
// its text and its tool calls' arguments.
template <typename Answer>
size_t answer_text_bytes(const Answer& answer) {
  size_t n = answer.answer.size();
  for (const ToolCall& call : answer.tool_calls) n += call.arguments.size();
  return n;
}

template <typename Answer>
bool is_large_answer(const Answer& answer) {
  return answer_text_bytes(answer) >= kLargeAnswerBytes;
}

// Router::cache_store, which copies the answer into the cache: on the
// blocking pool for a large answer, where an entry it replaces or evicts is
// also freed.
inline boost::asio::awaitable<void> store_answer_in_cache(Router& router, const RouteRequest& request,
                                                          const RouteResult& result,
                                                          std::optional<std::vector<float>> vector,
                                                          const std::optional<CacheKey>& known_key,
                                                          std::optional<Digest128> slots = std::nullopt) {
  if (!is_large_answer(result)) {
    router.cache_store(request, result, std::move(vector), known_key, slots);
    co_return;
  }
  auto store = [&router, &request, &result, &vector, &known_key, slots] {
    router.cache_store(request, result, std::move(vector), known_key, slots);
  };
  co_await run_blocking(store);
}

// cache_hit_result, which shares the cached text and copies the tool calls
// out: on the blocking pool when those calls' arguments are large.
inline boost::asio::awaitable<RouteResult> answer_from_cache(const CacheHit& hit, const RouteExplanation& decision) {
  size_t argument_bytes = 0;
  for (const ToolCall& call : hit.answer->tool_calls) argument_bytes += call.arguments.size();
  if (argument_bytes < kLargeAnswerBytes) co_return cache_hit_result(hit, decision);
  auto copy = [&hit, &decision] { return cache_hit_result(hit, decision); };
  co_return co_await run_blocking(copy);
}

}  // namespace zelph
