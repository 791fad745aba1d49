// Persisting a large route memory must not stall the requests that match
// against it: the snapshot copies only what changed since the last one, and
// learning at capacity evicts without visiting every route. 100,000 routes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "learn/persist.hpp"
#include "learn/route_memory.hpp"
#include "util/clock.hpp"

namespace {

constexpr int kRoutes = 100000;

zelph::LearnedRoute bench_route(int i) {
  zelph::LearnedRoute r;
  r.shape = "orders " + std::to_string(i) + " of <code>";
  r.slot_types = {zelph::SlotType::Code};
  r.tool = "list_orders";
  r.args_template = R"({"id":"{{s0}}","region":"emea"})";
  r.answer_template = "Order {{s0}} is {{status}}.";
  r.observations = 3;
  r.hits = static_cast<uint64_t>(i % 17);
  r.scope = 1;
  return r;
}

zelph::LearnedRouteSettings settings(uint64_t max_routes) {
  zelph::LearnedRouteSettings s;
  s.ttl_secs = 3600;
  s.max_routes = max_routes;
  return s;
}

void fill(zelph::LearnedRouteMemory& memory, int n) {
  std::vector<zelph::LearnedRoute> routes;
  routes.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) routes.push_back(bench_route(i));
  memory.merge_routes(std::move(routes));
}

// One persist of a 100,000-route memory after a few dozen served requests:
// the snapshot text and the file write.
void BM_PersistLargeMemory(benchmark::State& state) {
  zelph::LearnedRouteMemory memory(settings(kRoutes), zelph::system_clock());
  fill(memory, kRoutes);
  (void)memory.snapshot_text();  // the first copy takes every route
  const std::string path = "/tmp/zelphgw-bench-routes-" + std::to_string(::getpid()) + ".json";
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 50; ++k) memory.match_request(1, "orders " + std::to_string(i++ % kRoutes) + " of INV-1");
    const std::string text = memory.snapshot_text();
    benchmark::DoNotOptimize(zelph::write_snapshot_file(path, text).ok());
    state.counters["bytes"] = static_cast<double>(text.size());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_PersistLargeMemory)->Unit(benchmark::kMillisecond);

// An exact match while another thread takes snapshots of the full memory
// without pause: the match should cost microseconds, not the snapshot's
// milliseconds.
void BM_MatchWhileSnapshotting(benchmark::State& state) {
  zelph::LearnedRouteMemory memory(settings(kRoutes), zelph::system_clock());
  fill(memory, kRoutes);
  std::atomic<bool> stop{false};
  std::thread snapshotter([&] {
    int j = 0;
    while (!stop.load()) {
      memory.learn(1, "orders " + std::to_string(j++ % kRoutes) + " of INV-1", "list_orders",
                   R"({"id":"INV-1","region":"emea"})", std::nullopt, false, std::nullopt);
      benchmark::DoNotOptimize(memory.snapshot_text().size());
    }
  });
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory.match_request(1, "orders " + std::to_string(i++ % kRoutes) + " of INV-7"));
  }
  stop = true;
  snapshotter.join();
}
BENCHMARK(BM_MatchWhileSnapshotting)->UseRealTime();

// Learning a new shape into a full 100,000-route memory: each learn evicts
// one route.
void BM_LearnAtCapacity(benchmark::State& state) {
  zelph::LearnedRouteMemory memory(settings(kRoutes), zelph::system_clock());
  fill(memory, kRoutes);
  int i = 0;
  for (auto _ : state) {
    memory.learn(2, "status " + std::to_string(i++) + " of INV-1", "t", R"({"id":"INV-1"})", std::nullopt, false,
                 std::nullopt);
  }
}
BENCHMARK(BM_LearnAtCapacity);

// How long a reader of the memory waits for its lock while a 60,000-route
// import merges: four threads read the counters every 50 microseconds (as
// every tool-selecting request takes that lock), each call timed. The counters
// give the p50, p99 and longest call in microseconds and the merge's time.
void BM_LockWaitDuringMerge(benchmark::State& state) {
  constexpr int kImported = 60000;
  constexpr int kReaders = 4;
  std::vector<double> waits_us;
  double merge_ms = 0;
  for (auto _ : state) {
    zelph::LearnedRouteMemory memory(settings(kImported), zelph::system_clock());
    std::vector<zelph::LearnedRoute> routes;
    routes.reserve(kImported);
    for (int i = 0; i < kImported; ++i) routes.push_back(bench_route(i));
    std::atomic<bool> merging{true};
    std::atomic<int> ready{0};
    std::mutex mu;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        std::vector<double> mine;
        ready.fetch_add(1);
        while (merging.load()) {
          const auto t = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(memory.stats().routes);
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::lock_guard lk(mu);
        waits_us.insert(waits_us.end(), mine.begin(), mine.end());
      });
    }
    while (ready.load() < kReaders) std::this_thread::yield();
    const auto t = std::chrono::steady_clock::now();
    if (state.range(0) != 0) {
      benchmark::DoNotOptimize(memory.merge_routes(std::move(routes)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    merge_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    merging = false;
    for (std::thread& r : readers) r.join();
  }
  std::sort(waits_us.begin(), waits_us.end());
  auto at = [&waits_us](double p) {
    if (waits_us.empty()) return 0.0;
    return waits_us[std::min(waits_us.size() - 1, static_cast<size_t>(p * static_cast<double>(waits_us.size())))];
  };
  state.counters["wait_p50_us"] = at(0.50);
  state.counters["wait_p99_us"] = at(0.99);
  state.counters["wait_max_us"] = waits_us.empty() ? 0.0 : waits_us.back();
  state.counters["merge_ms"] = merge_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LockWaitDuringMerge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
