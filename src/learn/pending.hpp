// Values parked in the Router under a tool-call id until that call's result
// arrives: an answer template, or the context needed to learn a route. Plain
// values; the Router's tables guard them.
//
// Placeholders until answer templates and route learning land.
#pragma once

namespace zelph {

// An answer template waiting for the tool result of one call.
struct PendingTemplate {};

// A learning context waiting for the tool result of one call.
struct PendingLearn {};

}  // namespace zelph
