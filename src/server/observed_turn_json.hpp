// Reading one observed turn from an element of the learning body: the
// object form (named fields) and the array form (values in field order).
// Pure; any thread.
#pragma once

#include <boost/json/value.hpp>

#include "learn/observed_turn.hpp"
#include "util/error.hpp"

namespace zelph {

// The turn `value` describes, or why it cannot be read. Object form: keys
// match exactly, unknown keys are ignored, "question", "tool" and
// "arguments" are required. Array form: the values of question, tool,
// arguments, tool_names, tool_result, answer, answer_template,
// needs_analysis, cache_key, prompt and tags in that order; 3 to 11 values,
// the missing ones at their defaults. In both forms a text needs a string,
// an optional text a string or null, a list an array of strings, and
// needs_analysis a boolean. Any other value is unreadable. The error texts
// are for logs and tests only.
Result<ObservedTurn> read_observed_turn(const boost::json::value& value);

}  // namespace zelph
