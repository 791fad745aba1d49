#include "learn/route_memory.hpp"

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace zelph {

namespace {

constexpr JsonField kSnapshotFields[] = {{"routes", true}};
constexpr JsonRecordSpec kSnapshotSpec{"RouteSnapshot", kSnapshotFields};

}  // namespace

Result<std::vector<LearnedRoute>> RouteSnapshot::deserialize(std::string_view text) {
  JsonReader r(text);
  return read_whole(r, [](JsonReader& rr) -> Result<std::vector<LearnedRoute>> {
    // Only the object form is a snapshot.
    int c = rr.peek();
    if (c == '[') return rr.invalid_type_here("struct RouteSnapshot");
    ZELPH_TRY(read_record(rr, kSnapshotSpec, [&](size_t) -> Result<void> {
      return read_array(rr, "a sequence", [&](size_t) -> Result<void> { return rr.skip_value(); });
    }));
    return std::vector<LearnedRoute>{};
  });
}

size_t LearnedRouteMemory::merge_routes(std::vector<LearnedRoute> routes) {
  std::lock_guard lk(mu_);
  (void)routes;
  return 0;
}

size_t LearnedRouteMemory::len() const {
  std::lock_guard lk(mu_);
  return routes_.size();
}

}  // namespace zelph
