// Persisting a large route memory must not stall the requests that match
// against it: the snapshot copies only what changed since the last one, and
// learning at capacity evicts without visiting every route. 100,000 routes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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

}  // namespace
