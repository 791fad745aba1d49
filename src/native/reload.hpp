// Reloading the native decision models from the trace store or the models
// file while the gateway runs. Blocking (store and file reads).
//
// Placeholder until the decision models' reload lands: nothing is replaced.
#pragma once

namespace zelph {

class Router;

struct NativeReload {
  bool plan_replaced = false;
  bool tool_replaced = false;
};

// Loads the plan, tool and skill models anew; a model found replaces the
// loaded one, a missing or unreadable one leaves it. Never fails.
NativeReload reload_native_models(Router& router);

}  // namespace zelph
