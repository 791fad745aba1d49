#include "store/store_async.hpp"

#include <utility>

namespace zelph {

// Each callable is a named local: the blocking helpers take only named
// callables. Those captured by reference rely on the coroutine's parameters
// outliving its co_await, so they wait for the call however the caller ends.

asio::awaitable<std::optional<std::string>> kv_get_async(std::string path, std::string key) {
  // The read owns its texts: a cancelled caller stops waiting for it.
  auto read = [path = std::move(path), key = std::move(key)] { return kv_get(path, key); };
  co_return co_await run_blocking_detachable(read);
}

asio::awaitable<Result<std::vector<TraceRow>>> read_traces_async(std::string path, int64_t since_ms,
                                                                 int64_t limit) {
  // run_blocking needs a default-constructible result; the Result travels in
  // an optional.
  auto read = [path = std::move(path), since_ms, limit]() -> std::optional<Result<std::vector<TraceRow>>> {
    auto conn = open_store_readonly(path);
    if (!conn.ok()) return Result<std::vector<TraceRow>>(std::move(conn).error());
    return query_traces(*conn, since_ms, limit);
  };
  auto r = co_await run_blocking_detachable(read);
  co_return std::move(*r);
}

asio::awaitable<void> put_kv_async(TraceStore& store, std::string key, std::string value) {
  auto put = [&store, &key, &value] {
    store.put_kv(key, std::move(value));
    return true;
  };
  co_await run_blocking(put);
}

asio::awaitable<bool> flush_async(TraceStore& store) {
  auto flush = [&store] { return store.flush(); };
  co_return co_await run_blocking(flush);
}

asio::awaitable<void> flush_async(std::shared_ptr<TraceStore> store) {
  auto flush = [store = std::move(store)] {
    store->flush();
    return true;
  };
  co_await run_blocking_detachable(flush);
}

asio::awaitable<bool> close_async(TraceStore& store, std::chrono::milliseconds timeout) {
  auto close = [&store, timeout] { return store.close(timeout); };
  co_return co_await run_blocking(close);
}

}  // namespace zelph
