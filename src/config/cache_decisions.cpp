/*
 * Gives each enum value its configuration spelling by indexing the name array, so both must keep
 * the same order.
 */
#include "config/cache_decisions.hpp"

namespace zelph {

std::string_view cache_scope_name(CacheScope s) { return kCacheScopeNames[static_cast<size_t>(s)]; }
std::string_view decision_engine_kind_name(DecisionEngineKind k) {
  return kDecisionEngineKindNames[static_cast<size_t>(k)];
}
std::string_view decision_mode_name(DecisionMode m) { return kDecisionModeNames[static_cast<size_t>(m)]; }

}  // namespace zelph
