#include "learn/persist.hpp"

namespace zelph {

Result<void> persist_learned_routes(Router&) { return {}; }

}  // namespace zelph
