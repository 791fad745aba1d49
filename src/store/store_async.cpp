#include "store/store_async.hpp"

#include <utility>

namespace zelph {

asio::awaitable<std::optional<std::string>> kv_get_async(std::string path, std::string key) {
  co_return co_await run_blocking([p = std::move(path), k = std::move(key)] { return kv_get(p, k); });
}

asio::awaitable<Result<std::vector<TraceRow>>> read_traces_async(std::string path, int64_t since_ms,
                                                                 int64_t limit) {
  // run_blocking needs a default-constructible result; carry the Result in
  // an optional.
  auto r = co_await run_blocking([p = std::move(path), since_ms, limit]() -> std::optional<Result<std::vector<TraceRow>>> {
    auto conn = open_store_readonly(p);
    if (!conn.ok()) return Result<std::vector<TraceRow>>(std::move(conn).error());
    return query_traces(*conn, since_ms, limit);
  });
  co_return std::move(*r);
}

asio::awaitable<void> put_kv_async(TraceStore& store, std::string key, std::string value) {
  co_await run_blocking([&store, k = std::move(key), v = std::move(value)]() mutable {
    store.put_kv(k, std::move(v));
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
