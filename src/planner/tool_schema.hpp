// The slots of a client's tool, read from the JSON Schema of its
// parameters, so that the tool's arguments can be filled from a question
// like a catalog operation's. Pure; any thread. Every call compiles the
// schema's patterns afresh, each under the client-pattern budget.
#pragma once

#include <boost/json/value.hpp>

#include <variant>
#include <vector>

#include "planner/slots.hpp"

namespace zelph {

// One spec per property of `parameters`, in document order: "enum" when the
// property has a string `enum` item, else its `type` when that is "string",
// "number", "integer" or "boolean", "string" when `type` is missing or not a
// text; `required` names the properties that are not optional; `minimum`,
// `maximum`, `default`, and `pattern` (or `format` "date") as a whole-value
// matcher "^(?:{})$". A pattern that does not compile, or is too large, is
// left out. Fails only with Unfillable naming the first property of any
// other type ("array", "object", ...). A schema without an object
// `properties` gives no specs.
std::variant<std::vector<SlotSpec>, SlotOutcome> slot_specs_from_json_schema(const boost::json::value& parameters);

}  // namespace zelph
