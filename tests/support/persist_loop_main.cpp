// A process that replaces one snapshot file over and over until it is
// killed, for the test that a crash never leaves a torn file:
// `persist_loop PATH` alternates between snapshots of 1 and 300 routes.
#include <cstdio>
#include <string>
#include <vector>

#include "learn/persist.hpp"
#include "learn/route_memory.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: persist_loop PATH\n");
    return 2;
  }
  std::vector<std::string> texts;
  for (size_t n : {size_t{1}, size_t{300}}) {
    std::vector<zelph::LearnedRoute> routes(n);
    for (size_t i = 0; i < n; ++i) {
      routes[i].shape = "shape number " + std::to_string(i) + " of <num>";
      routes[i].slot_types = {zelph::SlotType::Num};
      routes[i].tool = "tool";
      routes[i].args_template = R"({"n":"{{s0}}"})";
      routes[i].vector = std::vector<float>(16, 0.25f);
    }
    texts.push_back(zelph::RouteSnapshot::serialize(routes));
  }
  for (size_t i = 0;; ++i) {
    auto r = zelph::write_snapshot_file(argv[1], texts[i % 2]);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
}
