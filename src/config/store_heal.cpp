#include "config/store_heal.hpp"

// The capacity rule belongs to the store, which sizes its queue with it; the
// accessor only spares callers from forgetting it.
#include "store/trace_store.hpp"

namespace zelph {

size_t StoreConfig::queue_capacity() const { return store_queue_capacity(queue); }

}  // namespace zelph
