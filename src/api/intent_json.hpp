// JSON readers of `Intent` and `Tier`: over already-parsed values (the
// evaluation command's expected intent and tier) and at the cursor of a
// request-body reader. Stateless; any thread.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "api/intent.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace zelph {

// How a value is described inside "invalid type: {}, expected {}": "null",
// "boolean `true`", "integer `1`", "floating point `1.5`", string "x" (by
// its debug form), "sequence", "map".
std::string describe_json_value(const boost::json::value& v);

// A JSON string names the variant; an object with exactly one member names
// it by the member's key, and the member's value must be null ("invalid
// type: {}, expected unit variant" otherwise). An object with no or several
// members fails with "invalid value: map, expected map with a single key";
// any other value with "invalid type: {}, expected string or map".
Result<Intent> intent_map_from_json(const boost::json::value& v);
Result<Tier> tier_map_from_json(const boost::json::value& v);

// Request-body readers: a JSON string, or a one-member object whose value is
// null, with the messages of `read_variant` (the syntax error "expected
// value" for numbers, booleans, arrays and objects of another size).
Result<void> read_into(JsonReader& r, Intent& out);
Result<void> read_into(JsonReader& r, Tier& out);

}  // namespace zelph
