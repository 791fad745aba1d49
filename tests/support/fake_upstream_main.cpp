// The fake upstream as a program, for load benchmarks and manual runs:
// `fake_upstream [--port N] [--threads N]` prints the port it listens on
// and serves until SIGINT or SIGTERM.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/fake_upstream.hpp"

int main(int argc, char** argv) {
  unsigned port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: fake_upstream [--port N] [--threads N]\n");
      return 2;
    }
  }
  if (port > 65535) {
    std::fprintf(stderr, "port out of range\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Block before the server's threads start so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    zelph::test::FakeUpstream server(threads, static_cast<uint16_t>(port));
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_upstream: %s\n", e.what());
    return 1;
  }
  return 0;
}
