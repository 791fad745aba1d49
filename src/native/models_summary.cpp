/*
 * Gives a JSON object holding null for plan, tool and skill.
 */
#include "native/models_summary.hpp"

namespace zelph {

boost::json::object native_models_summary(const Router&) {
  boost::json::object o;
  o["plan"] = nullptr;
  o["tool"] = nullptr;
  o["skill"] = nullptr;
  return o;
}

}  // namespace zelph
