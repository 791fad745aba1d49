/*
 * Each call builds its own SipHasher from the process-wide keys, so no hashing state carries over.
 */
#include "util/random_hash.hpp"

#include <array>

#include "util/hash.hpp"

namespace zelph {

size_t RandomStringHash::operator()(std::string_view s) const {
  const auto& k = process_hash_keys();
  SipHasher h(k[0], k[1], 1, 3);
  h.write(s.data(), s.size());
  // A hash stored in a HashedText must cover this byte too, or lookups would miss.
  h.write_u8(0xFF);
  return static_cast<size_t>(h.finish());
}

size_t RandomU64Hash::operator()(uint64_t v) const {
  const auto& k = process_hash_keys();
  SipHasher h(k[0], k[1], 1, 3);
  h.write_u64(v);
  return static_cast<size_t>(h.finish());
}

}  // namespace zelph
