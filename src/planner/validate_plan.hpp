// Checking a plan against the operation catalog before the executor runs it:
// the operation must exist, the parameters must be declared, present (or
// defaulted) and of their type's form; the result is the normalised
// parameters the executor receives. Pure; any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "config/catalog.hpp"
#include "planner/catalog_load.hpp"
#include "util/error.hpp"

namespace zelph {

// The first operation named exactly `name`, in catalog order; null when none.
const PlanOperation* find_operation(const std::vector<PlanOperation>& operations, std::string_view name);

// The parameters of `params` (any kind; a non-object counts as empty)
// normalised for operation `op`: keys in ascending parameter-name order,
// defaults filled in, optional parameters without value left out; enum
// values as the catalog spells them, numbers as finite floats, integers as
// signed 64-bit integers, texts trimmed. Fails with the first problem's
// message: an unknown operation, then the first unknown key in the given
// order, then the first failing parameter in name order ("missing parameter
// x", "x is not a string", "x=v is not an allowed value", "x is not a number"
// (also for NaN and infinities), "x is not an integer", "x out of range",
// "x is not a boolean", "x too long", "x contains control syntax", "x does
// not match its pattern").
Result<boost::json::object> validate_plan(const PlanCatalog& catalog, std::string_view op,
                                          const boost::json::value& params);

}  // namespace zelph
