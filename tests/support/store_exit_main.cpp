// A process that queues trace rows and ends normally, for tests of what the
// trace store keeps at exit: `store_exit PATH COUNT close|drop` records COUNT
// rows and one key/value pair, then either closes the store explicitly
// (allowing its writer a minute) or leaves it to the handle's destructor, and
// returns from main at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/trace_store.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "close") != 0 && std::strcmp(argv[3], "drop") != 0)) {
    std::fprintf(stderr, "usage: store_exit PATH COUNT close|drop\n");
    return 2;
  }
  const uint64_t count = std::strtoull(argv[2], nullptr, 10);
  auto store = zelph::TraceStore::open(argv[1], count + 64);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().chain_text().c_str());
    return 1;
  }
  for (uint64_t i = 0; i < count; ++i) {
    zelph::TraceRow row;
    row.id = "row-" + std::to_string(i);
    row.ts_ms = static_cast<int64_t>(i);
    row.surface = "complete";
    row.outcome = "ok";
    store->record(std::move(row));
  }
  store->put_kv("last", std::to_string(count));
  if (store->dropped() != 0) {
    std::fprintf(stderr, "dropped %llu rows\n", static_cast<unsigned long long>(store->dropped()));
    return 1;
  }
  if (std::strcmp(argv[3], "close") == 0 && !store->close(std::chrono::seconds(60))) return 1;
  return 0;
}
