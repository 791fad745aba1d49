// A process that logs through the real stdout subscriber and returns from
// main at once, for tests of what reaches standard output at exit:
// `log_exit COUNT THREADS` writes COUNT info lines, numbered 0..COUNT-1,
// spread over THREADS threads.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/log.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: log_exit COUNT THREADS\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  const long threads = std::strtol(argv[2], nullptr, 10);
  if (count < 0 || threads < 1) return 2;
  zelph::log::init_logging();
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) {
    pool.emplace_back([=] {
      for (long i = t; i < count; i += threads) {
        zelph::log::info("zelphgw::exit", "line", {{"n", static_cast<int64_t>(i)}});
        // Filtered out: never written.
        zelph::log::debug("zelphgw::exit", "hidden", {{"n", static_cast<int64_t>(i)}});
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return 0;
}
