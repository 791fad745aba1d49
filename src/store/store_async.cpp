#include "store/store_async.hpp"

#include <utility>

namespace zelph {

// The callables handed to run_blocking capture only references to this
// coroutine's own parameters, which live until the co_await completes. With
// g++ 12 a callable that owns strings is destroyed twice somewhere inside
// co_spawn (a double free); reference captures make that harmless.

asio::awaitable<std::optional<std::string>> kv_get_async(std::string path, std::string key) {
  co_return co_await run_blocking([&path, &key] { return kv_get(path, key); });
}

asio::awaitable<Result<std::vector<TraceRow>>> read_traces_async(std::string path, int64_t since_ms,
                                                                 int64_t limit) {
  // run_blocking needs a default-constructible result; the Result travels in
  // an optional.
  auto r = co_await run_blocking([&path, since_ms, limit]() -> std::optional<Result<std::vector<TraceRow>>> {
    auto conn = open_store_readonly(path);
    if (!conn.ok()) return Result<std::vector<TraceRow>>(std::move(conn).error());
    return query_traces(*conn, since_ms, limit);
  });
  co_return std::move(*r);
}

asio::awaitable<void> put_kv_async(TraceStore& store, std::string key, std::string value) {
  co_await run_blocking([&store, &key, &value] {
    store.put_kv(key, std::move(value));
    return true;
  });
}

asio::awaitable<void> flush_async(TraceStore& store) {
  co_await run_blocking([&store] {
    store.flush();
    return true;
  });
}

}  // namespace zelph
