// The route command's printed decision: the route explanation object as
// indented JSON text. Pure; any thread.
#pragma once

#include <string>

#include "api/route_explanation.hpp"
#include "util/error.hpp"

namespace zelph {

// The explanation object (same keys, order and value forms as its JSON
// writer) in the indented layout, with no line break at the end. Fails only
// if the underlying writer is misused, which no explanation can cause.
Result<std::string> route_explanation_pretty(const RouteExplanation& e);

}  // namespace zelph
