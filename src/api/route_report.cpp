/*
 * Turns the explanation into a JSON value, then prints that value indented.
 */
#include "api/route_report.hpp"

#include "api/explanation_json.hpp"
#include "util/json_write.hpp"

namespace zelph {

Result<std::string> route_explanation_pretty(const RouteExplanation& e) {
  return write_json(to_json(e), JsonStyle::Pretty);
}

}  // namespace zelph
