// Coroutine front ends of the trace store's blocking calls. Each runs the
// blocking call on the blocking pool (run_blocking), so no Asio worker thread
// waits on SQLite or on the writer's queue; results are the same as the
// blocking calls'. Call from any Asio coroutine.
#pragma once

#include "store/store_reader.hpp"
#include "store/trace_store.hpp"
#include "util/async.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelph {

// kv_get on the blocking pool. A cancelled caller resumes at once with
// operation_aborted; the read ends on the pool.
asio::awaitable<std::optional<std::string>> kv_get_async(std::string path, std::string key);

// open_store_readonly then query_traces, on the blocking pool. Cancellable
// as kv_get_async.
asio::awaitable<Result<std::vector<TraceRow>>> read_traces_async(std::string path, int64_t since_ms,
                                                                 int64_t limit);

// TraceStore::put_kv / TraceStore::flush on the blocking pool. `store` must
// stay alive until the awaitable completes, which waits for the call even
// when cancelled.
asio::awaitable<void> put_kv_async(TraceStore& store, std::string key, std::string value);
asio::awaitable<bool> flush_async(TraceStore& store);
// TraceStore::flush on the blocking pool; `store` may be an aliasing handle
// that keeps its owner (the Router) alive until the flush has ended.
// Cancellable as kv_get_async.
asio::awaitable<void> flush_async(std::shared_ptr<TraceStore> store);
// TraceStore::close on the blocking pool, with its answer.
asio::awaitable<bool> close_async(TraceStore& store, std::chrono::milliseconds timeout = kStoreCloseTimeout);

}  // namespace zelph
