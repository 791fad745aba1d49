// The summary of the native decision models in use, as the statistics and
// the decision reload answers show it. Reads each model under its own read
// lock; any thread.
//
// Stand-in until the native decision models land: no model is ever loaded,
// so every entry is null.
#pragma once

#include <boost/json/object.hpp>

namespace zelph {

class Router;

// {"plan", "tool", "skill"} in this order: each null when that model is not
// loaded, else {"labels", "trained_on", "holdout_accuracy",
// "recommended_threshold"}. Never fails.
boost::json::object native_models_summary(const Router& router);

}  // namespace zelph
