// Cost of TraceStore::record on the request path: with the writer draining to
// a real file, and against a full queue (the dropping path).
#include "store/trace_store.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

// Rows differ only in id and ts_ms, so the cost of a record does not drift with i through the
// larger fields.
zelph::TraceRow bench_row(int64_t i) {
  zelph::TraceRow r;
  r.id = std::to_string(i);
  r.ts_ms = i;
  r.surface = "complete";
  r.question = std::string(200, 'q');
  r.shape = "what is the weather in {city}";
  r.served_by = "small-model";
  r.outcome = "ok";
  return r;
}

// The clock count in the name gives each run its own directory, as the library may call a
// benchmark function several times.
std::string bench_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("zelph-store-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

void BM_RecordWithWriter(benchmark::State& state) {
  std::string dir = bench_dir();
  {
    auto store = zelph::TraceStore::open(dir + "/t.db", 50000);
    if (!store.ok()) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    // Taken before the store is moved from, and kept outside the inner scope so it outlives s.
    auto exited = store->writer_exited();
    {
      zelph::TraceStore s = std::move(*store);
      int64_t i = 0;
      // Building the row is part of the measured time.
      for (auto _ : state) s.record(bench_row(i++));
      state.counters["dropped"] = static_cast<double>(s.dropped());
    }
    exited.wait();  // the writer drains before the directory goes
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordWithWriter);

void BM_RecordIntoFullQueue(benchmark::State& state) {
  std::string dir = bench_dir();
  {
    zelph::TraceStoreOptions o;
    o.path = dir + "/t.db";
    o.queue = 64;
    // With the writer paused nothing leaves the queue, so once its 64 places are taken the
    // remaining records meet a full queue.
    o.start_paused = true;
    auto store = zelph::TraceStore::open(o);
    if (!store.ok()) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    auto exited = store->writer_exited();
    {
      zelph::TraceStore s = std::move(*store);
      int64_t i = 0;
      for (auto _ : state) s.record(bench_row(i++));
      // The writer is resumed before s is destroyed, because its exit is awaited below.
      s.resume_writer();
    }
    exited.wait();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordIntoFullQueue);

}  // namespace
