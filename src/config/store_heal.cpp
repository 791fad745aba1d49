/*
 * Clamps the configured writer queue length to 64 through 1,048,576, so 0 yields 64.
 */
#include "config/store_heal.hpp"

#include <algorithm>

namespace zelph {

size_t store_queue_capacity(uint64_t queue) {
  return static_cast<size_t>(std::clamp<uint64_t>(queue, 64, 1'048'576));
}

size_t StoreConfig::queue_capacity() const { return store_queue_capacity(queue); }

}  // namespace zelph
