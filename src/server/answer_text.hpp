// Where the JSON text of a complete answer is written. Escaping an answer of
// tens of megabytes into freshly faulted pages takes a shard for hundreds of
// milliseconds, and every other request of that shard (a /health check
// included) would wait meanwhile: a large answer's text is written on the
// blocking pool, where the result it is written from is also freed. Called
// from a handler's coroutine on a shard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "api/route_result.hpp"
#include "execution/large_answer.hpp"
#include "util/async.hpp"
#include "util/free_memory.hpp"
#include "util/json_write.hpp"

namespace zelph {

// A reservation this large is mapped from the system by itself and handed
// straight back when freed, whichever thread frees it: by mimalloc (its own
// segment past 16 MiB) and by the C library (mmap at 32 MiB whatever its
// threshold has grown to).
inline constexpr size_t kSeparatelyMappedBytes = (size_t{32} << 20) + (size_t{64} << 10);

// What the text of `result`'s answer is reserved at: the decision record
// makes most answers 1 to 2 KB, plus the answer's text and tool call
// arguments as written. A large answer's is counted exactly, so the text is
// never grown (each growth doubles the string and holds both copies at
// once), and it is reserved at no less than kSeparatelyMappedBytes: its
// pages (only those written are ever resident) then go back to the system
// as soon as the shard has sent it and let it go, instead of waiting in the
// pool thread's heap that wrote it.
inline size_t answer_text_reserve(const RouteResult& result) {
  size_t bytes = 2048;
  if (!is_large_answer(result)) return bytes + result.answer.size();
  bytes += json_string_bytes(result.answer.view());
  for (const ToolCall& call : result.tool_calls) bytes += json_string_bytes(call.arguments);
  return std::max(bytes, kSeparatelyMappedBytes);
}

// `write(result)`, the text of the answer: in place for an answer under
// kLargeAnswerBytes, else on the blocking pool. The text is the same either
// way; `write` must own what it reads besides the result.
template <typename Write>
  requires std::is_invocable_r_v<std::string, Write&, const RouteResult&>
boost::asio::awaitable<std::string> complete_answer_text(RouteResult result, Write write) {
  if (!is_large_answer(result)) co_return write(std::as_const(result));
  auto build = [result = std::move(result), write = std::move(write)]() mutable {
    std::string text = write(std::as_const(result));
    { RouteResult done = std::move(result); }
    // The pages of the result, and the text's once the shard has sent and
    // dropped it, would stay with this pool thread until its next large job.
    return_free_memory();
    return text;
  };
  co_return co_await run_blocking(build);
}

}  // namespace zelph
