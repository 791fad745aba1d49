#include "store/store_async.hpp"

#include <utility>

namespace zelph {

// Each callable is a named local captured by reference: run_blocking takes
// only named callables, and the coroutine's parameters outlive its co_await.

asio::awaitable<std::optional<std::string>> kv_get_async(std::string path, std::string key) {
  auto read = [&path, &key] { return kv_get(path, key); };
  co_return co_await run_blocking(read);
}

asio::awaitable<Result<std::vector<TraceRow>>> read_traces_async(std::string path, int64_t since_ms,
                                                                 int64_t limit) {
  // run_blocking needs a default-constructible result; the Result travels in
  // an optional.
  auto read = [&path, since_ms, limit]() -> std::optional<Result<std::vector<TraceRow>>> {
    auto conn = open_store_readonly(path);
    if (!conn.ok()) return Result<std::vector<TraceRow>>(std::move(conn).error());
    return query_traces(*conn, since_ms, limit);
  };
  auto r = co_await run_blocking(read);
  co_return std::move(*r);
}

asio::awaitable<void> put_kv_async(TraceStore& store, std::string key, std::string value) {
  auto put = [&store, &key, &value] {
    store.put_kv(key, std::move(value));
    return true;
  };
  co_await run_blocking(put);
}

asio::awaitable<void> flush_async(TraceStore& store) {
  auto flush = [&store] {
    store.flush();
    return true;
  };
  co_await run_blocking(flush);
}

asio::awaitable<bool> close_async(TraceStore& store, std::chrono::milliseconds timeout) {
  auto close = [&store, timeout] { return store.close(timeout); };
  co_return co_await run_blocking(close);
}

}  // namespace zelph
