#include "util/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace zelph {

std::string random_id() {
  // random_generator seeds from the OS source; one per thread avoids a lock.
  thread_local boost::uuids::random_generator gen;
  boost::uuids::uuid u = gen();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : u) {
    out += kHex[(b >> 4) & 0xF];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out += random_id();
  return out;
}

}  // namespace zelph
