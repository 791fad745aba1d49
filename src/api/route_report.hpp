// The route command's printed decision: the route explanation object as
// indented JSON text. Pure; any thread.
#pragma once

#include <string>

#include "api/route_explanation.hpp"
#include "util/error.hpp"

namespace zelph {

// The explanation object (same keys, order and value forms as its JSON
// writer) in the JSON writer's pretty layout, with no line break at the end.
// Never fails; the result type lets the route command treat it as fallible.
Result<std::string> route_explanation_pretty(const RouteExplanation& e);

}  // namespace zelph
